#pragma once
// PNG row filtering for 4-byte RGBA pixels: each row gets the one of the five
// filter types whose residuals, read as signed bytes, have the smallest sum of
// absolute values.
#include <array>
#include <cstddef>
#include <cstdint>

namespace kv::output {

enum class PngFilter : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

// The cost of each filter type for `row` (`size` bytes) below `above` (zeros for the first row).
std::array<std::uint64_t, 5> png_filter_costs(const std::uint8_t* row, const std::uint8_t* above, std::size_t size);

// Writes the residuals of `filter` for `row` into `out` (`size` bytes).
void apply_png_filter(PngFilter filter, const std::uint8_t* row, const std::uint8_t* above, std::size_t size,
                      std::uint8_t* out);

// Writes the filter type byte and the residuals of the cheapest filter into `out` (1 + size bytes).
void filter_png_row(const std::uint8_t* row, const std::uint8_t* above, std::size_t size, std::uint8_t* out);

// The code the functions above run: the fastest this machine has, unless a test picks a plainer one.
enum class PngFilterCode : std::uint8_t { scalar, sse2, avx2 };
PngFilterCode png_filter_code();
// Makes the functions above run `code`; false, and nothing changed, when this build or machine lacks it.
bool use_png_filter_code(PngFilterCode code);

}  // namespace kv::output
