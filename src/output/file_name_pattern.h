#pragma once
// The user's file-name pattern turned into a file name without extension:
// date and time tokens, "{w}" and "{h}", unsafe characters made "_", white space
// and dots trimmed. Never fails and never returns an empty name.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::output {

// Tokens, in the order they are replaced: {yyyy} {yy} {MM} {dd} {HH} {mm} {ss}
// {ms} {date} {time} (local time, TZ honoured), then {w} and {h}.
std::string expand_file_name_pattern(std::string_view pattern, std::uint32_t width, std::uint32_t height);

// The same for a given clock reading, so that every token describes one instant.
std::string expand_file_name_pattern(std::string_view pattern, std::uint32_t width, std::uint32_t height,
                                     std::chrono::system_clock::time_point now);

// An expanded name cut to at most `max_bytes` bytes on a character boundary,
// without the white space and dots the cut leaves at its end; unchanged when
// it fits.
std::string shorten_file_name(std::string_view name, std::size_t max_bytes);

}  // namespace kv::output
