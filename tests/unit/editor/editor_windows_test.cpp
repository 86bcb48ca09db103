// Editor windows, their image registry and the commands around them.
#include "editor/editor_windows.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "app/command_dispatch.h"
#include "app/editor_commands.h"
#include "app/menu_handlers.h"
#include "app/startup.h"
#include "app/windows.h"
#include "capture/capture_end.h"
#include "capture/capture_start.h"
#include "capture/capture_state.h"
#include "capture/finish_capture.h"
#include "editor/open_image.h"
#include "output/image_file_writer.h"
#include "platform/file_dialogs.h"
#include "platform/message_dialogs.h"
#include "shell/window_raiser.h"
#include "state/app_state.h"
#include "support/fake_app.h"
#include "support/fake_capture.h"
#include "support/fake_services.h"
#include "unit/platform/temp_folder.h"

namespace kv::editor {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const RgbaBitmap> bitmap(std::uint32_t w, std::uint32_t h, unsigned char fill = 0x40) {
  // Four bytes per pixel. Widening w to size_t first keeps the product from wrapping in 32 bits.
  return std::make_shared<const RgbaBitmap>(RgbaBitmap{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, fill)});
}

// Stands in for the system's file dialogs: a request is recorded and its callback held until the
// test answers, so a test can look at the state while a dialog is open. Open and save requests
// share one queue, answered oldest first.
class FakeFileDialogs final : public platform::FileDialogs {
 public:
  void choose_file_to_open(const platform::OpenFileRequest& r, platform::FileChosen done) override {
    opened.push_back(r);
    pending.push_back(std::move(done));
  }
  void choose_file_to_save(const platform::SaveFileRequest& r, platform::FileChosen done) override {
    saved.push_back(r);
    pending.push_back(std::move(done));
  }
  void answer(std::optional<std::string> path) {
    // The callback leaves the queue before it runs, so one that opens another dialog can append to
    // the queue without disturbing this call. A dialog must be pending: front() on an empty vector
    // is undefined.
    auto done = std::move(pending.front());
    pending.erase(pending.begin());
    done(std::move(path));
  }
  std::vector<platform::OpenFileRequest> opened;
  std::vector<platform::SaveFileRequest> saved;
  std::vector<platform::FileChosen> pending;
};

// Runs editor code against a fake application whose main loop turns only when the test pumps it.
// The test's thread is therefore the main thread, and code on another thread that needs an answer
// from the main loop waits until the test calls pump.
struct Editor : ::testing::Test {
  void SetUp() override {
    // The services are shared with the fixture, so a test can change displays or read dialogs
    // after they were registered.
    app.state().manage(std::make_shared<state::AppState>(state::Settings{}));
    app.state().manage<platform::Displays>(displays);
    app.state().manage<platform::FileDialogs>(dialogs);
    app.state().manage<platform::MessageDialogs>(messages);
    // As the program's setup does: its windows come forward through its activation rules.
    app.state().manage(std::make_shared<shell::WindowRaiser>(shell::WindowRaiser{app::bring_window_forward}));
  }

  // Runs a command as the dispatch would, from the window `label`, and waits
  // for its one reply (tasks included).
  std::string call(const std::string& command, const std::string& label, shell::Invocation inv = {}) {
    // The responder shares ownership of the promise, so it stays valid for as long as a copy of
    // the responder lives. A second reply would make set_value throw, which holds commands to one
    // reply.
    auto out = std::make_shared<std::promise<std::string>>();
    auto answered = out->get_future();
    inv.command = command;
    inv.window_label = label;
    shell::Responder reply([out](shell::Reply r) {
      std::string text = r.kind == shell::Reply::Kind::Error   ? "error: " + r.text
                         : r.kind == shell::Reply::Kind::Bytes ? "bytes " + std::to_string(r.byte_view().size())
                                                               : r.text;
      out->set_value(text);
    });
    // The dispatch refuses a command that the calling window may not use, and then no reply comes.
    // Otherwise the loop pumps without a time limit, so a command that waits for a dialog must be
    // dispatched directly and answered by the test, as the dialog tests do.
    if (!app::dispatch_command(app, inv, reply)) return "unknown";
    while (answered.wait_for(2ms) != std::future_status::ready) app.pump();
    return answered.get();
  }
  std::string wait_for_message() {
    // The bound is far above what the work takes: it ends a failed test without making a slow
    // machine fail. Pumping inside the loop lets work posted from other threads reach the main
    // thread.
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      app.pump(5ms);
      if (auto shown = messages->snapshot(); !shown.empty()) return shown.front();
    }
    return "<no message>";
  }
  std::shared_ptr<test::FakeWindow> wait_for_window(const std::string& label) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      app.pump(5ms);
      if (auto w = app.find(label)) return w;
    }
    return nullptr;
  }

  test::FakeApp app;
  std::shared_ptr<test::FakeDisplays> displays = std::make_shared<test::FakeDisplays>();
  std::shared_ptr<FakeFileDialogs> dialogs = std::make_shared<FakeFileDialogs>();
  std::shared_ptr<test::FakeDialogs> messages = std::make_shared<test::FakeDialogs>();
};

TEST(EditorTitle, NameEmDashWidthTimesHeight) {
  EXPECT_EQ(editor_title("shot.png", 800, 600), "shot.png \u2014 800 \u00d7 600");
}

// A scale is later a divisor, so NaN, infinities, zero of either sign and negatives become 1. The
// smallest subnormal is kept: the test is for a finite value above zero, not for a plausible one.
TEST(EditorScale, OnlyFinitePositiveScalesAreKept) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const double subnormal = std::numeric_limits<double>::denorm_min();
  for (double s : {nan, inf, -inf, 0.0, -0.0, -2.5}) EXPECT_EQ(stored_scale(s), 1.0) << s;
  for (double s : {2.0, 0.5, subnormal}) EXPECT_EQ(stored_scale(s), s);
}

