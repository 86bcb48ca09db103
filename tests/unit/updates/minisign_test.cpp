// Keys and signatures come from the minisign tool itself, made at test time.
#include "updates/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kv::updates {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}
// ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the last character is
// dropped at the end: 3 bytes give a buffer of 5 and a text of 4.
std::string base64(std::string_view data) {
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}
// Gives the raw status of std::system, which is 0 only if the shell ran the command and it exited
// with 0. The text passes through the shell, so callers must quote what needs it.
int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// One folder with two key pairs and one package serves the whole suite. Tests may write new
// signatures there but must leave the keys and the package as they are.
class Minisign : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    dir_ = new fs::path(fs::temp_directory_path() / ("kv-minisign-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    // -W makes keys without a password, so neither this step nor a later signing stops to ask for
    // one.
    for (const char* name : {"main", "other"}) {
      ASSERT_EQ(run("minisign -G -W -p " + (*dir_ / name).string() + ".pub -s " + (*dir_ / name).string() + ".key"), 0)
          << "minisign is needed (scripts/install-deps)";
    }
    write_file(*dir_ / "package", std::string(300000, 'k') + "the package");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static fs::path path(const std::string& name) { return *dir_ / name; }
  // The whole .pub file is encoded, its comment line included, and not just the key line.
  static std::string public_key(const char* key) { return base64(read_file(path(std::string(key) + ".pub"))); }
  // Signs the package; returns the base64 of the signature file.
  static std::string sign(const char* key, const std::string& trusted, bool legacy = false) {
    fs::path sig = path("package.minisig");
    // Every call signs into the same file. The old one goes first, so a failed run cannot pass off
    // the previous signature as its own.
    fs::remove(sig);
    // The single quotes carry the tabs of the trusted comment through the shell; a quote inside
    // `trusted` would end the argument early.
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                      path(std::string(key) + ".key").string() + " -m " + path("package").string() + " -x " +
                      sig.string() + " -t '" + trusted + "'";
    EXPECT_EQ(run(cmd), 0);
    return base64(read_file(sig));
  }
  static std::string package() { return read_file(path("package")); }

  static fs::path* dir_;
};
fs::path* Minisign::dir_ = nullptr;

TEST_F(Minisign, BothSignatureKindsOfTheRightKeyVerify) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto sig = sign("main", "timestamp:1\tversion:0.4.0", legacy);
    auto ok = verify_minisign(public_key("main"), sig, package(), "0.4.0");
    EXPECT_TRUE(ok) << ok.error();
    // The tool itself agrees about the same file.
    EXPECT_EQ(run("minisign -V -p " + path("main.pub").string() + " -m " + path("package").string() + " -x " +
                  path("package.minisig").string()),
              0);
  }
}

TEST_F(Minisign, FailuresNameWhatWentWrong) {
  const std::string main_key = public_key("main");
  const std::string prehashed = sign("main", "timestamp:1\tversion:0.4.0");
  const std::string legacy = sign("main", "timestamp:1\tversion:0.4.0", true);
  std::string flipped = package();
  // One bit changes and the length stays: the "k" (0x6B) at this offset becomes "j" (0x6A).
  flipped[1234] ^= 0x01;

  struct Case {
    const char* name;
    std::string key, sig, data, version, error;
  };
  std::string other_sig = sign("other", "version:0.4.0");
  std::string other_version = sign("main", "timestamp:1\tversion:0.5.0");
  std::string v_prefixed = sign("main", "version:vv0.4.0\tfile:package");
  // This must stay the last signing before package.minisig is read back below, since both the
  // forged and the slashed text are built from that file and need its "file:package" and its lack
  // of a version.
  std::string no_version = sign("main", "timestamp:1\tfile:package");

  // The trusted comment changed after signing: the global signature catches it.
  std::string sig_file = read_file(path("package.minisig"));
  std::string forged_file = sig_file;
  // Both texts are 12 characters long, so the lines keep their lengths and only the signed content
  // differs.
  forged_file.replace(forged_file.find("file:package"), 12, "file:packagf");

  // libsodium's base64 reader takes any byte from 0x80 up for "/": such a
  // text is no base64. The untrusted comment is not signed, so "???" there
  // puts a "/" into the text of a signature that verifies.
  const std::string slashed = base64("untrusted comment: ????????????" + sig_file.substr(sig_file.find('\n')));
  // Three "?" in one base64 group encode as "Pz8/". The run of 12 starts at offset 19, so whole
  // groups of them begin at offset 21.
  ASSERT_NE(slashed.find('/'), std::string::npos);
  // The unchanged text has to verify, or the refusal of its altered twin would prove nothing about
  // the altered byte.
  ASSERT_TRUE(verify_minisign(main_key, slashed, package(), "9.9.9"));
  std::string high_byte = slashed;
  // 0xAF is "/" (0x2F) with the top bit set.
  high_byte[high_byte.find('/')] = '\xAF';

  // Each error is only a part to be found in the message. Each row spoils one input and keeps the
  // others good, so the text shows which check refused it.
  const Case cases[] = {
      {"a byte from 0x80 up for /", main_key, high_byte, package(), "9.9.9", "not base64"},
      {"another key", main_key, other_sig, package(), "0.4.0", std::string(kOtherKeyText)},
      {"flipped byte, prehashed", main_key, prehashed, flipped, "0.4.0", std::string(kBadSignatureText)},
      {"flipped byte, legacy", main_key, legacy, flipped, "0.4.0", std::string(kBadSignatureText)},
      {"signed for another version", main_key, other_version, package(), "0.4.0", "version 0.5.0"},
      {"changed trusted comment", main_key, base64(forged_file), package(), "0.4.0", std::string(kBadSignatureText)},
      {"not base64", main_key, "%%%", package(), "0.4.0", "signature"},
      {"too few lines", main_key, base64("untrusted comment: x\nRUQ=\n"), package(), "0.4.0", "signature"},
      {"a public key for a signature", main_key, main_key, package(), "0.4.0", "signature"},
      {"malformed public key", base64("untrusted comment: x\nAAAA\n"), prehashed, package(), "0.4.0", "public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_minisign(c.key, c.sig, c.data, c.version);
    // An accepted case has no error to read, so it is reported and the loop goes on to the next
    // one.
    if (r) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }

  // Leading "v"s in the comment are ignored; no version field means no comparison.
  EXPECT_TRUE(verify_minisign(main_key, v_prefixed, package(), "0.4.0"));
  EXPECT_TRUE(verify_minisign(main_key, no_version, package(), "9.9.9"));
}

}  // namespace
}  // namespace kv::updates
