/*
 * Carries a signed update from the configured address to the restarted program.
 * build_signed_updater turns the configuration into an updater whose check asks for the manifest,
 * and whose download_and_install fetches the package into memory, verifies it and passes the same
 * bytes to install_package. When the install runs as a separate elevated process, run_install_mode
 * repeats the version and signature tests there by itself. The install folder is found once per
 * process and shared by install and restart, so it must be asked for before the swap.
 */
#include "updates/signed_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "config/app_context.h"
#include "core/os_error.h"
#include "shell/app.h"
#include "updates/manifest.h"
#include "updates/minisign.h"
#include "updates/package_install.h"

namespace kv::updates {

namespace fs = std::filesystem;

namespace {

void reached(const UpdateHooks& hooks, std::string_view stage) {
  if (hooks.reached) hooks.reached(stage);
}

InstallOptions install_options(std::string version, std::string signature, const UpdateHooks& hooks) {
  InstallOptions options;
  options.version = std::move(version);
  options.signature = std::move(signature);
  if (hooks.reached)
    options.on_step = [reached = hooks.reached](std::string_view step, const fs::path&) {
      if (step == "unpack") reached("unpacking");
      if (step == "swapped") reached("swap");
      if (step == "between-renames") reached("between-renames");
    };
  if (hooks.install) hooks.install(options);
  return options;
}

// Found once, before any install: afterwards /proc/self/exe names the old
// program where the swap left it, not the install folder.
Result<fs::path> running_folder() {
  // The static keeps the first answer, a failure included, for the life of the process.
  // download_and_install asks before the swap, so restart_into_installed_folder later gets the
  // same path, where the new program then stands.
  static const Result<fs::path> folder = []() -> Result<fs::path> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(std::string(kNotInstalledText));
    return installed_folder(exe);
  }();
  return folder;
}

class SignedUpdater final : public Updater {
 public:
  SignedUpdater(UpdateSource source, SemVer running, UpdateHooks hooks)
      : source_(std::move(source)), running_(std::move(running)), hooks_(std::move(hooks)) {}

  Result<std::optional<UpdateRecord>> check() override {
    FetchOptions options;
    options.accept = "application/json";
    options.max_bytes = kManifestCap;
    options.total_timeout = std::chrono::seconds(60);
    options.ca_file = source_.ca_file;
    auto response = https_get(source_.endpoint, options);
    if (!response) return fail(response.error());
    return read_manifest_response(response->status, response->body, running_, source_);
  }

  Status download_and_install(const UpdateRecord& update, const PieceCallback& on_piece,
                              const std::function<void()>& on_downloaded) override {
    // Before the download: a copy that cannot replace itself has no use for it.
    auto folder = running_folder();
    if (!folder) return fail(folder.error());

    FetchOptions options;
    options.accept = "application/octet-stream";
    options.max_bytes = kPackageCap;
    options.total_timeout = std::chrono::seconds(1800);
    // Address, key and certificate file come from the record and not from source_, so the download
    // keeps to the source given with that update.
    options.ca_file = update.source.ca_file;
    auto response = https_get(update.url, options, [&](std::size_t length, std::optional<std::uint64_t> total) {
      if (on_piece) on_piece(length, total);
      reached(hooks_, "download");
    });
    if (!response) return fail(response.error());
    // A 404 with its usual reason gives "Download request failed with status: 404 Not Found", and
    // friendly_update_error goes by those words. Without this test an error page would reach the
    // signature check and be reported as a bad signature.
    if (response->status < 200 || response->status > 299) {
      std::string status = std::to_string(response->status);
      if (!response->reason.empty()) status += " " + response->reason;
      return fail("Download request failed with status: " + status);
    }
    if (on_downloaded) on_downloaded();

    // Nothing is written before the signature holds.
    reached(hooks_, "verification");
    if (auto ok = verify_minisign(update.source.public_key, update.signature, response->body, update.version); !ok)
      return fail(ok.error());
    return install_package(response->body, *folder, install_options(update.version, update.signature, hooks_));
  }

 private:
  UpdateSource source_;
  SemVer running_;
  UpdateHooks hooks_;
};

// The package named by the elevated step's caller, read once: what is
// checked is what is unpacked, however the file changes meanwhile.
Result<std::string> read_package(const char* path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO nobody writes to, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; fstat then lets only regular files be read.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(std::string("the package could not be read: ") + last_os_error_text());
  std::string bytes;
  struct stat st {};
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[1 << 16];
  ssize_t n = 0;
  // A package of exactly the cap still passes: the loop reads once more and meets the end. A
  // larger one stops it at most one 64 KiB buffer past the cap, enough for the size test below to
  // refuse it.
  while (regular && bytes.size() <= kPackageCap) {
    n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, std::size_t(n));
  }
  close(fd);
  if (!regular) return fail("the package is not a file");
  if (n < 0) return fail(std::string("the package could not be read: ") + last_os_error_text());
  if (bytes.size() > kPackageCap)
    return fail("the package is larger than " + std::to_string(kPackageCap >> 20) + " MiB");
  return bytes;
}

