// Against a local HTTPS server with a certificate made at test time.
#include "updates/https_fetch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "unit/state/settings_test_support.h"

// POSIX leaves the declaration of `environ` to the program. It is handed to posix_spawnp so that
// the server inherits this process's environment.
extern char** environ;

namespace kv::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One server is shared by the tests of this suite: it starts before the first and stops after the
// last. The helpers read static state filled in by SetUpTestSuite, so they are of use only once
// that has run.
class LocalServer : public testing::Test {
 protected:
  // The order matters: the folder has to exist before the certificate is written into it, the
  // certificate and key come before the server that is given their paths, and the port is known
  // only after the server has started.
  static void SetUpTestSuite() {
    scratch_ = new state::test::ScratchFolder;
    const fs::path dir = scratch_->path();
    const std::string support = std::string(KV_SOURCE_DIR) + "/tests/support/update/";
    ASSERT_EQ(std::system(("bash " + support + "make_cert.sh " + dir.string()).c_str()), 0);
    std::vector<std::string> args = {"python3", support + "tls_server.py", (dir / "cert.pem").string(),
                                     (dir / "key.pem").string(), (dir / "port").string()};
    // posix_spawnp wants mutable char pointers ended by a null. They point into the strings of
    // `args`, which must stay alive and unchanged until the call returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp returns an error number directly, with 0 for success, and looks python3 up on
    // the PATH.
    ASSERT_EQ(posix_spawnp(&server_, "python3", nullptr, nullptr, argv.data(), environ), 0);
    // The port file is the signal that the server is up. 3000 rounds of 10 ms allow it about 30
    // seconds.
    for (int i = 0; i < 3000 && !fs::exists(dir / "port"); ++i) std::this_thread::sleep_for(10ms);
    port_ = state::test::read_text(dir / "port");
    ASSERT_FALSE(port_.empty()) << "the test server did not start";
  }
  static void TearDownTestSuite() {
    // server_ stays 0 when setup stopped before the spawn, and kill with pid 0 would signal the
    // whole process group, this test program included.
    if (server_ > 0) {
      kill(server_, SIGTERM);
      // Reaps the child and makes sure it has ended before its folder is removed.
      waitpid(server_, nullptr, 0);
    }
    delete scratch_;
  }
  static std::string url(const std::string& path) { return "https://127.0.0.1:" + port_ + path; }
  // Options that accept the certificate made for this run by naming it as the CA file. Tests take
  // a copy and change single fields.
  static FetchOptions trusted(std::string accept = "application/json") {
    FetchOptions o;
    o.accept = std::move(accept);
    o.ca_file = (scratch_->path() / "cert.pem").string();
    o.connect_timeout = 20s;
    o.total_timeout = 60s;
    return o;
  }

  // A pointer, so that the folder is created and removed at the suite's start and end and not
  // during static initialization and destruction.
  static inline state::test::ScratchFolder* scratch_ = nullptr;
  static inline pid_t server_ = 0;
  static inline std::string port_;
};

// /echo returns the Accept header it received, so the body shows what the client sent. The
// redirect case expects the same body, which shows that the header is sent again to the new
// address.
TEST_F(LocalServer, ATrustedServerAnswersWithTheAcceptHeaderSent) {
  auto r = https_get(url("/echo"), trusted());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"accept": "application/json"})");
  EXPECT_EQ(r->content_length, r->body.size());

  r = https_get(url("/echo"), trusted("application/octet-stream"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, R"({"accept": "application/octet-stream"})");

  r = https_get(url("/redirect-https"), trusted());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, R"({"accept": "application/json"})");
}

// A 404 or 418 is a successful fetch whose status the caller must look at. The error side of the
// result is for requests that brought no usable answer.
TEST_F(LocalServer, StatusesAreAnsweredWithTheirReason) {
  auto r = https_get(url("/missing"), trusted());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->reason, "Not Found");
  EXPECT_TRUE(r->body.empty());
  r = https_get(url("/nothing"), trusted());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 204);
  r = https_get(url("/teapot"), trusted());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 418);
}

