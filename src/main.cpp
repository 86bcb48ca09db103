// Korvendal: a compact region screenshot tool for the X11 desktop.
#include <string_view>

#include "desktop/composition_root.h"
#include "updates/package_install.h"
#include "updates/signed_updater.h"

int main(int argc, char** argv) {
  // The elevated step of an update: no display, no settings, nothing else.
  if (argc > 1 && argv[1] == kv::updates::kInstallModeArgument) return kv::updates::run_install_mode(argc, argv);
  return kv::desktop::run_korvendal(argc, argv);
}
