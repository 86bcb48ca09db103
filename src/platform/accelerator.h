#pragma once
// Accelerator texts of the global shortcuts ("Control+Backquote",
// "Control+Shift+KeyS"): modifiers joined to exactly one key by "+", keys
// named by their W3C key codes as the pages record them.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kv::platform {

// clang-format off
enum class Key : std::uint8_t {
  KeyA, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM,
  KeyN, KeyO, KeyP, KeyQ, KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Backquote, Minus, Equal, BracketLeft, BracketRight, Backslash, Semicolon, Quote,
  Comma, Period, Slash, Space, PrintScreen, Escape, Enter, Tab, Backspace,
  ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
};
// clang-format on
inline constexpr int kKeyCount = static_cast<int>(Key::ArrowRight) + 1;

// Modifier bits of an accelerator.
namespace modifier {
inline constexpr std::uint8_t control = 1;
inline constexpr std::uint8_t shift = 2;
inline constexpr std::uint8_t alt = 4;
inline constexpr std::uint8_t super = 8;
}  // namespace modifier

struct Accelerator {
  std::uint8_t modifiers = 0;  // modifier:: bits
  Key key = Key::Escape;

  bool has(std::uint8_t m) const { return (modifiers & m) != 0; }
  auto operator<=>(const Accelerator&) const = default;
};

// Modifiers and key names are case-insensitive; Ctrl, Cmd, Command,
// CommandOrControl and CmdOrCtrl mean Control, Meta means Super, Option means
// Alt; letters and digits may be given bare ("S", "1"), arrows as "Up".
Result<Accelerator> parse_accelerator(std::string_view text);

// The W3C code of a key: "KeyS", "Digit1", "F13", "Backquote".
std::string key_code_name(Key key);

// One text per combination: modifiers in the order Control, Shift, Alt,
// Super, then the key's code ("Control+Shift+KeyS").
std::string to_text(const Accelerator& accelerator);

}  // namespace kv::platform
