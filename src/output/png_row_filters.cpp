#include "output/png_row_filters.h"

#include <atomic>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
// The build targets plain x86-64; the AVX2 code is compiled per function and picked at run time.
#include <immintrin.h>
#define KV_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline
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

#if defined(KV_AVX2)

// Rows shorter than the first pixel and one 32-byte block take the SSE2 code.
constexpr std::size_t avx2_min_size = pixel_bytes + 32;

KV_AVX2 __m256i load32(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

KV_AVX2 __m256i absdiff_epu8(__m256i x, __m256i y) {
  return _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
}

// x <= y on unsigned bytes, as a byte mask.
KV_AVX2 __m256i less_equal_epu8(__m256i x, __m256i y) {
  return _mm256_cmpeq_epi8(_mm256_min_epu8(x, y), x);
}

// Paeth on bytes, without widening to 16 bits: pa = |b - c| and pb = |a - c| fit a byte, and
// pc = |(b - c) + (a - c)| is |pa - pb| when the two differences have opposite signs, else pa + pb,
// which may saturate at 255 and still compares the same against pa and pb.
KV_AVX2 __m256i paeth_avx2(__m256i a, __m256i b, __m256i c) {
  __m256i zero = _mm256_setzero_si256();
  __m256i c_over_b = _mm256_subs_epu8(c, b), c_over_a = _mm256_subs_epu8(c, a);
  __m256i pa = _mm256_or_si256(_mm256_subs_epu8(b, c), c_over_b);
  __m256i pb = _mm256_or_si256(_mm256_subs_epu8(a, c), c_over_a);
  __m256i opposite = _mm256_xor_si256(_mm256_cmpeq_epi8(c_over_b, zero), _mm256_cmpeq_epi8(c_over_a, zero));
  __m256i pc = _mm256_blendv_epi8(_mm256_adds_epu8(pa, pb), absdiff_epu8(pa, pb), opposite);
  __m256i use_a = _mm256_and_si256(less_equal_epu8(pa, pb), less_equal_epu8(pa, pc));
  return _mm256_blendv_epi8(_mm256_blendv_epi8(c, b, less_equal_epu8(pb, pc)), a, use_a);
}

KV_AVX2 __m256i average_avx2(__m256i a, __m256i b) {
  return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}

// Sums of |signed byte| over the bytes of `counted`, as four 64-bit lanes; abs of -128 reads as 128 unsigned.
KV_AVX2 __m256i magnitude_sums_avx2(__m256i residual, __m256i counted) {
  return _mm256_sad_epu8(_mm256_and_si256(_mm256_abs_epi8(residual), counted), _mm256_setzero_si256());
}

// A mask of the last 32 - `skipped` bytes of a block.
KV_AVX2 __m256i last_bytes(std::size_t skipped) {
  alignas(64) static constexpr std::uint8_t halves[64] = {
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return load32(halves + 32 - skipped);
}

struct Avx2Sums {
  __m256i f[5] = {};
};

// One 32-byte block at `i`, counting only the bytes of `counted`; paeth residuals to `paeth_out` when given.
KV_AVX2 void avx2_cost_block(const std::uint8_t* row, const std::uint8_t* above, std::size_t i, __m256i counted,
                             Avx2Sums& sums, std::uint8_t* paeth_out) {
  __m256i x = load32(row + i), a = load32(row + i - pixel_bytes), b = load32(above + i),
          c = load32(above + i - pixel_bytes);
  __m256i paeth = _mm256_sub_epi8(x, paeth_avx2(a, b, c));
  if (paeth_out) _mm256_storeu_si256(reinterpret_cast<__m256i*>(paeth_out + i), paeth);
  sums.f[0] = _mm256_add_epi64(sums.f[0], magnitude_sums_avx2(x, counted));
  sums.f[1] = _mm256_add_epi64(sums.f[1], magnitude_sums_avx2(_mm256_sub_epi8(x, a), counted));
  sums.f[2] = _mm256_add_epi64(sums.f[2], magnitude_sums_avx2(_mm256_sub_epi8(x, b), counted));
  sums.f[3] = _mm256_add_epi64(sums.f[3], magnitude_sums_avx2(_mm256_sub_epi8(x, average_avx2(a, b)), counted));
  sums.f[4] = _mm256_add_epi64(sums.f[4], magnitude_sums_avx2(paeth, counted));
}

// All five costs in one pass over a row of at least avx2_min_size bytes, and with `paeth_out` the paeth
// residuals too: paeth is the dearest filter to compute and the one most often chosen for desktop frames.
// The last block overlaps the one before it and counts only the bytes that one did not.
[[gnu::target("avx2")]] std::array<std::uint64_t, 5> avx2_costs(const std::uint8_t* row, const std::uint8_t* above,
                                                                std::size_t size, std::uint8_t* paeth_out) {
  std::array<std::uint64_t, 5> costs{};
  scalar_costs(row, above, 0, pixel_bytes, costs);
  if (paeth_out) scalar_apply(PngFilter::paeth, row, above, 0, pixel_bytes, paeth_out);
  Avx2Sums sums;
  __m256i all = _mm256_set1_epi8(-1);
  std::size_t i = pixel_bytes;
  for (; i + 32 <= size; i += 32) avx2_cost_block(row, above, i, all, sums, paeth_out);
  if (i < size) avx2_cost_block(row, above, size - 32, last_bytes(i - (size - 32)), sums, paeth_out);
  for (int f = 0; f < 5; ++f) {
    __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums.f[f]), _mm256_extracti128_si256(sums.f[f], 1));
    costs[f] += static_cast<std::uint64_t>(_mm_cvtsi128_si64(half)) +
                static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
  }
  return costs;
}

