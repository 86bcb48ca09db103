/*
 * Decodes settings from JSON text or from an already parsed value, laying what it finds over a
 * record of defaults, so an absent field keeps its default. Text is streamed through a SAX reader,
 * which can notice repeated keys; a parsed value is walked directly. Both paths turn a field's
 * value into a FoundValue and pass it to assign(), which holds the type rules and their messages.
 * The input may be an object keyed by field name or an array in field order, which may be shorter
 * than the record. The first error ends the decoding and no record is returned.
 */
#include "state/settings_decoding.h"

#include <bitset>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace kv::state {

namespace {

// One JSON value as a field sees it; containers only by their kind.
struct FoundValue {
  // Whole numbers are split by sign so that assign() can tell a number out of range from a value
  // of the wrong type.
  enum class Kind { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t number = 0;
  std::string text;  // a string's content, or a number as written

  static FoundValue of(Kind kind, std::string text = {}) {
    FoundValue v;
    v.kind = kind;
    v.text = std::move(text);
    return v;
  }
  static FoundValue of_bool(bool b) {
    FoundValue v = of(Kind::Boolean);
    v.boolean = b;
    return v;
  }
  static FoundValue of_unsigned(std::uint64_t n) {
    // The number serves the range check, the text the error message.
    FoundValue v = of(Kind::Unsigned, std::to_string(n));
    v.number = n;
    return v;
  }
};

// Words a value for the error texts: the number 300 reads as integer `300`, while containers are
// named without their contents.
std::string describe(const FoundValue& v) {
  using K = FoundValue::Kind;
  switch (v.kind) {
    case K::Null:
      return "null";
    case K::Boolean:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case K::Unsigned:
    case K::Negative:
      return "integer `" + v.text + "`";
    case K::Float:
      return "floating point `" + v.text + "`";
    case K::String:
      return "string \"" + v.text + "\"";
    case K::Array:
      return "sequence";
    case K::Object:
      return "map";
  }
  return "value";
}

std::unexpected<std::string> invalid_type(const FoundValue& v, std::string_view expected) {
  return fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

std::unexpected<std::string> too_many_elements() {
  return fail("invalid length, expected struct Settings with at most 14 elements");
}

// Nothing is converted: 1 is not a boolean, "90" is not a number, and null is an error, not a
// request for the default. The field is left untouched on failure.
Status assign(Settings& s, const SettingsField& field, FoundValue&& v) {
  using K = FoundValue::Kind;
  if (auto* text = std::get_if<std::string Settings::*>(&field.member)) {
    if (v.kind != K::String) return invalid_type(v, "a string");
    s.*(*text) = std::move(v.text);
  } else if (auto* flag = std::get_if<bool Settings::*>(&field.member)) {
    if (v.kind != K::Boolean) return invalid_type(v, "a boolean");
    s.*(*flag) = v.boolean;
  } else {
    auto quality = std::get<std::uint8_t Settings::*>(field.member);
    // The range is tested before the type so the message fits: 300 and -1 are invalid values,
    // while 90.0 is a float and so an invalid type, whole or not.
    if (v.kind == K::Negative || (v.kind == K::Unsigned && v.number > 255))
      return fail("invalid value: " + describe(v) + ", expected u8");
    if (v.kind != K::Unsigned) return invalid_type(v, "u8");
    s.*quality = static_cast<std::uint8_t>(v.number);
  }
  return {};
}

// The result points into kSettingsFields, so its distance from the table's start is the field's
// index; key() relies on that.
const SettingsField* field_named(std::string_view name) {
  for (const auto& f : kSettingsFields)
    if (f.name == name) return &f;
  return nullptr;
}

// SAX handler for nlohmann's parser. Only the top container's direct members
// or elements are decoded; the values of unknown keys are walked and dropped.
class StrictSettingsReader {
 public:
  // Fields are written as their values arrive, so after a failure the record may be half filled
  // and must be dropped.
  explicit StrictSettingsReader(Settings& out) : out_(out) {}

  const std::string& error() const { return error_; }

  bool null() { return scalar({}); }
  bool boolean(bool b) { return scalar(FoundValue::of_bool(b)); }
  bool number_integer(std::int64_t n) {
    // Numbers written with a minus sign come here; -0 is the integer 0, as
    // an already-parsed argument sees it too.
    if (n == 0) return scalar(FoundValue::of_unsigned(0));
    return scalar(FoundValue::of(FoundValue::Kind::Negative, std::to_string(n)));
  }
  bool number_unsigned(std::uint64_t n) { return scalar(FoundValue::of_unsigned(n)); }
  bool number_float(double, const std::string& written) {
    // Keeps the number as the text spells it, so 90.50 is reported as 90.50.
    return scalar(FoundValue::of(FoundValue::Kind::Float, written));
  }
  bool string(std::string& s) { return scalar(FoundValue::of(FoundValue::Kind::String, std::move(s))); }
  bool binary(nlohmann::json::binary_t&) { return failed("unexpected binary value"); }

  bool start_object(std::size_t) { return open(FoundValue::Kind::Object); }
  bool start_array(std::size_t) { return open(FoundValue::Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    // Keys inside a dropped value are not looked at, so repeats there are allowed.
    if (skipping_ > 0) return true;
    const SettingsField* f = field_named(k);
    // Known fields are tracked by their bit and other keys by name, so a repeated key is refused
    // even when its value would be ignored.
    bool repeated =
        f ? seen_.test(static_cast<std::size_t>(f - kSettingsFields.data())) : !unknown_keys_.insert(k).second;
    if (repeated) return failed("duplicate field `" + k + "`");
    if (f) seen_.set(static_cast<std::size_t>(f - kSettingsFields.data()));
    // Kept for the value that follows; null makes target() report that value as one to drop.
    member_ = f;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return failed(e.what()); }

 private:
  bool failed(std::string text) {
    // Only the first error is kept; returning false tells the parser to stop.
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // The field a value at the top level of the container fills; nullptr for
  // the value of an unknown key.
  std::optional<const SettingsField*> target() {
    if (top_ == FoundValue::Kind::Object) return member_;
    // No result at all means the array has too many elements, which differs from a null field,
    // whose value is simply dropped.
    if (next_element_ >= kSettingsFieldCount) return std::nullopt;
    return &kSettingsFields[next_element_++];
  }

  bool scalar(FoundValue v) {
    if (skipping_ > 0) return true;
    // A bare value in place of the container ends here: the text 42 gives "invalid type: integer
    // `42`, expected struct Settings".
    if (depth_ == 0) return failed(invalid_type(v, "struct Settings").error());
    // In an array target() moves on to the next field, so it must be called exactly once for each
    // element.
    auto f = target();
    if (!f) return failed(too_many_elements().error());
    if (!*f) return true;
    auto assigned = assign(out_, **f, std::move(v));
    return assigned ? true : failed(assigned.error());
  }

  bool open(FoundValue::Kind kind) {
    if (skipping_ > 0) {
      // Counts nesting so that the matching end is found: for an unknown key holding [[1],2] the
      // count goes 1, 2, 1, 0, and decoding resumes with the next key.
      ++skipping_;
      return true;
    }
    if (depth_ == 0) {
      top_ = kind;
      depth_ = 1;
      return true;
    }
    auto f = target();
    if (!f) return failed(too_many_elements().error());
    // No field takes a container, so assign() is certain to fail here and error() may be read
    // unchecked. A field type that accepted one would break this line.
    if (*f) return failed(assign(out_, **f, FoundValue::of(kind)).error());
    skipping_ = 1;
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    depth_ = 0;
    return true;
  }

  Settings& out_;
  std::string error_;
  int depth_ = 0;     // 1 inside the top container
  int skipping_ = 0;  // open containers inside a dropped value
  FoundValue::Kind top_ = FoundValue::Kind::Null;
  const SettingsField* member_ = nullptr;
  std::size_t next_element_ = 0;
  std::bitset<kSettingsFieldCount> seen_;
  std::set<std::string> unknown_keys_;
};

FoundValue found_of(const nlohmann::json& v) {
  using K = FoundValue::Kind;
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return FoundValue::of_bool(v.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return FoundValue::of_unsigned(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      // A non-negative value stored as signed is still a valid quality.
      auto n = v.get<std::int64_t>();
      if (n >= 0) return FoundValue::of_unsigned(static_cast<std::uint64_t>(n));
      return FoundValue::of(K::Negative, std::to_string(n));
    }
    case nlohmann::json::value_t::number_float:
      return FoundValue::of(K::Float, v.dump());
    case nlohmann::json::value_t::string:
      return FoundValue::of(K::String, v.get<std::string>());
    case nlohmann::json::value_t::array:
      return FoundValue::of(K::Array);
    case nlohmann::json::value_t::object:
      return FoundValue::of(K::Object);
    default:
      // The remaining kinds, null among them, are treated as null, which assign() refuses for
      // every field.
      return {};
  }
}

}  // namespace

Result<Settings> decode_settings_text(std::string_view text, Settings defaults) {
  // nlohmann's reader skips a byte-order mark; the file form does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark is not allowed");
  // nlohmann's reader takes a NUL for the end of the text and would ignore what follows.
  if (text.find('\0') != std::string_view::npos) return fail("a NUL character is not allowed");
  // The reader fills the by-value parameter in place, so the caller's own defaults are not
  // changed.
  StrictSettingsReader reader(defaults);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(reader.error().empty() ? "invalid settings" : reader.error());
  return defaults;
}

Result<Settings> settings_from_json(const nlohmann::json& value, Settings defaults) {
  // A parsed object holds each key once, so repeats cannot be detected here as they are in text.
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      const SettingsField* f = field_named(key);
      // Unknown keys are skipped whatever they hold, as the text reader does.
      if (!f) continue;
      if (auto assigned = assign(defaults, *f, found_of(member)); !assigned) return fail(assigned.error());
    }
    return defaults;
  }
  if (value.is_array()) {
    // Checked before any element, so an overlong array gets the length message even if an early
    // element has the wrong type; the text reader would report that element first.
    if (value.size() > kSettingsFieldCount) return too_many_elements();
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto assigned = assign(defaults, kSettingsFields[i], found_of(value[i])); !assigned)
        return fail(assigned.error());
    return defaults;
  }
  return invalid_type(found_of(value), "struct Settings");
}

}  // namespace kv::state