// The size is the image in points plus 48 across and 168 down, capped at 0.92 of the display's
// width and 0.88 of its height, then raised to at least 820 x 520. So 900 x 600 gives 948 x 768.
// On an 800 x 600 display the width cap of 736 yields to 820, while the height cap of 528 stands.
TEST(EditorSize, NaturalSizeRaisedToTheMinimumAndCappedByThePrimaryDisplay) {
  const std::optional<ScreenSize> none;
  struct Case {
    const char* name;
    std::uint32_t w, h;
    double scale;
    std::optional<ScreenSize> primary;
    double width, height;
  } cases[] = {
      {"1 x 1 on a large display", 1, 1, 1, ScreenSize{5120, 2880, 1}, 820, 520},
      {"room for the page's bars and margins", 900, 600, 1, ScreenSize{1920, 1080, 1}, 948, 768},
      {"Retina-sized capture capped", 3024, 1964, 2, ScreenSize{3024, 1964, 2}, 1512 * 0.92, 982 * 0.88},
      {"no display known: 1440 x 900 unscaled", 4000, 3000, 1, none, 1440, 900},
      {"no display known, small image", 500, 300, 1, none, 820, 520},
      {"a small display: the minimum width wins over the cap", 4000, 3000, 1, ScreenSize{800, 600, 1}, 820, 528},
      {"a display of scale 0 counts as none", 4000, 3000, 1, ScreenSize{800, 600, 0}, 1440, 900},
  };
  for (const auto& c : cases) {
    shell::Size s = editor_inner_size(c.w, c.h, c.scale, editor_size_cap(c.primary));
    EXPECT_DOUBLE_EQ(s.width, c.width) << c.name;
    EXPECT_DOUBLE_EQ(s.height, c.height) << c.name;
  }
}

TEST_F(Editor, OpensFocusedOnTheEditorPageWithTheCappedSizeOfThePrimaryDisplay) {
  auto first = test::FakeDisplays::display(1, 0, 0, 800, 600),
       primary = test::FakeDisplays::display(2, 800, 0, 1512, 982);
  // The display is 1512 x 982 points with twice as many pixels, so the caps are 1512 * 0.92 =
  // 1391.04 and 982 * 0.88 = 864.16. It is listed second to show that the primary flag decides,
  // not the order.
  primary.pixels.width = 3024, primary.pixels.height = 1964, primary.scale = 2, primary.primary = true;
  displays->displays = {first, primary};
  auto w = open_editor_window(app, bitmap(3024, 1964), "Korvendal Editor", 2);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ((*w)->label(), "editor-1");
  const shell::WindowOptions& o = app.built.back();
  EXPECT_EQ(o.page, "editor.html");
  // The title gives the image's pixels, while the window's size is in points.
  EXPECT_EQ(o.title, "Korvendal Editor \u2014 3024 \u00d7 1964");
  EXPECT_DOUBLE_EQ(o.inner_size.width, 1391.04);
  EXPECT_DOUBLE_EQ(o.inner_size.height, 864.16);
  ASSERT_TRUE(o.min_size);
  EXPECT_EQ(o.min_size->width, 640);
  EXPECT_EQ(o.min_size->height, 400);
  EXPECT_TRUE(o.focused);
  EXPECT_FALSE(o.hardware_acceleration) << "drags repaint parts of a canvas as large as the image";
  EXPECT_TRUE(app.find("editor-1")->focused);
  // An editor in view makes the program a regular application; the policy falls back to Accessory
  // when the last one goes.
  EXPECT_EQ(app.activation_policy(), shell::ActivationPolicy::Regular);

  // Without a primary display the first one caps the size.
  displays->displays = {first};
  ASSERT_TRUE(open_editor_window(app, bitmap(4000, 3000), "a.png", 1));
  EXPECT_DOUBLE_EQ(app.built.back().inner_size.height, 600 * 0.88);
}

// Number 1 goes to a window that is closed and number 2 to a build that fails; neither returns, so
// the third open gets editor-3. Windows built ahead follow another rule, since a number nobody saw
// may be handed out again.
TEST_F(Editor, LabelsCountUpAndAreNeverGivenBack) {
  ASSERT_TRUE(open_editor_window(app, bitmap(2, 2), "a", 1));
  app.find("editor-1")->destroy();
  app::on_window_event(app, {shell::WindowEvent::Kind::Destroyed, "editor-1"});
  // The entry is looked up afterwards to show that a failed build takes its image out of the
  // registry again, or the pixels would stay in memory with no window to release them.
  app.fail_builds = true;
  auto failed = open_editor_window(app, bitmap(2, 2), "b", 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot build editor-2");
  auto left = editor_info_of(app, "editor-2");
  ASSERT_FALSE(left);  // the failed build left nothing
  EXPECT_EQ(left.error(), "image not found");
  app.fail_builds = false;
  auto third = open_editor_window(app, bitmap(2, 2), "c", 1);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->label(), "editor-3");
}

TEST_F(Editor, ConcurrentOpensNeverShareANumber) {
  constexpr int kThreads = 8, kEach = 6;
  // Counts finished threads so that the main thread knows when to stop pumping. Joining at once
  // would deadlock: the workers wait for display queries that this thread answers.
  std::atomic<int> done{0};
  // One list per thread, so the workers need no lock for their results.
  std::vector<std::string> labels[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (auto w = open_editor_window(app, bitmap(1, 1), "x", 1)) labels[t].push_back((*w)->label());
      ++done;
    });
  // The display query of each open is answered on this, the main, thread.
  while (done < kThreads) app.pump(1ms);
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& l : labels) all.insert(l.begin(), l.end());
  // With 8 threads of 6 opens, a set of 48 labels means none was given twice, and the loop below
  // shows that 1 to 48 were used without a gap.
  ASSERT_EQ(all.size(), std::size_t{kThreads * kEach});
  for (int n = 1; n <= kThreads * kEach; ++n) EXPECT_TRUE(all.contains("editor-" + std::to_string(n))) << n;
}

