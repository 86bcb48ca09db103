/*
 * Checks the text rules of desktop entry files as plain string functions: quoting one Exec
 * argument, building the whole Exec value from a program and its arguments, and finding out
 * whether an entry is hidden.
 */
#include "platform/desktop_entry.h"

#include <gtest/gtest.h>

namespace kv::platform {
namespace {

TEST(DesktopEntry, QuotesExecArgumentsThatNeedIt) {
  // Quoting and percent doubling are independent: "50%" only doubles its sign, while "50% off" is
  // also quoted for its blank. An empty argument needs the quotes, or it would vanish from the
  // command line.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/korvendal", "/usr/bin/korvendal"},
      {"--autostart", "--autostart"},
      {"/opt/My App/korvendal", "\"/opt/My App/korvendal\""},
      {"a\"b", "\"a\\\"b\""},
      {"$HOME", "\"\\$HOME\""},
      {"it's", "\"it's\""},
      {"a`b`", "\"a\\`b\\`\""},
      {"50%", "50%%"},
      {"50% off", "\"50%% off\""},
      {"", "\"\""},
  };
  for (const auto& [argument, quoted] : cases) EXPECT_EQ(quote_exec_argument(argument), quoted) << argument;
}

TEST(DesktopEntry, ExecValueEscapesBackslashesTwice) {
  // Quoting makes \ into \\, and the string value escapes each of those again.
  EXPECT_EQ(exec_value("/opt/a\\b", {"--autostart"}), "\"/opt/a\\\\\\\\b\" --autostart");
  // A newline is escaped only by the string value, so it gets one backslash, not two.
  EXPECT_EQ(exec_value("/opt/new\nline", {}), "\"/opt/new\\nline\"");
  EXPECT_EQ(exec_value("/usr/bin/korvendal", {"--autostart", "x y"}), "/usr/bin/korvendal --autostart \"x y\"");
}

TEST(DesktopEntry, HiddenOnlyByTheMainGroupsExactKey) {
  // The value must be exactly "true", though blanks around the equals sign and a missing final
  // newline are fine. The next group header ends the main group.
  const std::pair<const char*, bool> cases[] = {
      {"[Desktop Entry]\nName=K\nHidden=true\n", true},
      {"[Desktop Entry]\nHidden = true", true},
      {"[Desktop Entry]\nHidden=false\n", false},
      {"[Desktop Entry]\nHidden=True\n", false},
      {"[Desktop Entry]\n#Hidden=true\n", false},
      {"[Desktop Entry]\nX-Hidden=true\n", false},
      {"[Desktop Entry]\nName=K\n[Desktop Action x]\nHidden=true\n", false},
      {"Hidden=true\n[Desktop Entry]\n", false},
      {"", false},
  };
  for (const auto& [text, hidden] : cases) EXPECT_EQ(entry_is_hidden(text), hidden) << text;
}

}  // namespace
}  // namespace kv::platform
