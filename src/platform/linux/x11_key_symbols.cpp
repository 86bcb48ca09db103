/*
 * Maps an accelerator key to its X keysym, by arithmetic for letters, digits and function keys and
 * by a table for the others.
 */
#include "platform/linux/x11_key_symbols.h"

#include <X11/keysym.h>

namespace kv::platform::x11 {

// The three range checks rely on the order of the Key enum: letters first, starting at 0, then
// digits, then F1 to F24, each run without gaps. Inserting a key among them would shift the
// results.
unsigned long key_symbol(Key key) {
  const int i = static_cast<int>(key);
  // Value 2 gives XK_a + 2, which is XK_c. Lower case is the unshifted symbol; Shift travels in
  // the modifier mask.
  if (key <= Key::KeyZ) return XK_a + i;
  if (key <= Key::Digit9) return XK_0 + (i - static_cast<int>(Key::Digit0));
  if (key <= Key::F24) return XK_F1 + (i - static_cast<int>(Key::F1));
  switch (key) {
    case Key::Backquote:
      return XK_grave;
    case Key::Minus:
      return XK_minus;
    case Key::Equal:
      return XK_equal;
    case Key::BracketLeft:
      return XK_bracketleft;
    case Key::BracketRight:
      return XK_bracketright;
    case Key::Backslash:
      return XK_backslash;
    case Key::Semicolon:
      return XK_semicolon;
    case Key::Quote:
      return XK_apostrophe;
    case Key::Comma:
      return XK_comma;
    case Key::Period:
      return XK_period;
    case Key::Slash:
      return XK_slash;
    case Key::Space:
      return XK_space;
    case Key::PrintScreen:
      return XK_Print;
    case Key::Escape:
      return XK_Escape;
    case Key::Enter:
      return XK_Return;
    case Key::Tab:
      return XK_Tab;
    case Key::Backspace:
      return XK_BackSpace;
    case Key::ArrowUp:
      return XK_Up;
    case Key::ArrowDown:
      return XK_Down;
    case Key::ArrowLeft:
      return XK_Left;
    case Key::ArrowRight:
      return XK_Right;
    default:
      // 0 is X's NoSymbol.
      return 0;
  }
}

}  // namespace kv::platform::x11