TEST_F(Editor, InfoAndImageAnswerTheCallingWindowUntilItIsDestroyed) {
  // The test keeps its own pointer to the image so that the reference count at the end tells
  // whether the registry and the reply have both let go.
  auto image = std::make_shared<const RgbaBitmap>(RgbaBitmap{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}});
  ASSERT_TRUE(open_editor_window(app, image, "shot.png", std::numeric_limits<double>::quiet_NaN()));
  // The NaN scale was replaced by 1.0 on the way in, so the page gets valid JSON; JSON has no NaN.
  EXPECT_EQ(call("editor_info", "editor-1"),
            "{\"width\":2,\"height\":1,\"scale\":1.0,\"title\":\"shot.png \u2014 2 \u00d7 1\"}");
  EXPECT_EQ(call("editor_image", "editor-1"), "bytes 8");
  // An editor label without an entry gets an error from the command itself, while a label of
  // another kind is stopped earlier, by the dispatch.
  EXPECT_EQ(call("editor_info", "editor-2"), "error: image not found");
  EXPECT_EQ(call("editor_image", "editor-2"), "error: image not found");
  EXPECT_EQ(call("editor_info", "settings"), "unknown");  // not an editor's command there

  // The test closes the window and then reports the event itself; handling Destroyed is what drops
  // the image and brings the activation policy up to date.
  app.find("editor-1")->destroy();
  app::on_window_event(app, {shell::WindowEvent::Kind::Destroyed, "editor-1"});
  EXPECT_EQ(call("editor_info", "editor-1"), "error: image not found");
  EXPECT_EQ(call("editor_image", "editor-1"), "error: image not found");
  EXPECT_EQ(app.activation_policy(), shell::ActivationPolicy::Accessory);
  forget_editor_image(app, "editor-1");  // a second time changes nothing
  // The registry let go of the pixels; the task that sent them lets go of its
  // reply once it has returned, which on a loaded machine may come a little later.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       image.use_count() > 1 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(image.use_count(), 1);
}

// No editor-9 was opened: the pixels come from the request body, not from the registry. The first
// request has both a wrong extension and an empty body, and the extension's error wins. The second
// passes that check but has 3 bytes where 2 x 1 pixels need 8.
TEST_F(Editor, WriteChecksTheExtensionBeforeTheImageAndWritesByIt) {
  platform::test::TempFolder tmp;
  auto inv = [](std::string x_path, std::vector<unsigned char> body, std::string w = "2", std::string h = "1") {
    shell::Invocation i;
    i.raw = true;
    i.body = std::move(body);
    i.headers = {{"x-width", w}, {"x-height", h}, {"x-path", std::move(x_path)}};
    return i;
  };
  const std::vector<unsigned char> px(2 * 1 * 4, 200);
  EXPECT_EQ(call("editor_write", "editor-9", inv(tmp.path().string() + "/notes.txt", {})),
            "error: choose a .png or .jpg file name");
  EXPECT_EQ(call("editor_write", "editor-9", inv(tmp.path().string() + "/a.png", {1, 2, 3})),
            "error: image size mismatch");
  // The header's path is percent-encoded. The leading slash is written as %2F, hence substr(1) to
  // avoid a second one. The extension is matched without regard to case, and the name keeps its
  // capitals.
  const std::string encoded = "%2F" + tmp.path().string().substr(1) + "%2Fshot.PNG";
  EXPECT_EQ(call("editor_write", "editor-9", inv(encoded, px)), "\"Saved shot.PNG\"");
  std::ifstream png(tmp.path() / "shot.PNG", std::ios::binary);
  char magic[4] = {};
  png.read(magic, 4);
  // A PNG file begins with one non-text byte followed by the letters PNG, so the comparison skips
  // the first byte.
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  // A trailing separator is no part of the name.
  EXPECT_EQ(call("editor_write", "editor-9", inv(tmp.path().string() + "/shot.jpeg/", px)), "\"Saved shot.jpeg\"");
  std::ifstream jpeg(tmp.path() / "shot.jpeg", std::ios::binary);
  unsigned char soi[2] = {};
  jpeg.read(reinterpret_cast<char*>(soi), 2);
  // A JPEG file begins with the bytes ff d8, so the content follows the extension and is not a PNG
  // under another name.
  EXPECT_EQ(soi[0], 0xff);
  EXPECT_EQ(soi[1], 0xd8);
}

TEST_F(Editor, SaveAndCopyTakeTheRequestsImage) {
  platform::test::TempFolder tmp;
  {
    // The settings are changed under the state's mutex, and the inner scope releases it before a
    // command runs.
    auto state = app.state_of<state::AppState>();
    std::lock_guard lock(state->mutex);
    state->current_settings.save_dir = tmp.path().string();
    state->current_settings.filename_pattern = "ed-{w}x{h}";
  }
  auto clipboard = std::make_shared<test::FakeClipboard>();
  app.state().manage<platform::Clipboard>(clipboard);
  shell::Invocation i;
  i.raw = true;
  // 3 x 2 pixels of 4 bytes are 24 bytes, which must agree with the two headers. The same numbers
  // fill {w} and {h} in the file name.
  i.body.assign(3 * 2 * 4, 7);
  i.headers = {{"x-width", "3"}, {"x-height", "2"}};
  EXPECT_EQ(call("editor_save", "editor-1", i), "\"Saved ed-3x2.png\"");
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "ed-3x2.png"));
  EXPECT_EQ(call("editor_copy", "editor-1", i), "\"Copied to clipboard\"");
  ASSERT_EQ(clipboard->copied.size(), 1u);
  EXPECT_EQ(clipboard->copied[0].width, 3u);
  // The body is still 24 bytes long, so it is the raw flag that decides whether a body counts as
  // pixels.
  i.raw = false;
  EXPECT_EQ(call("editor_copy", "editor-1", i), "error: expected raw image bytes");
}