// Path, version and signature come from the command line, so nothing the calling process has
// checked is relied on. The key comes from the program itself or from hooks.source, not from the
// arguments.
Status install_mode(const char* package_path, std::string_view version, std::string_view signature,
                    const UpdateHooks& hooks) {
  auto folder = running_folder();
  if (!folder) return fail(folder.error());
  UpdateSource source;
  source.public_key = config::update_public_key();
  if (hooks.source) hooks.source(source);
  const std::string& public_key = source.public_key;
  auto running = SemVer::parse(config::product_version_text());
  auto offered = SemVer::parse(version);
  if (!running || !offered) return fail("the version to install is not a version: " + std::string(version));
  // Strictly newer: on 1.4.0, an offered 1.4.0 or 1.3.9 is refused even with a valid signature, so
  // this mode does not put an older release back.
  if (!(*running < *offered)) return fail("the version to install is not newer than this one");
  auto bytes = read_package(package_path);
  if (!bytes) return fail(bytes.error());
  reached(hooks, "verification");
  if (auto ok = verify_minisign(public_key, signature, *bytes, version); !ok) return fail(ok.error());
  auto options = install_options(std::string(version), std::string(signature), hooks);
  // Set after hooks.install has run, so a hook cannot turn it on: this is already the elevated
  // step.
  options.may_elevate = false;
  return install_package(*bytes, *folder, options);
}

}  // namespace

int run_install_mode(int argc, char** argv, const UpdateHooks& hooks) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: korvendal %s PACKAGE VERSION SIGNATURE\n", std::string(kInstallModeArgument).c_str());
    return 2;
  }
  if (auto done = install_mode(argv[2], argv[3], argv[4], hooks); !done) {
    std::fprintf(stderr, "korvendal: the update was not installed: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}

Result<UpdateSource> update_source(const config::AppContext& context, const UpdateHooks& hooks) {
  UpdateSource source;
  auto it = context.config.plugins.find("updater");
  if (it == context.config.plugins.end()) return fail("the update service has no configuration");
  const auto& updater = it->second;
  // The order matters: on a const JSON value, [] with a missing key is undefined, so contains
  // comes before each lookup and empty before [0]. Only the first endpoint is used.
  if (!updater.contains("endpoints") || !updater["endpoints"].is_array() || updater["endpoints"].empty() ||
      !updater["endpoints"][0].is_string() || !updater.contains("pubkey") || !updater["pubkey"].is_string())
    return fail("the update service's configuration is incomplete");
  source.endpoint = updater["endpoints"][0].get<std::string>();
  source.public_key = updater["pubkey"].get<std::string>();
  // The hook comes before the https test, so an address it sets must be https too.
  // friendly_update_error looks for "not https" in the message below.
  if (hooks.source) hooks.source(source);
  if (!source.endpoint.starts_with("https://")) return fail("the update address is not https: " + source.endpoint);
  return source;
}

Result<std::unique_ptr<Updater>> build_signed_updater(const config::AppContext& context, const UpdateHooks& hooks) {
  auto source = update_source(context, hooks);
  if (!source) return fail(source.error());
  return std::unique_ptr<Updater>(
      std::make_unique<SignedUpdater>(std::move(*source), context.package_info.version, hooks));
}

UpdateServices& update_services(shell::App& app) {
  // Services held in the application state win. Otherwise one shared set is used, whose builder
  // looks up UpdateHooks at each call.
  if (auto managed = app.state_of<UpdateServices>()) return *managed;
  static UpdateServices real{
      [](shell::App& a) {
        auto hooks = a.state_of<UpdateHooks>();
        return build_signed_updater(a.context(), hooks ? *hooks : UpdateHooks{});
      },
      [] { return restart_into_installed_folder(); },
  };
  return real;
}

void tidy_install_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) tidy_after_start(exe);
}

Status restart_into_installed_folder() {
  auto folder = running_folder();
  if (!folder) return fail(folder.error());
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Arguments in cmdline each end with a NUL. Empty ones are kept: "a", NUL, NUL, "b", NUL gives
  // "a", "" and "b", and the last NUL adds nothing since `start` then equals the size.
  for (std::size_t start = 0; start < raw.size();) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  std::string program = (*folder / "bin" / "korvendal").string();
  if (args.empty()) args.push_back(program);
  args[0] = program;
  // execv wants a null-terminated array of pointers; these point into `args`, which must not
  // change from here on.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  return fail("the new version could not be started: " + last_os_error_text());
}

}  // namespace kv::updates
