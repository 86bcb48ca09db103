#include "output/png_row_filters.h"

#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv::output {
namespace {

constexpr std::size_t pixel_bytes = 4;

inline std::uint8_t paeth_predictor(int a, int b, int c) {
  int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

inline std::uint8_t predict(PngFilter filter, int a, int b, int c) {
  switch (filter) {
    case PngFilter::none:
      return 0;
    case PngFilter::sub:
      return static_cast<std::uint8_t>(a);
    case PngFilter::up:
      return static_cast<std::uint8_t>(b);
    case PngFilter::average:
      return static_cast<std::uint8_t>((a + b) >> 1);
    case PngFilter::paeth:
      return paeth_predictor(a, b, c);
  }
  return 0;
}

inline unsigned signed_magnitude(std::uint8_t residual) {
  return residual < 128 ? residual : 256u - residual;
}

// The scalar form, used for the first pixel, the tail of a row and machines without SSE2.
void scalar_costs(const std::uint8_t* row, const std::uint8_t* above, std::size_t begin, std::size_t end,
                  std::array<std::uint64_t, 5>& costs) {
  for (std::size_t i = begin; i < end; ++i) {
    int a = i >= pixel_bytes ? row[i - pixel_bytes] : 0;
    int b = above[i];
    int c = i >= pixel_bytes ? above[i - pixel_bytes] : 0;
    for (int f = 0; f < 5; ++f)
      costs[f] += signed_magnitude(static_cast<std::uint8_t>(row[i] - predict(static_cast<PngFilter>(f), a, b, c)));
  }
}

void scalar_apply(PngFilter filter, const std::uint8_t* row, const std::uint8_t* above, std::size_t begin,
                  std::size_t end, std::uint8_t* out) {
  for (std::size_t i = begin; i < end; ++i) {
    int a = i >= pixel_bytes ? row[i - pixel_bytes] : 0;
    int b = above[i];
    int c = i >= pixel_bytes ? above[i - pixel_bytes] : 0;
    out[i] = static_cast<std::uint8_t>(row[i] - predict(filter, a, b, c));
  }
}

#if defined(__SSE2__)

inline __m128i abs_epi16(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

inline __m128i select(__m128i mask, __m128i if_set, __m128i if_clear) {
  return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, if_clear));
}

// Paeth on eight 16-bit lanes: a when pa <= pb and pa <= pc, else b when pb <= pc, else c.
inline __m128i paeth_epi16(__m128i a, __m128i b, __m128i c) {
  __m128i b_c = _mm_sub_epi16(b, c), a_c = _mm_sub_epi16(a, c);
  __m128i pa = abs_epi16(b_c), pb = abs_epi16(a_c), pc = abs_epi16(_mm_add_epi16(b_c, a_c));
  __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  __m128i b_or_c = select(_mm_cmpgt_epi16(pb, pc), c, b);
  return select(not_a, b_or_c, a);
}

inline __m128i paeth_epi8(__m128i a, __m128i b, __m128i c) {
  __m128i zero = _mm_setzero_si128();
  __m128i low = paeth_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
  __m128i high = paeth_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
  return _mm_packus_epi16(low, high);
}

// floor((a + b) / 2): the rounding-up average minus the lost low bit.
inline __m128i average_epi8(__m128i a, __m128i b) {
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// Sums of |signed byte| over 16 bytes, as two 64-bit lanes.
inline __m128i magnitude_sums(__m128i residual) {
  __m128i zero = _mm_setzero_si128();
  return _mm_sad_epu8(_mm_min_epu8(residual, _mm_sub_epi8(zero, residual)), zero);
}

inline __m128i load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline std::uint64_t lanes_total(__m128i sums) {
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

#endif

}  // namespace

std::array<std::uint64_t, 5> png_filter_costs(const std::uint8_t* row, const std::uint8_t* above, std::size_t size) {
  std::array<std::uint64_t, 5> costs{};
  std::size_t first = size < pixel_bytes ? size : pixel_bytes;
  scalar_costs(row, above, 0, first, costs);
  std::size_t i = first;
#if defined(__SSE2__)
  __m128i none = _mm_setzero_si128(), sub = none, up = none, average = none, paeth = none;
  for (; i + 16 <= size; i += 16) {
    __m128i x = load(row + i), a = load(row + i - pixel_bytes), b = load(above + i), c = load(above + i - pixel_bytes);
    none = _mm_add_epi64(none, magnitude_sums(x));
    sub = _mm_add_epi64(sub, magnitude_sums(_mm_sub_epi8(x, a)));
    up = _mm_add_epi64(up, magnitude_sums(_mm_sub_epi8(x, b)));
    average = _mm_add_epi64(average, magnitude_sums(_mm_sub_epi8(x, average_epi8(a, b))));
    paeth = _mm_add_epi64(paeth, magnitude_sums(_mm_sub_epi8(x, paeth_epi8(a, b, c))));
  }
  costs[0] += lanes_total(none);
  costs[1] += lanes_total(sub);
  costs[2] += lanes_total(up);
  costs[3] += lanes_total(average);
  costs[4] += lanes_total(paeth);
#endif
  scalar_costs(row, above, i, size, costs);
  return costs;
}

void apply_png_filter(PngFilter filter, const std::uint8_t* row, const std::uint8_t* above, std::size_t size,
                      std::uint8_t* out) {
  std::size_t first = size < pixel_bytes ? size : pixel_bytes;
  scalar_apply(filter, row, above, 0, first, out);
  std::size_t i = first;
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) {
    __m128i x = load(row + i), a = load(row + i - pixel_bytes), b = load(above + i), c = load(above + i - pixel_bytes);
    __m128i prediction;
    switch (filter) {
      case PngFilter::none:
        prediction = _mm_setzero_si128();
        break;
      case PngFilter::sub:
        prediction = a;
        break;
      case PngFilter::up:
        prediction = b;
        break;
      case PngFilter::average:
        prediction = average_epi8(a, b);
        break;
      default:
        prediction = paeth_epi8(a, b, c);
        break;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(x, prediction));
  }
#endif
  scalar_apply(filter, row, above, i, size, out);
}

void filter_png_row(const std::uint8_t* row, const std::uint8_t* above, std::size_t size, std::uint8_t* out) {
  auto costs = png_filter_costs(row, above, size);
  int best = 0;
  for (int f = 1; f < 5; ++f)
    if (costs[f] < costs[best]) best = f;
  out[0] = static_cast<std::uint8_t>(best);
  apply_png_filter(static_cast<PngFilter>(best), row, above, size, out + 1);
}

}  // namespace kv::output