// A name at the file system's limit still saves again: the stem gives way
// to the number.
TEST_F(Editor, SaveShortensANameAtTheLimitToTakeItsNumber) {
  platform::test::TempFolder tmp;
  {
    auto state = app.state_of<state::AppState>();
    std::lock_guard lock(state->mutex);
    state->current_settings.save_dir = tmp.path().string();
    // 251 letters and ".png" make 255 bytes, the usual limit for one file name, so the first save
    // just fits.
    state->current_settings.filename_pattern = std::string(251, 'e');
  }
  shell::Invocation i;
  i.raw = true;
  i.body.assign(3 * 2 * 4, 7);
  i.headers = {{"x-width", "3"}, {"x-height", "2"}};
  EXPECT_EQ(call("editor_save", "editor-1", i), "\"Saved " + std::string(251, 'e') + ".png\"");
  // The name is taken, so " (2)" is added. Its 4 characters come off the stem: 247 + 4 + 4 is 255
  // again.
  EXPECT_EQ(call("editor_save", "editor-1", i), "\"Saved " + std::string(247, 'e') + " (2).png\"");
}

TEST_F(Editor, PickPathOffersTheConfiguredFormatFirstAndAddsItsExtension) {
  {
    auto state = app.state_of<state::AppState>();
    std::lock_guard lock(state->mutex);
    // The format "jpg" puts the JPEG filter first and supplies the extension, both in the
    // suggested name and for a chosen path that has none.
    state->current_settings.image_format = "jpg";
    state->current_settings.save_dir = "/home/me/Pictures";
    state->current_settings.filename_pattern = "shot-{w}x{h}";
  }
  // This command takes JSON arguments in the body and leaves raw unset, unlike the commands that
  // carry pixels.
  auto inv = [](nlohmann::json args) {
    shell::Invocation i;
    std::string body = args.dump();
    i.body.assign(body.begin(), body.end());
    return i;
  };
  EXPECT_EQ(call("editor_pick_path", "editor-1", inv({{"width", -1}, {"height", 2}})),
            "error: invalid args `width` for command `editor_pick_path`: invalid value: integer `-1`, expected u32");
  EXPECT_TRUE(dialogs->saved.empty());  // no dialog for a refused argument

  // Dispatched directly, because call() would pump for a reply that comes only after the dialog is
  // answered below.
  auto out = std::make_shared<std::string>("<none>");
  shell::Invocation i = inv({{"width", 30}, {"height", 20}});
  i.command = "editor_pick_path";
  i.window_label = "editor-1";
  shell::Responder reply([out](shell::Reply r) { *out = r.text; });
  ASSERT_TRUE(app::dispatch_command(app, i, reply));
  EXPECT_EQ(*out, "<none>");  // answered by the dialog, not before
  ASSERT_EQ(dialogs->saved.size(), 1u);
  const auto& r = dialogs->saved[0];
  EXPECT_EQ(r.title, "Save screenshot");
  EXPECT_EQ(r.folder, "/home/me/Pictures");
  EXPECT_EQ(r.file_name, "shot-30x20.jpg");
  ASSERT_EQ(r.filters.size(), 2u);
  EXPECT_EQ(r.filters[0].name, "JPEG image");
  EXPECT_EQ(r.filters[0].extensions, (std::vector<std::string>{"jpg", "jpeg"}));
  EXPECT_EQ(r.filters[1].name, "PNG image");
  dialogs->answer("/home/me/shot");
  // The reply is a JSON string, so its quotes are part of the text.
  EXPECT_EQ(*out, "\"/home/me/shot.jpg\"");
}

// The tray's item and the application menu's item lead to the same dialog. The dialog's callback
// starts the loader, which decodes away from the main thread and posts back to it, so the tests
// pump until a window or a message turns up.
TEST_F(Editor, OpeningAFileShowsTheDialogThenLoadsOnAThreadOfItsOwn) {
  platform::test::TempFolder tmp;
  RgbaBitmap picture{40, 30, std::vector<std::uint8_t>(40 * 30 * 4, 0x80)};
  ASSERT_TRUE(output::write_image_file(picture, (tmp.path() / "shot.png").string(), 90));

  app::on_tray_menu_event(app, "open-image");
  ASSERT_EQ(dialogs->opened.size(), 1u);
  EXPECT_EQ(dialogs->opened[0].title, "Open image in Korvendal editor");
  ASSERT_EQ(dialogs->opened[0].filters.size(), 1u);
  EXPECT_EQ(dialogs->opened[0].filters[0].name, "Images");
  EXPECT_EQ(dialogs->opened[0].filters[0].extensions,
            (std::vector<std::string>{"png", "jpg", "jpeg", "gif", "bmp", "webp"}));
  dialogs->answer(std::nullopt);  // cancelled: nothing happens
  // Gives a loader started by mistake time to show itself before the test claims that none ran.
  app.pump(20ms);
  EXPECT_TRUE(app.built.empty());

  app::on_app_menu_event(app, "m-open");
  dialogs->answer((tmp.path() / "shot.png").string());
  auto w = wait_for_window("editor-1");
  ASSERT_TRUE(w);
  EXPECT_EQ(app.built.back().title, "shot.png \u2014 40 \u00d7 30");
  auto info = editor_info_of(app, "editor-1");
  ASSERT_TRUE(info);
  // A file has no display it was captured on, so its scale is 1.
  EXPECT_EQ(info->scale, 1.0);

  // The file is missing only when the loader opens it, so the failure cannot be returned to the
  // menu and is shown in a message dialog instead.
  app::on_tray_menu_event(app, "open-image");
  dialogs->answer((tmp.path() / "gone.png").string());
  EXPECT_EQ(wait_for_message(), "Korvendal|Couldn't open the image:\nNo such file or directory (os error 2)");
}

