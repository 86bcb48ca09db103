// Test helper: holds one key combination the way another program would, with
// NumLock on only, so the combination itself still reaches the focused window
// while registering it is refused. Prints "held" and keeps it until stdin closes.
//   grab_key KEYSYM [control] [shift]
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  const KeySym sym = XStringToKeysym(argv[1]);
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
  if (!code) return 1;
  unsigned modifiers = Mod2Mask;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "control") == 0) modifiers |= ControlMask;
    if (std::strcmp(argv[i], "shift") == 0) modifiers |= ShiftMask;
  }
  XGrabKey(dpy, code, modifiers, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  std::puts("held");
  std::fflush(stdout);
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  XCloseDisplay(dpy);
  return 0;
}
