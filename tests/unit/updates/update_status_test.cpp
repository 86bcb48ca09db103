/*
 * Checks the status record itself: its JSON form, the order in which a change takes effect, and
 * the command that replies with it. A change is applied to the stored record, then emitted as an
 * event, then shown in the menu item. Most tests use a slot of their own, so they don't depend on
 * the process-wide one that the command reads.
 */
#include "updates/update_status.h"

#include <gtest/gtest.h>

#include "app/menus.h"
#include "app/update_commands.h"
#include "support/fake_app.h"

namespace kv::updates {
namespace {

std::string json_of(const UpdateStatus& s) {
  // The text already present shows that the serializer appends to its output and doesn't replace
  // it.
  std::string out = "prefix:";
  serialize_update_status(s, out);
  return out;
}

TEST(UpdateStatus, BeforeSetupTheRecordIsEmptyAndItsJsonHasEightKeysInOrder) {
  UpdateStatusSlot fresh;
  EXPECT_EQ(
      json_of(read_update_status(fresh)),
      R"(prefix:{"state":"","current":"","version":null,"notes":null,"date":null,"downloaded":0,"total":null,"message":null})");

  UpdateStatus full;
  full.state = "downloading";
  full.current = "0.3.1";
  full.version = "0.4.0";
  full.notes = "Line \"one\"\nline two";
  full.date = "2025-01-31";
  // The largest 64-bit value must be printed digit for digit; passing it through a double would
  // round it, as doubles are exact only up to 2^53.
  full.downloaded = 18446744073709551615ull;
  full.total = 1048576;
  full.message = "é";
  EXPECT_EQ(json_of(full),
            "prefix:{\"state\":\"downloading\",\"current\":\"0.3.1\",\"version\":\"0.4.0\",\"notes\":\"Line "
            "\\\"one\\\"\\nline two\",\"date\":\"2025-01-31\",\"downloaded\":18446744073709551615,\"total\":1048576,"
            "\"message\":\"é\"}");
}

TEST(UpdateStatus, AChangeIsStoredThenEmittedThenMirroredIntoTheMenus) {
  test::FakeApp app;
  UpdateStatusSlot slot;
  // The menu item has to exist before the menus start following the status, so that the later text
  // change has something to act on.
  ASSERT_TRUE(app::make_update_item("m-updates", app::update_menu_items(app)));
  app::follow_update_status(app, app::update_menu_items(app));
  std::optional<UpdateStatus> stored_at_emit;
  // Reading the slot from inside the emit shows what a listener would find there, which proves
  // that storing comes first.
  app.on_emit = [&](std::string_view, const nlohmann::json&) { stored_at_emit = read_update_status(slot); };

  auto published = publish_update_status(
      app,
      [](UpdateStatus& s) {
        s.state = "available";
        s.version = "9.8.7";
        s.notes = "Faster";
      },
      slot);
  EXPECT_EQ(published.current, "0.3.1");  // every change writes the running version
  ASSERT_TRUE(stored_at_emit);
  EXPECT_EQ(json_of(*stored_at_emit), json_of(published));
  ASSERT_GE(app.trail.size(), 2u);
  EXPECT_EQ(app.trail[0], "emit update-status");
  // The search starts after the first entry, so the menu text is accepted only if it follows the
  // emit.
  EXPECT_NE(std::find(app.trail.begin() + 1, app.trail.end(), "text m-updates Update Available: v9.8.7…"),
            app.trail.end());
  ASSERT_EQ(app.emitted.size(), 1u);
  // Dropping 7 characters removes "prefix:" and leaves plain JSON.
  EXPECT_EQ(app.emitted[0].second, nlohmann::json::parse(json_of(published).substr(7)));

  // Fields a change does not name stay as they were.
  publish_update_status(
      app, [](UpdateStatus& s) { s.state = "downloading"; }, slot);
  auto now = read_update_status(slot);
  EXPECT_EQ(now.version, "9.8.7");
  EXPECT_EQ(now.notes, "Faster");
}

TEST(UpdateStatus, TheCommandAlwaysNamesTheRunningVersion) {
  test::FakeApp app;
  std::string reply;
  app::CommandCall call;
  call.app = &app;
  call.reply = shell::Responder([&](shell::Reply r) { reply = r.text; });
  app::update_status(call);  // the process's slot, still as it was made
  auto j = nlohmann::json::parse(reply);
  EXPECT_EQ(j["current"], "0.3.1");
  // The key order is tested on the raw text, since the parsed object sorts its keys. The ten
  // characters end just before the state's value, so that value may be anything.
  EXPECT_EQ(reply.substr(0, 10), R"({"state":")");
}

}  // namespace
}  // namespace kv::updates