TEST_F(Editor, TheOpenCommandRepliesOnceTheDialogHasClosed) {
  auto out = std::make_shared<std::string>("<none>");
  shell::Invocation i;
  i.command = "open_image_in_editor";
  i.window_label = "settings";
  shell::Responder reply([out](shell::Reply r) { *out = r.text; });
  ASSERT_TRUE(app::dispatch_command(app, i, reply));
  EXPECT_EQ(*out, "<none>");
  dialogs->answer(std::nullopt);
  // A command without a result replies null, also when the user cancels; otherwise the page's call
  // would stay pending.
  EXPECT_EQ(*out, "null");
}

TEST_F(Editor, AWindowThatCannotBeBuiltShowsTheShellsText) {
  platform::test::TempFolder tmp;
  RgbaBitmap picture{4, 4, std::vector<std::uint8_t>(4 * 4 * 4, 1)};
  ASSERT_TRUE(output::write_image_file(picture, (tmp.path() / "a.png").string(), 90));
  app.fail_builds = true;
  // The loader is started without a dialog and given the application's run, which it holds while
  // it works. The decode succeeds here and the build fails, so the message carries the shell's own
  // text.
  load_image_for_editor(app, (tmp.path() / "a.png").string(), *editor_run(app));
  EXPECT_EQ(wait_for_message(), "Korvendal|Couldn't open the image:\ncannot build editor-1");
  EXPECT_FALSE(editor_info_of(app, "editor-1"));
}

TEST_F(Editor, AQuitWhileAFileDecodesEndsTheLoaderAndTheDisplayWaitsAtOnce) {
  platform::test::TempFolder tmp;
  RgbaBitmap picture{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 0x80)};
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = static_cast<std::uint8_t>(i * 31);
  ASSERT_TRUE(output::write_image_file(picture, (tmp.path() / "whole.png").string(), 90));
  std::ifstream in(tmp.path() / "whole.png", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  // The loader reads a pipe: it decodes for as long as the test keeps it open.
  const std::string slow = (tmp.path() / "slow.png").string();
  // A named pipe stands in for a slow disk: the loader blocks in its read for as long as the test
  // holds back the second half of the file.
  ASSERT_EQ(mkfifo(slow.c_str(), 0600), 0);
  // The loader holds the application's run while it lives.
  const auto run = editor_run(app);
  // Taken before the loader starts, so a return to this count means that the loader has dropped
  // its reference and ended.
  const long held = run.use_count();

  app::on_app_menu_event(app, "m-open");
  dialogs->answer(slow);
  // Opening a pipe for writing blocks until a reader opens it, so once this returns the loader is
  // known to be at work.
  const int fd = ::open(slow.c_str(), O_WRONLY | O_CLOEXEC);  // once the loader reads
  ASSERT_GE(fd, 0);
  const std::size_t half = file.size() / 2;
  ASSERT_EQ(::write(fd, file.data(), half), static_cast<ssize_t>(half));

  shell::RunEvent quit;
  quit.exit_code = 0;
  app::on_run_event(app, quit);
  // Had the quit been prevented the loop would go on, and the rest of the test would prove
  // nothing.
  ASSERT_FALSE(quit.exit_prevented);
  // From here on the main loop runs no more: nothing is pumped.
  ASSERT_EQ(::write(fd, file.data() + half, file.size() - half), static_cast<ssize_t>(file.size() - half));
  ::close(fd);
  bool loader_ended = false;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !loader_ended && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
    loader_ended = run.use_count() == held;
  }
  // An expectation rather than an assertion, so the test goes on to pump and let a stuck loader
  // finish before the fixture it uses is destroyed.
  EXPECT_TRUE(loader_ended) << "the loader still runs after its file was read whole";

  // A capture's editor finished after the quit asks the display nothing.
  auto late = std::async(std::launch::async, [&] { return open_editor_window(app, bitmap(2, 2), "x", 1); });
  // This must not return early either: the future of std::async waits for its task when destroyed,
  // and a task stuck on the main loop would then hang the test, as nobody pumps.
  EXPECT_EQ(late.wait_for(20s), std::future_status::ready) << "the capture's task waits for a loop that has ended";

  // Whatever still waits is let go, and nothing reached the shell.
  while (late.wait_for(1ms) != std::future_status::ready || run.use_count() != held) app.pump(5ms);
  auto opened = late.get();
  EXPECT_FALSE(opened);
  // One last turn of the loop runs whatever was queued before the quit, to show that it neither
  // builds a window nor shows a message.
  app.pump(50ms);
  EXPECT_TRUE(app.built.empty());
  EXPECT_TRUE(messages->snapshot().empty());
}

// The capture's editor output.
struct CaptureEditor : Editor {
  void SetUp() override {
    // The base registers the application state and the display service first; this adds what a
    // capture needs besides.
    Editor::SetUp();
    app.state().manage<platform::GlobalShortcuts>(std::make_shared<test::FakeShortcuts>());
    app.state().manage<platform::ScreenGrabber>(std::make_shared<test::FakeGrabber>());
    app.state().manage<platform::Clipboard>(clipboard);
    app.state().manage<platform::DesktopSession>(std::make_shared<test::FakeSession>());
    // The display has the same 1440 x 900 size as the viewport that finish() reports, so points
    // and pixels of the selection agree one to one.
    displays->displays = {test::FakeDisplays::display(1, 0, 0, 1440, 900)};
  }
  // Starts a capture and lets the main loop do what it does while the capture
  // shows (build the editor ahead), past the pause for the windows below ours
  // to repaint when the capture hides some.
  void start() {
    capture::start_capture(app);
    app.pump(200ms);
  }
  // Saving and toasts stay off, so a reply's text comes from the clipboard and the editor alone,
  // and a toast in it must come from a failure.
  void outputs(bool copy, bool editor) {
    auto state = app.state_of<state::AppState>();
    std::lock_guard lock(state->mutex);
    state->current_settings.copy_to_clipboard = copy;
    state->current_settings.save_enabled = false;
    state->current_settings.open_editor = editor;
    state->current_settings.show_toast = false;
  }
  // Releases a 4 x 3 selection at (10, 20), as the page of overlay-1 would. The arguments travel
  // as JSON in the body.
  std::string finish() {
    shell::Invocation i;
    std::string body = R"({"x":10,"y":20,"w":4,"h":3,"vw":1440,"vh":900})";
    i.body.assign(body.begin(), body.end());
    return call("finish_capture", "overlay-1", i);
  }
  std::shared_ptr<test::FakeClipboard> clipboard = std::make_shared<test::FakeClipboard>();
};

