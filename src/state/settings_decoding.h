#pragma once
// Turning JSON into a Settings record, by one set of rules for the settings
// file and for a page's settings argument: an object (keys in any order,
// unknown keys skipped, missing keys defaulted) or an array of up to 14 values
// in field order; texts take only strings, flags only true/false, jpeg_quality
// only an integer 0..255. The record is not normalized here.
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/result.h"
#include "state/settings.h"

namespace kv::state {

// Strict reading of a whole text: white space (space, tab, line feed, carriage
// return) may surround exactly one value; a byte-order mark, a key given twice
// or anything after the value makes it invalid. Fields without a value keep
// those of `defaults`.
Result<Settings> decode_settings_text(std::string_view text, Settings defaults);

// The same rules for an already-parsed value. Errors read like
// "invalid type: string \"x\", expected struct Settings".
Result<Settings> settings_from_json(const nlohmann::json& value, Settings defaults);

}  // namespace kv::state
