// Korvendal: a compact region screenshot tool for the X11 desktop.
#include "desktop/composition_root.h"

int main(int argc, char** argv) {
  return kv::desktop::run_korvendal(argc, argv);
}
