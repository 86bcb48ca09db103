/*
 * Builds an application context from the test page table and compares its product values, plugin
 * settings and socket path with fixed expectations, then builds the page permission table and
 * queries it by command, window label and page origin. Each test builds its own objects, so the
 * edits one test makes to its permission table do not reach another.
 */
#include "config/app_context.h"

#include <gtest/gtest.h>

#include "support/test_pages.h"

namespace kv::config {
namespace {

const PageTable& pages() {
  return kv::test::test_page_table();
}

TEST(AppContext, CarriesTheProductValues) {
  std::string_view scripts[] = {"a", "b"};
  auto ctx = build_app_context(pages(), {}, scripts);
  // Stops the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->package_info.name, "Korvendal");
  EXPECT_EQ(ctx->package_info.version.to_string(), "0.3.1");
  EXPECT_EQ(ctx->package_info.description, "Compact global-shortcut region screenshot tool");
  EXPECT_EQ(ctx->package_info.package_name, "korvendal");
  EXPECT_EQ(ctx->config.identifier, "dev.korvendal.capture");
  EXPECT_EQ(ctx->config.identifier.size(), 21u);
  EXPECT_TRUE(ctx->config.window_list.empty());
  EXPECT_EQ(*ctx->config.content_security_policy,
            "default-src 'self'; connect-src ipc://localhost http://ipc.localhost; img-src 'self' data:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self'");
  const auto& updater = ctx->config.plugins.at("updater");
  // Comparing dumped text makes key order count: endpoints, pubkey, then windows. Parsing the
  // expected string first removes any difference in spacing.
  EXPECT_EQ(updater.dump(), nlohmann::ordered_json::parse(
                                R"({"endpoints":["https://)" KV_UPDATE_HOST R"(/korvendal/latest.json"],"pubkey":")" +
                                std::string(update_public_key()) + R"(","windows":{"installMode":"passive"}})")
                                .dump());
  // The comparison above takes the key from the same function on both sides, so it would accept a
  // changed key; this length check is independent of it.
  EXPECT_EQ(update_public_key().size(), 152u);
  EXPECT_EQ(ctx->injected_scripts->size(), 2u);
}

TEST(AppContext, RefusesAVersionThatIsNotSemantic) {
  // Semantic versioning needs three numbers and no prefix: "0.3" lacks the patch number and
  // "v0.3.1" starts with a letter.
  for (std::string_view bad : {"0.3", "v0.3.1"}) EXPECT_FALSE(build_app_context(pages(), {}, {}, bad)) << bad;
}

TEST(AppContext, SingleInstanceSocketPath) {
  // Dots and hyphens both become underscores, while letters keep their case.
  EXPECT_EQ(single_instance_socket_path("a.b-c.d"), "/tmp/a_b_c_d_si.sock");
  EXPECT_EQ(single_instance_socket_path("dev.korvendal.capture"), "/tmp/dev_korvendal_capture_si.sock");
  EXPECT_EQ(single_instance_socket_path("Ab_9"), "/tmp/Ab_9_si.sock");
}

TEST(PagePermissions, ApplicationCommandsPassShellCommandsNeedAGrant) {
  auto t = build_page_permissions();
  ASSERT_TRUE(t);
  for (std::string_view label : {"settings", "updater", "editor-1", "overlay-7", "anything"}) {
    for (std::string_view cmd : {"shell:event|listen", "shell:event|unlisten", "shell:event|emit", "shell:window|close",
                                 "shell:window|destroy", "app_version", "finish_capture"})
      EXPECT_TRUE(check_page_call(*t, cmd, label, true)) << cmd << " in " << label;
    // The made-up command at the end must fail with the same message as the real ones that have no
    // grant.
    for (std::string_view cmd : {"shell:window|set_size", "shell:autostart|enable", "shell:global-shortcut|register",
                                 "shell:updater|check", "shell:window|no_such_command"}) {
      auto r = check_page_call(*t, cmd, label, true);
      ASSERT_FALSE(r) << cmd;
      EXPECT_EQ(r.error(), std::string(cmd) + " is not allowed in window " + std::string(label));
    }
  }
  // Nothing may be called from a page that is not one of ours.
  EXPECT_FALSE(check_page_call(*t, "shell:event|listen", "settings", false));
  // With the last argument false, even a command that passes above for this label is refused.
  EXPECT_FALSE(check_page_call(*t, "app_version", "settings", false));
}

TEST(PagePermissions, DoubledGrantsAreRedundantSingleOnesAreNot) {
  auto t = build_page_permissions();
  ASSERT_TRUE(t);
  // Two grants must exist first, so that removing one still leaves one to match.
  ASSERT_EQ(t->allowed.at("shell:event|listen").size(), 2u);
  t->allowed.at("shell:event|listen").pop_back();
  EXPECT_TRUE(check_page_call(*t, "shell:event|listen", "overlay-1", true));
  ASSERT_EQ(t->allowed.at("shell:window|destroy").size(), 1u);
  t->allowed.erase("shell:window|destroy");
  EXPECT_FALSE(check_page_call(*t, "shell:window|destroy", "editor-1", true));
}

}  // namespace
}  // namespace kv::config