TEST_F(LocalServer, OnlyHttpsWithATrustedCertificateAndBoundedBodies) {
  // Another protocol, and a redirect away from HTTPS.
  auto r = https_get("http://127.0.0.1:" + port_ + "/echo", trusted());
  // A plain http address gets its own message, whereas a redirect to http surfaces as a network
  // error.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not https"), std::string::npos) << r.error();
  r = https_get(url("/redirect-http"), trusted());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("network error: ")) << r.error();

  // The server's certificate is not trusted unless the test says so.
  FetchOptions untrusted = trusted();
  // Same address as in the passing test, so the failure comes from the missing CA file alone.
  untrusted.ca_file.reset();
  r = https_get(url("/echo"), untrusted);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("network error: ")) << r.error();

  // Bodies above the cap, announced or not.
  FetchOptions capped = trusted();
  // 1 << 20 is 1048576, the figure expected in the message. The body without an announced size
  // shows that the cap cannot rest on the header alone.
  capped.max_bytes = 1 << 20;
  for (const char* path : {"/big-announced", "/big-unannounced"}) {
    r = https_get(url(path), capped);
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().find("more than the allowed 1048576 bytes"), std::string::npos) << r.error();
  }

  // A piece callback for each piece, with the announced size.
  std::size_t seen = 0;
  std::optional<std::uint64_t> total;
  // The same 2 MiB body now fits under a 4 MiB cap. The piece sizes add up to 2097152, which is
  // also the announced total.
  capped.max_bytes = 4 << 20;
  r = https_get(url("/big-announced"), capped, [&](std::size_t n, std::optional<std::uint64_t> t) {
    seen += n;
    total = t;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(seen, std::size_t(2) << 20);
  EXPECT_EQ(total, std::uint64_t(2) << 20);
}

TEST_F(LocalServer, AStalledTransferFailsSoonAndASlowOneThatMovesGoesOn) {
  // The stall window is shortened here; the product keeps the default.
  FetchOptions options = trusted("application/octet-stream");
  // The total limit is far above the 2 s stall window, so a prompt failure can only come from the
  // stall check.
  options.total_timeout = 120s;
  options.low_speed_time = 2s;

  // Headers, then a byte every half second: far below 1 KiB a second.
  const auto start = std::chrono::steady_clock::now();
  std::size_t seen = 0;
  auto r = https_get(url("/stall"), options, [&](std::size_t n, std::optional<std::uint64_t>) { seen += n; });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r) << "a stalled transfer was read to its end";
  EXPECT_EQ(r.error(), "the update server stopped sending: less than 1024 bytes a second for 2 s");
  // 30 s leaves room for a slow machine yet stays well below the 120 s total limit.
  EXPECT_LT(took, 30s) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_GT(seen, 0u);  // it did start

  // 8 KiB a second for three seconds, longer than the window: read whole.
  r = https_get(url("/trickle"), options);
  // 12 pieces of 2048 bytes make 24576 bytes, which is 3 s at 8 KiB a second. It outlasts the 2 s
  // window, so only the speed, not the duration, may end a transfer.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, std::string(12 * 2048, 't'));
}

// One leading plus is accepted, and the whole text must be ASCII digits. 18446744073709551615 is
// the largest 64-bit value; one more must be refused, not wrapped round. C2 B9 is a superscript
// one, a digit only in appearance.
TEST(ContentLength, OnlyAPlainUnsignedDecimal) {
  EXPECT_EQ(parse_content_length("10485760"), 10485760u);
  EXPECT_EQ(parse_content_length("+42"), 42u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "+", "++1", "-1", "1 2", "0x10", "18446744073709551616", "12abc", "\xC2\xB9"})
    EXPECT_EQ(parse_content_length(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace kv::updates
