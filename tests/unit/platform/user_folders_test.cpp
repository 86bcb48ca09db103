/*
 * Checks how the XDG base folders and the home folder are worked out from environment variables
 * and the account's entry. Cases fill a FakeEnvironment, hand it to xdg_base_folder or home_folder
 * and compare the folder that comes back, so the process's own variables are never changed.
 */
#include "platform/user_folders.h"

#include <gtest/gtest.h>

#include "support/fake_environment.h"

namespace kv::platform {
namespace {

using test::FakeEnvironment;

// Each XDG variable is taken only when absolute; empty, relative or unset
// values leave the folder under the home folder.
TEST(UserFolders, AnXdgFolderIsItsVariableOnlyWhenAbsolute) {
  struct Base {
    XdgBase base;
    const char* variable;
    const char* under_home;
  };
  const Base bases[] = {{XdgBase::Config, "XDG_CONFIG_HOME", "/h/.config"},
                        {XdgBase::Cache, "XDG_CACHE_HOME", "/h/.cache"},
                        {XdgBase::Data, "XDG_DATA_HOME", "/h/.local/share"}};
  struct Case {
    std::optional<std::string> value;
    bool taken;
  };
  const Case cases[] = {{"/x/base", true}, {"rel/base", false}, {"./base", false}, {"", false}, {std::nullopt, false}};
  for (const auto& b : bases)
    for (const auto& c : cases) {
      FakeEnvironment env;
      env.variables["HOME"] = "/h";
      // nullopt leaves the variable out while "" sets it to an empty value, so unset and empty are
      // tested as separate inputs.
      if (c.value) env.variables[b.variable] = *c.value;
      auto folder = xdg_base_folder(b.base, env);
      ASSERT_TRUE(folder) << b.variable;
      // A row marked as taken must hold a value, since it is dereferenced here. "rel/base" is not
      // taken, so Config has to give /h/.config.
      EXPECT_EQ(folder->string(), c.taken ? *c.value : b.under_home)
          << b.variable << "=" << c.value.value_or("(unset)");
    }
}

TEST(UserFolders, TheHomeFolderIsAnAbsoluteHomeElseTheAccountsEntry) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> account;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/h", "/account", "/h"},
      {"", "/account", "/account"},
      {"relative", "/account", "/account"},
      {std::nullopt, "/account", "/account"},
      {std::nullopt, "relative", std::nullopt},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeEnvironment env;
    if (c.home) env.variables["HOME"] = *c.home;
    env.account = c.account;
    auto home = home_folder(env);
    // A failure is turned into nullopt so that it fits the same table: HOME unset with the account
    // "relative" must fail, not return that path.
    EXPECT_EQ(home ? std::optional(home->string()) : std::nullopt, c.expected)
        << c.home.value_or("(unset)") << " / " << c.account.value_or("(none)");
  }
  // Without a home folder only an absolute XDG value names a folder.
  FakeEnvironment homeless;
  homeless.variables["XDG_CACHE_HOME"] = "/c";
  homeless.variables["XDG_DATA_HOME"] = "data";
  EXPECT_EQ(xdg_base_folder(XdgBase::Cache, homeless), std::filesystem::path("/c"));
  // "data" is relative and HOME is not set, so neither source gives a folder.
  EXPECT_FALSE(xdg_base_folder(XdgBase::Data, homeless));
}

}  // namespace
}  // namespace kv::platform
