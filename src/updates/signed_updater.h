#pragma once
// The signed-update service: the manifest check, the package download with
// progress, its signature check and the install of the new folder.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "updates/https_fetch.h"
#include "updates/update_record.h"

namespace kv::config {
struct AppContext;
}
namespace kv::shell {
class App;
}

namespace kv::updates {

struct InstallOptions;

// Where updates may be steered from outside, for test builds; the program's
// own leave every member empty.
struct UpdateHooks {
  // Each time an install reaches a stage: "download" (a piece received),
  // "verification", "unpacking" (an entry written), "swap" (right after the
  // swap) or "between-renames".
  std::function<void(std::string_view stage)> reached;
  // May change the source read from the configuration, before it is checked;
  // the install mode takes only its key.
  std::function<void(UpdateSource& source)> source;
  // May change the options of each install.
  std::function<void(InstallOptions& options)> install;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Nothing newer, a newer release, or the failure's text.
  virtual Result<std::optional<UpdateRecord>> check() = 0;
  // Downloads with a call per piece and one when the body has ended, then
  // verifies the package and puts the new folder in place of this one.
  virtual Status download_and_install(const UpdateRecord& update, const PieceCallback& on_piece,
                                      const std::function<void()>& on_downloaded) = 0;
};

// What the update manager needs from outside; tests manage their own in the
// application state, the program uses the real ones (with the UpdateHooks the
// application state holds, if any).
struct UpdateServices {
  std::function<Result<std::unique_ptr<Updater>>(shell::App&)> build_updater;
  // Starts the newly installed program in place of this process; returns only on failure.
  std::function<Status()> restart;
  // Between deferred offers of the update window.
  std::chrono::milliseconds reoffer_every{30'000};
};
UpdateServices& update_services(shell::App& app);

inline constexpr std::size_t kManifestCap = 1 << 20;
inline constexpr std::size_t kPackageCap = std::size_t(512) << 20;

// From the application configuration, as `hooks` change it.
Result<UpdateSource> update_source(const config::AppContext& context, const UpdateHooks& hooks = {});
Result<std::unique_ptr<Updater>> build_signed_updater(const config::AppContext& context, const UpdateHooks& hooks = {});

// The install mode of the elevated step (korvendal --install-update PACKAGE
// VERSION SIGNATURE), run by the install folder's owner: the package is read
// once and checked against the built-in key (or the one `hooks` give) and the
// version again, then unpacked and swapped in as that owner. Returns the exit status.
int run_install_mode(int argc, char** argv, const UpdateHooks& hooks = {});

// At start-up: leftovers of killed installs beside this program's install
// folder go, and an old copy left aside with nothing in its place moves back.
void tidy_install_folder();

// Executes {installed folder}/bin/korvendal with this process's arguments.
Status restart_into_installed_folder();

}  // namespace kv::updates
