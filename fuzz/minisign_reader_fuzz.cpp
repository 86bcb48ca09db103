// The minisign readers on any text, against a fixed key pair whose secret
// half is gone: they never crash, and a check passes only when the file holds
// the lines of a real signature (or of the real key) unchanged.
//   first byte % 3 == 0: the rest is a signature file, checked with the key
//                  == 1: the rest is a public-key file, for a real signature
//                  == 2: the rest is the signature's base64 text itself
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updates/minisign.h"

namespace {

constexpr std::string_view kKeyLine = "RWRbUb3AwWDzRkh/bPy96ocXWoMgRVu1g74ImSEuRaj5qCobgWJTN0ae";
constexpr std::string_view kKeyFile =
    "untrusted comment: minisign public key 46F360C1C0BD515B\n"
    "RWRbUb3AwWDzRkh/bPy96ocXWoMgRVu1g74ImSEuRaj5qCobgWJTN0ae\n";
constexpr std::string_view kSignatureFile =
    "untrusted comment: signature from minisign secret key\n"
    "RURbUb3AwWDzRn2As1ZfiqEFiIJyJQGrBpveyW2zYrJSflup0f/hqrEbM01gznmbDEofvPLD5dHOA7L7+7fD4PTculyskr7oQw8=\n"
    "trusted comment: timestamp:1700000000\tfile:package.tar.gz\tversion:1.2.0\n"
    "nMe1URUeeP/Edtq38WlsRtFiw8hYwhbjSgomrUtEEAR7XBV/ePcsvfQwYktLG7K2Bc+8JfyYm5V3Sz9uKHzODQ==\n";
// The lines of the real signatures: prehashed, then legacy.
constexpr std::string_view kSignedLines[][3] = {
    {"RURbUb3AwWDzRn2As1ZfiqEFiIJyJQGrBpveyW2zYrJSflup0f/hqrEbM01gznmbDEofvPLD5dHOA7L7+7fD4PTculyskr7oQw8=",
     "trusted comment: timestamp:1700000000\tfile:package.tar.gz\tversion:1.2.0",
     "nMe1URUeeP/Edtq38WlsRtFiw8hYwhbjSgomrUtEEAR7XBV/ePcsvfQwYktLG7K2Bc+8JfyYm5V3Sz9uKHzODQ=="},
    {"RWRbUb3AwWDzRoDZUXMvqVskO7/fN5aL5lnLymYi2r8N4ykQXZB7TSXuOpzKuNP1AxKMssxUJL/CB8YpIOvRzuSDDmbUFUvCYg4=",
     "trusted comment: timestamp:1700000000\tversion:v1.2.0",
     "oCWMAYu+GUhBj12KSrjBehmH/teB7tDlzTYKmk7wtFDvEfLtOpYH6zMNzZD5q7m8aaCeT/VzmPXyngmp+fkdAw=="},
};
constexpr std::string_view kPackage = "korvendal fuzz package";

std::string base64(std::string_view data) {
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// Whether `line` stands in `text` as a whole line (ended by LF or CRLF, or last).
bool has_line(std::string_view text, std::string_view line) {
  for (std::size_t at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
    const bool starts = at == 0 || text[at - 1] == '\n';
    const std::string_view rest = text.substr(at + line.size());
    if (starts && (rest.empty() || rest.starts_with('\n') || rest.starts_with("\r\n") || rest == "\r")) return true;
  }
  return false;
}

bool holds_a_real_signature(std::string_view file) {
  for (const auto& lines : kSignedLines)
    if (has_line(file, lines[0]) && has_line(file, lines[1]) && has_line(file, lines[2])) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::updates;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string key = base64(kKeyFile);
  switch (data[0] % 3) {
    case 0:
      if (verify_minisign(key, base64(text), kPackage, "1.2.0") && !holds_a_real_signature(text)) std::abort();
      break;
    case 1:
      if (verify_minisign(base64(text), base64(kSignatureFile), kPackage, "1.2.0") && !has_line(text, kKeyLine))
        std::abort();
      break;
    default:
      // The text as the manifest carries it: accepted only as the base64 of a real signature file.
      if (verify_minisign(key, text, kPackage, "1.2.0")) {
        auto file = std::string(text.size(), '\0');
        std::size_t length = 0;
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), text.data(), text.size(),
                              nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
          std::abort();
        file.resize(length);
        if (!holds_a_real_signature(file)) std::abort();
      }
      break;
  }
  return 0;
}
