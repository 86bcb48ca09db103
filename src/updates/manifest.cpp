/*
 * Turns the update server's answer into one of three outcomes: an update record, nothing newer, or
 * a failure with a message. The status is judged first, then the JSON, then the fields, and the
 * comparison with the running version comes last. Fields are read by small helpers that return a
 * Result, so the first bad field ends the reading with its own message. The timestamp and
 * white-space checks are written out by hand and work on plain bytes, without locale or time zone.
 */
#include "updates/manifest.h"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace kv::updates {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Reads `n` decimal digits at `pos`.
std::optional<unsigned> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Success also proves that the text reaches pos + n, and parse_pub_date relies on this when it
  // indexes the separators between its numbers.
  if (pos + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + unsigned(s[i] - '0');
  }
  return v;
}

// The month must already be 1 to 12, since it indexes the table. Year 2000 is a leap year by the
// 400 rule, while 1900 is not, because it divides by 100 only.
unsigned days_in_month(int year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

std::string invalid(std::string_view what) {
  return "the update manifest is not valid JSON for a release: " + std::string(what);
}

// A missing key and a wrong type give different messages; a JSON null counts as a wrong type here,
// unlike in optional_text_field.
Result<std::string> text_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(invalid(std::string("missing `") + key + "`"));
  if (!it->is_string()) return fail(invalid(std::string("`") + key + "` is not a string"));
  return it->get<std::string>();
}

// An optional key: missing or null means absent.
Result<std::optional<std::string>> optional_text_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(invalid(std::string("`") + key + "` is not a string"));
  // Two layers come back: the Result tells whether the field was acceptable, the optional inside
  // it whether it was there.
  return std::optional(it->get<std::string>());
}

}  // namespace

std::string PubDate::text() const {
  // Month and day are padded to two digits, so 2024, 3, 5 becomes 2024-03-05.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d-%02u-%02u", year, month, day);
  return buf;
}

Result<PubDate> parse_pub_date(std::string_view s) {
  auto bad = [&] { return fail(invalid("`pub_date` is not an RFC 3339 timestamp: " + std::string(s))); };
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // This has to come before the separator checks: once the seconds at 17 and 18 were read, the
  // text has at least 19 characters and s[4] to s[16] exist.
  if (!year || !month || !day || !hour || !minute || !second) return bad();
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return bad();
  // The month is tested before days_in_month is called, so the table is never indexed out of
  // range. Second 60 is let through for leap seconds.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(int(*year), *month) || *hour > 23 || *minute > 59 ||
      *second > 60)
    return bad();
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // A point needs at least one digit after it; the fraction itself is checked but not kept.
    if (pos == start) return bad();
  }
  if (pos == s.size()) return bad();  // the offset is required
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return bad();
  } else {
    if (s[pos] != '+' && s[pos] != '-') return bad();
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    // In 2024-02-29T12:00:00+02:00 the sign is at 19, the hours at 20, the colon at 22 and the
    // minutes at 23, so the text must end at 25. The offset is checked and then dropped, and the
    // day stays 29.
    if (!oh || !om || s[pos + 3] != ':' || pos + 6 != s.size() || *oh > 23 || *om > 59) return bad();
  }
  return PubDate{int(*year), *month, *day};
}

bool has_visible_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c = b;
    // The lead byte gives the sequence length; a byte that can't lead a longer sequence is taken
    // alone, so the loop always moves forward.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (n > 1) {
      if (i + n > s.size()) return true;  // a broken sequence is not white space
      // The mask keeps the lead byte's payload bits, and each later byte adds six. For E2 80 83
      // the value goes from 2 to 0x80 to 0x2003, which is white space.
      c = b & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (!is_white_space(c)) return true;
    i += n;
  }
  return false;
}

std::optional<std::string> meaningful_notes(std::optional<std::string> notes) {
  if (!notes || !has_visible_text(*notes)) return std::nullopt;
  return notes;
}

Result<std::optional<UpdateRecord>> read_manifest_response(long status, std::string_view body, const SemVer& running,
                                                           const UpdateSource& source,
                                                           std::span<const std::string_view> keys) {
  // Answered before the body is looked at, because a 204 carries none and would otherwise fail as
  // bad JSON.
  if (status == 204) return std::nullopt;
  if (status < 200 || status > 299) return fail("the update server answered with status " + std::to_string(status));

  // nlohmann's reader takes a NUL for the end of the text and would ignore what
  // follows; no JSON text holds one, so the whole body is read or none of it.
  if (body.find('\0') != std::string_view::npos) return fail("the update manifest is not valid JSON");
  // With exceptions turned off, malformed text comes back as a discarded value instead of a throw.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) return fail("the update manifest is not valid JSON");
  if (!json.is_object()) return fail(invalid("not an object"));

  auto version_text = text_field(json, "version");
  if (!version_text) return fail(version_text.error());
  auto version = SemVer::parse(*version_text);
  if (!version) return fail(invalid("`version` " + *version_text + ": " + version.error()));

  UpdateRecord record;
  // The record gets the parsed version written out again, not the manifest's own spelling.
  record.version = version->to_string();
  record.source = source;
  auto notes = optional_text_field(json, "notes");
  if (!notes) return fail(notes.error());
  record.notes = std::move(*notes);
  auto date_text = optional_text_field(json, "pub_date");
  if (!date_text) return fail(date_text.error());
  // A missing or null date leaves the record's date unset, while a date that is present but
  // malformed fails the whole manifest.
  if (*date_text) {
    auto date = parse_pub_date(**date_text);
    if (!date) return fail(date.error());
    record.pub_date = *date;
  }

  // When `platforms` is present it decides alone: url and signature at the top level are then not
  // consulted, even if no key matches.
  if (auto platforms = json.find("platforms"); platforms != json.end()) {
    if (!platforms->is_object()) return fail(invalid("`platforms` is not an object"));
    const nlohmann::json* entry = nullptr;
    std::string_view found;
    // The order of the keys is the preference, so the first one present wins. If its entry turns
    // out malformed, reading fails rather than trying the next key.
    for (auto key : keys) {
      if (auto it = platforms->find(std::string(key)); it != platforms->end()) {
        entry = &*it;
        found = key;
        break;
      }
    }
    if (!entry) {
      std::string names;
      for (auto key : keys) names += (names.empty() ? "" : ", ") + std::string(key);
      return fail("the update manifest has no package for this platform (" + names + ")");
    }
    if (!entry->is_object()) return fail(invalid("platform `" + std::string(found) + "` is not an object"));
    auto url = text_field(*entry, "url");
    if (!url) return fail(url.error());
    auto signature = text_field(*entry, "signature");
    if (!signature) return fail(signature.error());
    record.url = std::move(*url);
    record.signature = std::move(*signature);
  } else {
    auto url = json.find("url");
    if (url == json.end()) return fail("the `url` field was not set on the updater response");
    if (!url->is_string()) return fail(invalid("`url` is not a string"));
    auto signature = json.find("signature");
    if (signature == json.end()) return fail("the `signature` field was not set on the updater response");
    if (!signature->is_string()) return fail(invalid("`signature` is not a string"));
    record.url = url->get<std::string>();
    record.signature = signature->get<std::string>();
  }

  // Compared only after every field was read, so a broken manifest is reported even when its
  // version is not newer. An equal version counts as nothing newer.
  if (!(*version > running)) return std::nullopt;
  return record;
}

}  // namespace kv::updates