TEST_F(CaptureEditor, OnlyTheEditorOpensItWithAnEmptyMessage) {
  outputs(false, true);
  start();
  EXPECT_EQ(finish(), R"({"message":"","toast":false,"editor":true})");
  auto info = editor_info_of(app, "editor-1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title, "Korvendal Editor \u2014 4 \u00d7 3");
  EXPECT_EQ(info->width, 4u);
  auto pixels = editor_image_of(app, "editor-1");
  ASSERT_TRUE(pixels);
  // The fake screen paints blue = x, green = y: the selection's first pixel is (10, 20).
  EXPECT_EQ((*pixels)->pixels[1], 20);
  EXPECT_EQ((*pixels)->pixels[2], 10);
  // The label is kept in the capture's state so that the teardown can bring the editor forward
  // once the overlays are gone.
  EXPECT_EQ(capture::capture_state(app).editor_to_focus, std::optional<std::string>("editor-1"));
}

TEST_F(CaptureEditor, FailuresBesideAnOpenedEditorAndAnEditorThatFails) {
  outputs(true, true);
  start();
  clipboard->error = "no clipboard";
  // The outputs fail independently: the editor opens although the copy failed, and the failure
  // asks for a toast although toasts are off.
  EXPECT_EQ(finish(), R"j({"message":"no clipboard","toast":true,"editor":true,"failed":true})j");
  clipboard->error.clear();
  app.fail_builds = true;
  // The window built ahead went to the first release, so this one builds its own, fails and uses
  // up number 2. The copy worked, so the editor's failure is added in brackets to a normal reply.
  EXPECT_EQ(
      finish(),
      R"j({"message":"Copied to clipboard (editor: cannot build editor-2)","toast":true,"editor":false,"failed":true})j");
  outputs(false, true);
  // With the editor as the sole output nothing succeeded, so the command itself fails; the earlier
  // failure used number 2, hence editor-3.
  EXPECT_EQ(finish(), "error: editor: cannot build editor-3");
}

// The scale is the image's width in pixels over the selection's width in points, with the points
// taken as at least 1: 200 / 100 is 2 and 150 / 100 is 1.5, but 3 over 0.5 is 3 / 1. This also
// avoids dividing by zero when the selection has no width.
TEST_F(CaptureEditor, TheScaleIsPixelsPerPointOfTheSelection) {
  struct Case {
    std::uint32_t pixels;
    double points, scale;
  } cases[] = {{200, 100, 2}, {3, 0.5, 3}, {7, 0, 7}, {150, 100, 1.5}};
  for (const auto& c : cases) {
    auto label = capture::open_capture_editor(app, bitmap(c.pixels, 1), c.points);
    ASSERT_TRUE(label);
    auto info = editor_info_of(app, *label);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->scale, c.scale) << c.points;
  }
}

// The editor built ahead: hidden while the capture shows, its page's calls for
// the image answered at the release, gone with a capture that ends otherwise.
struct AheadEditor : CaptureEditor {
  // The capture ended the way the overlay's page or Escape ends it, and its
  // teardown done.
  void end() {
    capture::end_capture(app);
    app.pump(250ms);
  }
  // A page call from `label` that may wait: its answer once there is one.
  std::shared_ptr<std::string> ask(const std::string& command, const std::string& label) {
    // Text and mutex are shared with the responder, which may run on another thread and after this
    // function has returned.
    auto out = std::make_shared<std::string>("<waiting>");
    auto m = std::make_shared<std::mutex>();
    shell::Invocation inv;
    inv.command = command;
    inv.window_label = label;
    shell::Responder reply([out, m](shell::Reply r) {
      std::lock_guard lock(*m);
      *out = r.kind == shell::Reply::Kind::Error   ? "error: " + r.text
             : r.kind == shell::Reply::Kind::Bytes ? "bytes " + std::to_string(r.byte_view().size())
                                                   : r.text;
    });
    // Unlike call(), this returns with the question still open, so a test can go on to release or
    // cancel the capture while the page waits.
    EXPECT_TRUE(app::dispatch_command(app, inv, reply));
    app.pump(30ms);  // a task's time to run
    answers.push_back({out, m});
    return out;
  }
  std::string answer_of(const std::shared_ptr<std::string>& out) {
    // Finds the mutex by the identity of the pointer, not by the text, since several answers may
    // read the same.
    for (auto& [o, m] : answers)
      if (o == out) {
        std::lock_guard lock(*m);
        return *o;
      }
    return "<unknown>";
  }
  // The answer once there is one, waiting for it with a generous bound.
  std::string settled(const std::shared_ptr<std::string>& out) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (std::string a = answer_of(out); a != "<waiting>") return a;
      app.pump(5ms);
    }
    return "<waiting>";
  }
  // Counts by page, because a capture's overlays are built too. The list is a record of builds, so
  // a window destroyed since still counts.
  long editors_built() const {
    return std::count_if(app.built.begin(), app.built.end(), [](auto& o) { return o.page == "editor.html"; });
  }
  bool shown(const std::string& label) {
    auto w = app.find(label);
    return w && w->visible;
  }
  bool logged(const std::string& line) {
    const auto log = app.log_lines();
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  std::vector<std::pair<std::shared_ptr<std::string>, std::shared_ptr<std::mutex>>> answers;
};

