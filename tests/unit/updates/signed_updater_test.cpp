// Where the signed-update service takes its source from.
#include "updates/signed_updater.h"

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "support/test_pages.h"

namespace kv::updates {
namespace {

// The configuration comes from build_app_context itself, so the expected endpoint and key below
// are read from the same context and not repeated as literals.
config::AppContext context() {
  auto built = config::build_app_context(kv::test::test_page_table(), {}, {});
  EXPECT_TRUE(built) << built.error();
  return std::move(*built);
}

TEST(UpdateSource, TheConfiguredOneAsTheHooksChangeItAndHttpsOnlyAfterThem) {
  const config::AppContext ctx = context();
  const auto& updater = ctx.config.plugins.at("updater");
  auto plain = update_source(ctx);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->endpoint, updater["endpoints"][0].get<std::string>());
  EXPECT_EQ(plain->public_key, updater["pubkey"].get<std::string>());
  EXPECT_FALSE(plain->ca_file);

  // A hook gets the source already filled in from the plugin configuration and edits it in place,
  // so a field it leaves alone, here public_key, keeps the configured value.
  UpdateHooks hooks;
  hooks.source = [](UpdateSource& s) {
    s.endpoint = "https://127.0.0.1:8443/latest.json";
    s.ca_file = "/tmp/ca.pem";
  };
  auto steered = update_source(ctx, hooks);
  ASSERT_TRUE(steered) << steered.error();
  EXPECT_EQ(steered->endpoint, "https://127.0.0.1:8443/latest.json");
  EXPECT_EQ(steered->ca_file, std::optional<std::string>("/tmp/ca.pem"));
  EXPECT_EQ(steered->public_key, plain->public_key);

  // The scheme is judged after the hook has run: the configured endpoint passed above, yet the
  // http address set here is refused and quoted in the error.
  hooks.source = [](UpdateSource& s) { s.endpoint = "http://127.0.0.1:8080/latest.json"; };
  auto refused = update_source(ctx, hooks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the update address is not https: http://127.0.0.1:8080/latest.json");
  // The same hooks also make the builder fail, so a refused source yields no updater.
  EXPECT_FALSE(build_signed_updater(ctx, hooks));
}

}  // namespace
}  // namespace kv::updates
