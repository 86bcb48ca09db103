/*
 * Checks a minisign signature over a block of data against a public key, both given as base64 of
 * whole minisign files. Each text is decoded twice: once to get the file's lines, then again for
 * the binary fields on those lines. Verification goes from the key id to the signature over the
 * data, then to the global signature over the trusted comment. Only after that is the comment's
 * version field read, so its content is already authenticated when it is compared.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "core/semver.h"

namespace kv::updates {

namespace {

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  // libsodium's reader takes every byte from 0x80 up for "/", so one text would
  // have many spellings: only the alphabet itself is let through.
  if (!std::all_of(text.begin(), text.end(), is_base64_char)) return std::nullopt;
  // Four characters give at most three bytes, and the extra three cover a last incomplete group:
  // 56 characters reserve 45 bytes for a 42-byte key.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium may stop early and still report success, so the end must also
  // be the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string_view strip_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The file's lines, without their line ends; a last empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them; the callers keep the decoded
  // file in a local for that reason.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(strip_cr(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A view without a copy, valid only while the vector lives unchanged.
std::string_view as_text(const std::vector<unsigned char>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The caller must have checked the sizes: libsodium reads 64 bytes at sig and 32 at pk without
// knowing their lengths.
bool verify_detached(const unsigned char* sig, const unsigned char* msg, std::size_t len, const unsigned char* pk) {
  return crypto_sign_verify_detached(sig, msg, len, pk) == 0;
}

// Fields are separated by tabs and the first version field decides. With
// "file:a<tab>version:v1.2.3", the second field yields v1.2.3, which is parsed as 1.2.3. A comment
// without such a field passes.
Status check_version_field(std::string_view comment, std::string_view expected) {
  while (true) {
    auto tab = comment.find('\t');
    auto field = comment.substr(0, tab);
    if (field.starts_with("version:")) {
      auto v = field.substr(8);
      while (v.starts_with('v')) v.remove_prefix(1);
      auto signed_for = SemVer::parse(v);
      auto offered = SemVer::parse(expected);
      // Text that does not parse on either side counts as a mismatch.
      if (!signed_for || !offered || !(*signed_for == *offered))
        return fail("the signature's trusted comment names version " + std::string(field.substr(8)) +
                    ", but the update is version " + std::string(expected));
      return {};
    }
    if (tab == std::string_view::npos) return {};
    comment.remove_prefix(tab + 1);
  }
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return fail("the update public key is not base64");
  auto lines = lines_of(as_text(*file));
  std::string_view key_line =
      lines.size() >= 2 && lines[0].starts_with("untrusted comment:") ? lines[1] : std::string_view();
  // A wrong file layout leaves the key line empty, which decodes to zero bytes and so fails the
  // size test. The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("the update public key is not a minisign public key");
  MinisignPublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

Status verify_minisign(std::string_view public_key_base64, std::string_view signature_base64, std::string_view data,
                       std::string_view expected_version) {
  // A negative value is the failure; libsodium returns 1 when it was already started, so repeated
  // calls are fine.
  if (sodium_init() < 0) return fail("the signature could not be checked: libsodium did not start");
  auto key = parse_minisign_public_key(public_key_base64);
  if (!key) return fail(key.error());

  auto file = base64_decode(signature_base64);
  if (!file) return fail("the signature text is not base64");
  auto lines = lines_of(as_text(*file));
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return fail("the signature text is not a minisign signature file");
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. These sizes
  // make the fixed offsets below valid.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return fail("the signature text is not a minisign signature file");

  bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return fail("the signature uses an algorithm other than Ed25519");
  // Compared before any cryptography, so that a different key gets its own message instead of a
  // general failure.
  if (!std::equal(key->key_id.begin(), key->key_id.end(), sig->begin() + 2)) return fail(std::string(kOtherKeyText));

  const unsigned char* signature = sig->data() + 10;
  bool ok;
  if (prehashed) {
    // The digest length is part of what BLAKE2b computes, so it must stay at the full 64 bytes for
    // the signature to match.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    ok = verify_detached(signature, digest, sizeof digest, key->key.data());
  } else {
    ok = verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(), key->key.data());
  }
  if (!ok) return fail(std::string(kBadSignatureText));

  // The global signature covers the signature and the trusted comment.
  std::string_view comment = lines[2].substr(kTrusted.size());
  // The signed message is the 64 signature bytes followed by the comment without its "trusted
  // comment: " prefix, so a comment can't be moved to another signature.
  std::vector<unsigned char> signed_comment(signature, signature + 64);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (!verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key->key.data()))
    return fail(std::string(kBadSignatureText));

  return check_version_field(comment, expected_version);
}

}  // namespace kv::updates
