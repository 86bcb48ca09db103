// Korvendal: a compact region screenshot tool for the X11 desktop.
#include <string_view>

#include "desktop/composition_root.h"
#include "updates/package_install.h"

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == kv::updates::kInstallModeArgument) return kv::desktop::run_install_step(argc, argv);
  return kv::desktop::run_korvendal(argc, argv);
}
