#pragma once
// What the signed-update service exchanges with the checks and the install:
// where updates come from, and the description of one newer release.
#include <cstdint>
#include <optional>
#include <string>

namespace kv::updates {

// Where the manifest lives and which key signs the packages.
struct UpdateSource {
  std::string endpoint;                // https only
  std::string public_key;              // base64 of a minisign public-key file
  std::optional<std::string> ca_file;  // extra trusted certificates (test servers)
};

// A publication time's calendar day, in the offset the manifest wrote.
struct PubDate {
  int year = 0;
  unsigned month = 0, day = 0;
  std::string text() const;  // "{year}-{month:02}-{day:02}"
};

struct UpdateRecord {
  std::string version;  // printed as a semantic version
  std::optional<std::string> notes;
  std::optional<PubDate> pub_date;
  std::string url;
  std::string signature;
  UpdateSource source;
};

}  // namespace kv::updates