// Follows one window from its hidden build to its release. The build happens early so that the
// page can load while the user selects; its calls for the image are parked, and the release stores
// the image, answers them, sets title and size, and shows the window.
TEST_F(AheadEditor, BuiltHiddenWhileTheCaptureShowsThenHandedTheImageTitleAndSizeAtTheRelease) {
  auto primary = test::FakeDisplays::display(1, 0, 0, 1440, 900);
  primary.primary = true;
  displays->displays = {primary};
  outputs(false, true);
  start();
  ASSERT_EQ(editors_built(), 1);
  const shell::WindowOptions& o = app.built.back();
  EXPECT_EQ(o.label, "editor-1");
  EXPECT_FALSE(o.visible);
  EXPECT_TRUE(o.focused);
  EXPECT_FALSE(o.hardware_acceleration);
  EXPECT_EQ(o.title, "Korvendal Editor");
  EXPECT_TRUE(is_editor_ahead(app, "editor-1"));
  ASSERT_TRUE(app.find("editor-1"));
  EXPECT_FALSE(app.find("editor-1")->visible);
  // Recomputed by hand to show that a hidden editor does not count as an open one, or the program
  // would change its activation policy in the middle of a capture.
  app::update_activation_policy(app);
  EXPECT_EQ(app.activation_policy(), shell::ActivationPolicy::Accessory) << "a window nobody sees yet";

  // The page asks before there is an image: the calls wait.
  auto info = ask("editor_info", "editor-1");
  auto pixels = ask("editor_image", "editor-1");
  EXPECT_EQ(answer_of(info), "<waiting>");
  EXPECT_EQ(answer_of(pixels), "<waiting>");

  EXPECT_EQ(finish(), R"({"message":"","toast":false,"editor":true})");
  EXPECT_EQ(settled(info), "{\"width\":4,\"height\":3,\"scale\":1.0,\"title\":\"Korvendal Editor \u2014 4 \u00d7 3\"}");
  // 4 x 3 pixels of 4 bytes are 48 bytes.
  EXPECT_EQ(settled(pixels), "bytes 48");
  auto image = editor_image_of(app, "editor-1");
  ASSERT_TRUE(image);
  EXPECT_EQ((*image)->pixels[1], 20);  // the selection's first pixel, (10, 20)
  EXPECT_EQ((*image)->pixels[2], 10);
  EXPECT_EQ(editors_built(), 1) << "the release builds no window of its own";
  EXPECT_FALSE(is_editor_ahead(app, "editor-1"));
  auto w = app.find("editor-1");
  ASSERT_TRUE(w);
  EXPECT_TRUE(logged("editor-1: title Korvendal Editor \u2014 4 \u00d7 3"));
  // 4 x 3 with the page's bars and margins is 52 x 171, below the minimum, so the window gets 820
  // x 520.
  EXPECT_TRUE(logged("editor-1: size 820x520"));
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  EXPECT_EQ(app.activation_policy(), shell::ActivationPolicy::Regular);
  EXPECT_EQ(capture::capture_state(app).editor_to_focus, std::optional<std::string>("editor-1"));

  // The teardown drops a window that still waits for an image. This one was handed its image, so
  // it is no longer the one built ahead and has to survive.
  end();
  EXPECT_TRUE(app.find("editor-1")) << "a window handed its image stays";
  EXPECT_TRUE(editor_info_of(app, "editor-1"));
}

