/*
 * Parses shortcut texts and checks the combination, its canonical spelling or the exact refusal.
 * Accepted texts go through parse_accelerator and to_text and then back again, so the two
 * functions have to agree with each other. Refusals are compared word for word because they quote
 * the faulty part and the whole input.
 */
#include "platform/accelerator.h"

#include <gtest/gtest.h>

namespace kv::platform {
namespace {

// The text as typed, and the one spelling that to_text must give for it.
struct Accepted {
  const char* text;
  const char* canonical;
};

TEST(Accelerator, AcceptsEverySpellingAndKeyFamily) {
  // Case and order of the input do not matter. Modifiers come out as Control, Shift, Alt, Super
  // with the key last, so "Super+Option+F24" becomes "Alt+Super+F24". A repeated modifier counts
  // once: "Ctrl+Control+S" gives "Control+KeyS".
  const Accepted cases[] = {
      {"Control+Backquote", "Control+Backquote"},
      {"Control+Shift+S", "Control+Shift+KeyS"},
      {"Control+Shift+KeyS", "Control+Shift+KeyS"},
      {"shift+ctrl+keys", "Control+Shift+KeyS"},
      {"Cmd+A", "Control+KeyA"},
      {"Command+z", "Control+KeyZ"},
      {"CommandOrControl+Digit0", "Control+Digit0"},
      {"CMDORCTRL+9", "Control+Digit9"},
      {"Meta+F1", "Super+F1"},
      {"Super+Option+F24", "Alt+Super+F24"},
      {"Alt+Shift+Control+Super+F13", "Control+Shift+Alt+Super+F13"},
      {"Escape", "Escape"},
      {"PrintScreen", "PrintScreen"},
      {"Control+Up", "Control+ArrowUp"},
      {"Control+arrowright", "Control+ArrowRight"},
      {"Alt+Left", "Alt+ArrowLeft"},
      {"Alt+Down", "Alt+ArrowDown"},
      {"Shift+Minus", "Shift+Minus"},
      {"Control+Equal", "Control+Equal"},
      {"Control+BracketLeft", "Control+BracketLeft"},
      {"Control+BracketRight", "Control+BracketRight"},
      {"Control+Backslash", "Control+Backslash"},
      {"Control+Semicolon", "Control+Semicolon"},
      {"Control+Quote", "Control+Quote"},
      {"Control+Comma", "Control+Comma"},
      {"Control+Period", "Control+Period"},
      {"Control+Slash", "Control+Slash"},
      {"Control+Space", "Control+Space"},
      {"Control+Enter", "Control+Enter"},
      {"Control+Tab", "Control+Tab"},
      {"Control+Backspace", "Control+Backspace"},
      {"KeyS+Control", "Control+KeyS"},
      {"Ctrl+Control+S", "Control+KeyS"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(to_text(*parsed), c.canonical) << c.text;
    // The canonical text reads back as the same combination.
    EXPECT_EQ(parse_accelerator(to_text(*parsed)), parsed) << c.text;
  }
}

TEST(Accelerator, EveryKeyCodeNameReadsBack) {
  // Relies on the Key values running from 0 to kKeyCount - 1 without gaps.
  for (int i = 0; i < kKeyCount; ++i) {
    const Key key = static_cast<Key>(i);
    auto parsed = parse_accelerator(key_code_name(key));
    ASSERT_TRUE(parsed) << key_code_name(key);
    EXPECT_EQ(parsed->key, key);
    // A key name alone is a whole shortcut and sets no modifier.
    EXPECT_EQ(parsed->modifiers, 0);
  }
  // The loop would accept any naming that reads back, so one name from each of four key families
  // is fixed here.
  EXPECT_EQ(key_code_name(Key::KeyA), "KeyA");
  EXPECT_EQ(key_code_name(Key::Digit7), "Digit7");
  EXPECT_EQ(key_code_name(Key::F24), "F24");
  EXPECT_EQ(key_code_name(Key::ArrowRight), "ArrowRight");
}

TEST(Accelerator, TwoSpellingsOfOneCombinationAreEqual) {
  EXPECT_EQ(parse_accelerator("CmdOrCtrl+Shift+S"), parse_accelerator("shift+control+KeyS"));
  EXPECT_EQ(parse_accelerator("Meta+1"), parse_accelerator("Super+Digit1"));
  EXPECT_NE(parse_accelerator("Control+S"), parse_accelerator("Control+Shift+S"));
  // Same key, different modifier, so the modifier alone must make them unequal.
  EXPECT_NE(parse_accelerator("Alt+S"), parse_accelerator("Super+S"));
}

TEST(Accelerator, RefusesWithATextNamingTheFault) {
  // Parts are split at "+" and not trimmed, so " S" is unknown and a trailing "+" leaves an empty
  // part; the plus sign itself cannot be given as a key. A repeated key is refused even when it is
  // the same one, unlike a repeated modifier.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty shortcut"},
      {"Control+Foo", "unknown key `Foo` in shortcut `Control+Foo`"},
      {"Control+F25", "unknown key `F25` in shortcut `Control+F25`"},
      {"Control+F0", "unknown key `F0` in shortcut `Control+F0`"},
      {"Control+Digit10", "unknown key `Digit10` in shortcut `Control+Digit10`"},
      {"Hyper+A", "unknown key `Hyper` in shortcut `Hyper+A`"},
      {"Control+ S", "unknown key ` S` in shortcut `Control+ S`"},
      {"Control+`", "unknown key ``` in shortcut `Control+``"},
      {"Control+Shift", "no key in shortcut `Control+Shift`"},
      {"Control+A+B", "more than one key in shortcut `Control+A+B`"},
      {"Control+S+S", "more than one key in shortcut `Control+S+S`"},
      {"Control++", "empty part in shortcut `Control++`"},
      {"Control+", "empty part in shortcut `Control+`"},
      {"+S", "empty part in shortcut `+S`"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_accelerator(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error);
  }
}

}  // namespace
}  // namespace kv::platform
