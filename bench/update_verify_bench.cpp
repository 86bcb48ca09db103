// Times the update package signature check on a 100 MB package side by side
// with `minisign -V` on the same file, in one run: median milliseconds.
//   update_verify_bench [--mb N] [--runs N]
// An install verifies the download it holds in memory; the figure with the
// file read is given too. The key and signature are made by minisign itself.
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "updates/minisign.h"

// Fills a package with random bytes, has minisign make a key pair and sign it, then times two
// checks of that package in each run: verify_minisign in this process and minisign as a child
// process. Both use the same key, signature and file. The package is read again in each run, so
// one set of clock readings gives the in-process time with and without the read. A failed check
// ends the program, so medians come only from successful runs.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns an empty string when the file can't be opened, and only the bytes read so far when
// reading stops early.
std::string read_file(const fs::path& p) {
  std::string data;
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  data.resize(fs::file_size(p));
  std::size_t done = 0;
  // read may return less than asked for, so it is repeated from where the last call ended.
  while (done < data.size()) {
    ssize_t n = read(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += std::size_t(n);
  }
  close(fd);
  data.resize(done);
  return data;
}

std::string base64(std::string_view data) {
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length from libsodium counts the closing NUL, which must not stay in the string: 3
  // bytes give 5, cut to 4 characters.
  out.resize(out.size() - 1);
  return out;
}

// Waits for the program to end, so a clock around the call covers its start and whole life. Gives
// the exit code, or -1 when it could not be started or was ended by a signal. args is a copy that
// outlives the spawn, so the pointers in argv stay valid.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Needs at least one value. For 7 runs it takes index 3, the middle one; for an even count, the
// upper of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 100;
  int runs = 7;
  // Arguments are read in pairs, so an unknown flag is skipped with its value and a last flag
  // without one is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mb")) mb = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  if (sodium_init() < 0) return 1;
  // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
  // string.
  std::string pattern = (fs::temp_directory_path() / "kv-verify-bench-XXXXXX").string();
  fs::path dir = mkdtemp(pattern.data());
  fs::path package = dir / "package.tar.gz", pub = dir / "k.pub", key = dir / "k.key", sig = dir / "package.minisig";
  {
    std::vector<unsigned char> block(1 << 20);
    // The stream closes at the end of this block, so the package is fully written out before
    // minisign signs it.
    std::ofstream out(package, std::ios::binary);
    for (std::size_t i = 0; i < mb; ++i) {
      randombytes_buf(block.data(), block.size());
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
    }
  }
  // -W makes a key without a password, so no prompt halts the run. The shell is there for the
  // redirections, and signing is tried only if the key was made. The version in the trusted
  // comment is the one handed to verify_minisign below, so change both together.
  if (run({"sh", "-c", "minisign -G -W -p '" + pub.string() + "' -s '" + key.string() + "' >/dev/null 2>&1"}) != 0 ||
      run({"sh", "-c",
           "minisign -S -s '" + key.string() + "' -m '" + package.string() + "' -x '" + sig.string() +
               "' -t 'version:0.4.0' >/dev/null 2>&1"}) != 0) {
    std::fprintf(stderr, "update_verify_bench: minisign is needed (scripts/install-deps)\n");
    fs::remove_all(dir);
    return 1;
  }
  // The whole text of each file is encoded, comment lines included, not just the key or signature
  // line.
  const std::string public_key = base64(read_file(pub)), signature = base64(read_file(sig));

  std::vector<double> ours, with_read, theirs;
  for (int r = 0; r < runs; ++r) {
    auto t_read = Clock::now();
    std::string data = read_file(package);
    auto t0 = Clock::now();
    auto ok = kv::updates::verify_minisign(public_key, signature, data, "0.4.0");
    auto t1 = Clock::now();
    with_read.push_back(std::chrono::duration<double, std::milli>(t1 - t_read).count());
    if (!ok) {
      std::fprintf(stderr, "update_verify_bench: %s\n", ok.error().c_str());
      return 1;
    }
    // Started without a shell, so the time has no shell startup in it, but it does include
    // minisign's own start and its reading of the file.
    int rc = run({"minisign", "-V", "-q", "-p", pub.string(), "-m", package.string(), "-x", sig.string()});
    auto t2 = Clock::now();
    if (rc != 0) {
      std::fprintf(stderr, "update_verify_bench: minisign -V failed\n");
      return 1;
    }
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  fs::remove_all(dir);
  double a = median(ours), c = median(with_read), b = median(theirs);
  std::printf("package %zu MB, %d runs, median ms\n", mb, runs);
  std::printf("  korvendal verify (package in memory, as installs hold it)  %8.1f\n", a);
  std::printf("  korvendal read file + verify                               %8.1f\n", c);
  std::printf("  minisign -V (reads the file)                               %8.1f\n", b);
  // Above 1 means the in-process check is faster: 100 ms against 50 ms prints 2.00.
  std::printf("  ratio minisign / korvendal in memory                       %8.2f\n", b / a);
  return 0;
}
