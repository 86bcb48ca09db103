/*
 * Translates between shortcut texts and Accelerator values. Parsing splits the text at each "+",
 * lower-cases the part and looks it up first as a modifier, then as a key. The key table is built
 * from key_code_name, which to_text also uses, so a text written here parses back to the same
 * value. The numeric order of Key underlies all of it: letters, digits, function keys, then the
 * named keys.
 */
#include "platform/accelerator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

namespace kv::platform {

namespace {

constexpr int kFirstDigit = static_cast<int>(Key::Digit0);
constexpr int kFirstFunction = static_cast<int>(Key::F1);
constexpr int kFirstNamed = static_cast<int>(Key::Backquote);

// Indexed by the key's distance from Backquote, so the order must match the enum. A name left out
// would still compile and leave an empty string at the end.
constexpr std::array<std::string_view, kKeyCount - kFirstNamed> kNamedKeys = {
    "Backquote", "Minus", "Equal",     "BracketLeft", "BracketRight", "Backslash",   "Semicolon",
    "Quote",     "Comma", "Period",    "Slash",       "Space",        "PrintScreen", "Escape",
    "Enter",     "Tab",   "Backspace", "ArrowUp",     "ArrowDown",    "ArrowLeft",   "ArrowRight",
};

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::uint8_t> modifier_named(const std::string& name) {
  // Compared with lower-cased input, so new entries must be in lower case.
  static const std::array<std::pair<std::string_view, std::uint8_t>, 11> kNames = {{
      {"control", modifier::control},
      {"ctrl", modifier::control},
      {"cmd", modifier::control},
      {"command", modifier::control},
      {"commandorcontrol", modifier::control},
      {"cmdorctrl", modifier::control},
      {"shift", modifier::shift},
      {"alt", modifier::alt},
      {"option", modifier::alt},
      {"super", modifier::super},
      {"meta", modifier::super},
  }};
  for (const auto& [n, bit] : kNames)
    if (n == name) return bit;
  return std::nullopt;
}

// Every accepted key name in lower case, codes and the short spellings.
const std::vector<std::pair<std::string, Key>>& key_names() {
  // Built once, on first use; later calls share the same table.
  static const std::vector<std::pair<std::string, Key>> names = [] {
    std::vector<std::pair<std::string, Key>> v;
    for (int i = 0; i < kKeyCount; ++i) v.emplace_back(lower(key_code_name(static_cast<Key>(i))), static_cast<Key>(i));
    for (int i = 0; i < 26; ++i) v.emplace_back(std::string(1, static_cast<char>('a' + i)), static_cast<Key>(i));
    for (int i = 0; i < 10; ++i)
      v.emplace_back(std::string(1, static_cast<char>('0' + i)), static_cast<Key>(kFirstDigit + i));
    v.emplace_back("up", Key::ArrowUp);
    v.emplace_back("down", Key::ArrowDown);
    v.emplace_back("left", Key::ArrowLeft);
    v.emplace_back("right", Key::ArrowRight);
    return v;
  }();
  return names;
}

std::optional<Key> key_named(const std::string& name) {
  for (const auto& [n, key] : key_names())
    if (n == name) return key;
  return std::nullopt;
}

}  // namespace

// Works by offset within each block of the enum: F13 has the value 48 and F1 has 36, so 48 - 36 +
// 1 gives "F13".
std::string key_code_name(Key key) {
  const int i = static_cast<int>(key);
  if (i < kFirstDigit) return std::string("Key") + static_cast<char>('A' + i);
  if (i < kFirstFunction) return std::string("Digit") + static_cast<char>('0' + (i - kFirstDigit));
  if (i < kFirstNamed) return "F" + std::to_string(i - kFirstFunction + 1);
  return std::string(kNamedKeys[static_cast<std::size_t>(i - kFirstNamed)]);
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  const auto quoted = [&] { return "`" + std::string(text) + "`"; };
  if (text.empty()) return fail("empty shortcut");
  Accelerator acc;
  std::optional<Key> key;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view part =
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    // Catches a leading, doubled or trailing "+" as well: after "Control+" the rest is empty.
    // Spaces are not trimmed, so "Ctrl + S" fails as an unknown key.
    if (part.empty()) return fail("empty part in shortcut " + quoted());
    const std::string name = lower(part);
    if (auto bit = modifier_named(name)) {
      // Parts may come in any order, and a repeated modifier sets the same bit again:
      // "S+Ctrl+Control" equals "Control+KeyS".
      acc.modifiers |= *bit;
    } else if (auto k = key_named(name)) {
      // Even the same key given twice is refused.
      if (key) return fail("more than one key in shortcut " + quoted());
      key = *k;
    } else {
      return fail("unknown key `" + std::string(part) + "` in shortcut " + quoted());
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Reached by texts made of modifiers alone, such as "Control+Shift".
  if (!key) return fail("no key in shortcut " + quoted());
  acc.key = *key;
  return acc;
}

std::string to_text(const Accelerator& accelerator) {
  std::string out;
  // This order fixes the text: modifiers 10 (2 + 8) with F13 gives "Shift+Super+F13".
  const std::pair<std::uint8_t, const char*> order[] = {{modifier::control, "Control+"},
                                                        {modifier::shift, "Shift+"},
                                                        {modifier::alt, "Alt+"},
                                                        {modifier::super, "Super+"}};
  for (const auto& [bit, name] : order)
    if (accelerator.has(bit)) out += name;
  return out + key_code_name(accelerator.key);
}

}  // namespace kv::platform