// Whatever way a capture ends without an editor, the outcome must be the same: window gone, parked
// calls answered with an error, no entry left, and number 1 free for the next capture.
TEST_F(AheadEditor, ACaptureEndingWithoutTheEditorDestroysTheWindowItBuiltAndItsNumberGoesToTheNext) {
  struct Case {
    const char* name;
    std::function<void(AheadEditor&)> ending;
  } cases[] = {
      {"cancelled", [](AheadEditor& t) { t.end(); }},
      {"the editor output turned off before the release",
       [](AheadEditor& t) {
         t.outputs(true, false);
         EXPECT_EQ(t.finish(), R"({"message":"Copied to clipboard","toast":false,"editor":false})");
         t.end();
       }},
      {"the window destroyed by itself",
       [](AheadEditor& t) {
         t.app.find("editor-1")->destroy();
         app::on_window_event(t.app, {shell::WindowEvent::Kind::Destroyed, "editor-1"});
         t.end();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts with a fresh registry. The previous one ended with editor-1 handed an
    // image, and without the reset this round would begin at editor-2.
    app.renew_state<EditorWindows>();
    app.built.clear();
    app.clear_log();
    outputs(false, true);
    start();
    ASSERT_TRUE(app.find("editor-1"));
    // Asked before the ending, so that there is a parked call which the ending has to answer.
    auto info = ask("editor_info", "editor-1");
    c.ending(*this);
    EXPECT_FALSE(app.find("editor-1"));
    EXPECT_TRUE(logged("editor-1: destroy"));
    EXPECT_EQ(settled(info), "error: image not found") << "every waiting call is answered";
    EXPECT_FALSE(is_editor_ahead(app, "editor-1"));
    {
      // The registry is read under its own mutex, in a scope that ends before settled() pumps the
      // application again.
      std::lock_guard lock(editor_windows(app).mutex);
      EXPECT_TRUE(editor_windows(app).images.empty());
      EXPECT_TRUE(editor_windows(app).ahead_waiters.empty());
    }
    EXPECT_EQ(settled(ask("editor_info", "editor-1")), "error: image not found") << "a later call waits for nothing";

    // The next capture's editor is the first one a user sees: editor-1.
    outputs(false, true);
    start();
    EXPECT_EQ(finish(), R"({"message":"","toast":false,"editor":true})");
    // One build was dropped and one was made for the new capture; the release added none.
    EXPECT_EQ(editors_built(), 2);
    EXPECT_TRUE(shown("editor-1"));
    EXPECT_TRUE(editor_info_of(app, "editor-1"));
    end();
    // Cleans up by hand, as the window and its entry outlive the capture and would otherwise reach
    // into the next round.
    if (auto w = app.find("editor-1")) w->destroy();
    forget_editor_image(app, "editor-1");
  }
}

TEST_F(AheadEditor, NoneIsBuiltWithTheEditorOffAndNoSecondWhileOneWaits) {
  outputs(true, false);
  start();
  EXPECT_EQ(editors_built(), 0);
  end();

  outputs(false, true);
  start();
  ASSERT_EQ(editors_built(), 1);
  // Ended, and a new capture within the teardown's delay: the window waits on for it.
  capture::end_capture(app);
  capture::start_capture(app);
  // Long enough for the first capture's delayed teardown to come due. It has to notice that
  // another capture is running and leave both that capture and the waiting window alone.
  app.pump(250ms);
  EXPECT_TRUE(capture::capture_state(app).capture_active);
  build_editor_ahead(app);  // an overlay's page shown a second time asks again
  EXPECT_EQ(editors_built(), 1);
  EXPECT_EQ(finish(), R"({"message":"","toast":false,"editor":true})");
  EXPECT_EQ(editors_built(), 1);
  EXPECT_TRUE(shown("editor-1"));
}

// The hand-over itself raises no event, so the second capture adds "built ahead" and, after the
// explicit release of its image, "forgotten". Letting go of a label without an entry is silent,
// which makes repeated calls harmless.
TEST_F(AheadEditor, TheListenerHearsOfEachWindowBuiltAheadEachDroppedAndEachImageLetGo) {
  std::mutex m;
  std::vector<std::string> heard;
  editor_windows(app).listener = [&](EditorEvent event, std::string_view label) {
    const char* what = event == EditorEvent::BuiltAhead     ? "built ahead"
                       : event == EditorEvent::AheadDropped ? "dropped"
                                                            : "forgotten";
    std::lock_guard lock(m);
    heard.push_back(std::string(what) + " " + std::string(label));
  };
  outputs(false, true);
  start();
  end();  // cancelled: the window built ahead goes, its image never came
  start();
  EXPECT_EQ(finish(), R"({"message":"","toast":false,"editor":true})");
  end();
  forget_editor_image(app, "editor-1");
  forget_editor_image(app, "editor-1");  // nothing left to let go
  forget_editor_image(app, "editor-9");
  // The listener refers to locals of this test, so it is removed before they go out of scope.
  editor_windows(app).listener = nullptr;
  std::lock_guard lock(m);
  EXPECT_EQ(heard, (std::vector<std::string>{"built ahead editor-1", "dropped editor-1", "built ahead editor-1",
                                             "forgotten editor-1"}));
}

// The window built ahead is never without both its slot and its entry: a page
// call that comes while the image is handed over waits for it or finds it.
TEST_F(Editor, APageCallDuringTheHandOverAlwaysGetsTheImage) {
  // The gap looked for is a matter of timing, so the hand-over is repeated many times with a page
  // asking all the while.
  constexpr int kRounds = 400;
  int missed = 0;
  for (int round = 0; round < kRounds; ++round) {
    build_editor_ahead(app);
    // A number whose window got an image is not given back, so the labels advance by one per
    // round.
    const std::string label = "editor-" + std::to_string(round + 1);
    ASSERT_TRUE(is_editor_ahead(app, label));
    std::atomic<bool> started{false}, answered{false}, refused{false};
    std::thread page([&] {
      while (!answered && !refused) {
        // The callback gets the entry, or null when the label has neither an image nor a place
        // among the waiting. Calls made before the hand-over are kept and answered by it.
        when_editor_image(app, label, [&](const EditorImage* e) { (e ? answered : refused) = true; });
        started = true;
      }
    });
    while (!started) std::this_thread::yield();
    ASSERT_TRUE(open_editor_window_ahead(app, bitmap(2, 2), "Korvendal Editor", 1));
    // Joined before the image is forgotten, or a late call would rightly be refused and be counted
    // as missed.
    page.join();
    missed += refused ? 1 : 0;
    app.find(label)->destroy();
    forget_editor_image(app, label);
  }
  EXPECT_EQ(missed, 0) << "of " << kRounds << " hand-overs, calls answered \"image not found\"";
}

// The counter can step back only from the last number taken. Here editor-2 was opened while
// editor-1 waited, so dropping editor-1 leaves the counter alone and the next window is editor-3.
TEST_F(AheadEditor, ADroppedNumberGoesBackOnlyWhenNoLaterOneWasTaken) {
  outputs(false, true);
  start();  // editor-1 waits
  ASSERT_TRUE(open_editor_window(app, bitmap(2, 2), "file.png", 1));
  EXPECT_TRUE(app.find("editor-2"));
  end();
  EXPECT_FALSE(app.find("editor-1"));
  auto next = open_editor_window(app, bitmap(2, 2), "other.png", 1);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->label(), "editor-3") << "labels of windows a user saw are never used again";

  // A window that could not be built ahead leaves no entry and no gap.
  app.fail_builds = true;
  // The attempt takes number 4, fails and gives it back, unlike a failed ordinary open, which uses
  // its number up. With builds working again, the release finds no waiting window and builds
  // editor-4 itself.
  start();
  EXPECT_FALSE(is_editor_ahead(app, "editor-4"));
  app.fail_builds = false;
  EXPECT_EQ(finish(), R"({"message":"","toast":false,"editor":true})");
  EXPECT_TRUE(app.find("editor-4"));
}

}  // namespace
}  // namespace kv::editor