// The residuals of `filter` for a row of at least avx2_min_size bytes; the last block overlaps the one
// before it and writes the same bytes again.
[[gnu::target("avx2")]] void avx2_apply(PngFilter filter, const std::uint8_t* row, const std::uint8_t* above,
                                        std::size_t size, std::uint8_t* out) {
  scalar_apply(filter, row, above, 0, pixel_bytes, out);
  for (std::size_t i = pixel_bytes;; i += 32) {
    if (i + 32 > size) i = size - 32;
    __m256i x = load32(row + i), a = load32(row + i - pixel_bytes), b = load32(above + i),
            c = load32(above + i - pixel_bytes);
    __m256i prediction;
    switch (filter) {
      case PngFilter::none:
        prediction = _mm256_setzero_si256();
        break;
      case PngFilter::sub:
        prediction = a;
        break;
      case PngFilter::up:
        prediction = b;
        break;
      case PngFilter::average:
        prediction = average_avx2(a, b);
        break;
      default:
        prediction = paeth_avx2(a, b, c);
        break;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_sub_epi8(x, prediction));
    if (i + 32 == size) break;
  }
}

#endif

PngFilterCode fastest_code() {
#if defined(KV_AVX2)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return PngFilterCode::avx2;
#endif
#if defined(__SSE2__)
  return PngFilterCode::sse2;
#else
  return PngFilterCode::scalar;
#endif
}

std::atomic<PngFilterCode>& chosen_code() {
  static std::atomic<PngFilterCode> code{fastest_code()};
  return code;
}

bool use_avx2(std::size_t size) {
#if defined(KV_AVX2)
  return size >= avx2_min_size && chosen_code().load(std::memory_order_relaxed) == PngFilterCode::avx2;
#else
  (void)size;
  return false;
#endif
}

#if defined(__SSE2__)
// False only when a test picks the scalar form.
bool use_sse2() {
  return chosen_code().load(std::memory_order_relaxed) != PngFilterCode::scalar;
}
#endif

}  // namespace

std::array<std::uint64_t, 5> png_filter_costs(const std::uint8_t* row, const std::uint8_t* above, std::size_t size) {
#if defined(KV_AVX2)
  if (use_avx2(size)) return avx2_costs(row, above, size, nullptr);
#endif
  std::array<std::uint64_t, 5> costs{};
  std::size_t first = size < pixel_bytes ? size : pixel_bytes;
  scalar_costs(row, above, 0, first, costs);
  std::size_t i = first;
#if defined(__SSE2__)
  const bool sse2 = use_sse2();
  __m128i none = _mm_setzero_si128(), sub = none, up = none, average = none, paeth = none;
  for (; sse2 && i + 16 <= size; i += 16) {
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
#if defined(KV_AVX2)
  if (use_avx2(size)) return avx2_apply(filter, row, above, size, out);
#endif
  std::size_t first = size < pixel_bytes ? size : pixel_bytes;
  scalar_apply(filter, row, above, 0, first, out);
  std::size_t i = first;
#if defined(__SSE2__)
  const bool sse2 = use_sse2();
  for (; sse2 && i + 16 <= size; i += 16) {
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
  // The AVX2 pass leaves the paeth residuals in place, so only another winner needs a second pass.
  bool paeth_written = use_avx2(size);
#if defined(KV_AVX2)
  auto costs = paeth_written ? avx2_costs(row, above, size, out + 1) : png_filter_costs(row, above, size);
#else
  auto costs = png_filter_costs(row, above, size);
#endif
  int best = 0;
  for (int f = 1; f < 5; ++f)
    if (costs[f] < costs[best]) best = f;
  out[0] = static_cast<std::uint8_t>(best);
  if (best != static_cast<int>(PngFilter::paeth) || !paeth_written)
    apply_png_filter(static_cast<PngFilter>(best), row, above, size, out + 1);
}

PngFilterCode png_filter_code() {
  return chosen_code().load(std::memory_order_relaxed);
}

bool use_png_filter_code(PngFilterCode code) {
  if (code > fastest_code()) return false;
  chosen_code().store(code, std::memory_order_relaxed);
  return true;
}

}  // namespace kv::output
