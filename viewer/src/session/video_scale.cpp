// The fused conversion and bilinear scaling of a decoded picture: a vertical pass that blends two
// source rows of each plane into 16-bit samples (128 × the value), then a horizontal pass that
// blends two of those per output pixel (16384 × the value) and converts to RGB in f32 with the
// live video's coefficients (one fused multiply-add per chroma term), clamped and truncated.
// Three kernels, chosen at run time: portable, AVX2 (8 pixels per step) and AVX-512 (16). The
// vector kernels fetch both taps of a pixel with one 32-bit gather from the blended row and weigh
// them with one multiply-add of 16-bit pairs; every kernel gives the same bytes but for the rare
// pixel where the portable kernel's unfused rounding lands on the other side of a whole step.
#include "session/video_scale.h"

#include <algorithm>
#include <cmath>

#include "simd_intrinsics.h"

#include "session/video_coefficients.h"
#include "simd.h"

namespace session {

namespace {

// The conversion's coefficients; the luma scale over 16384 for the blended samples' fixed point
// (exact: a power of two).
constexpr float luma_scale = bt601::luma_scale / 16384.0f;
// Makes a luma of 16 come out as 0: blended it is 16 × 16384 = 262144, which the scale and this
// offset cancel.
constexpr float luma_offset = -16.0f * bt601::luma_scale;
// Brings a blended chroma sample back to 0..255 before 128 is taken off: 2097152 becomes 128, then
// 0.
constexpr float chroma_unit = 1.0f / 16384.0f;
using bt601::blue_from_u;
using bt601::green_from_u;
using bt601::green_from_v;
using bt601::red_from_v;

// Weights count in 1/128 so that a blended byte fits a signed 16-bit sample: 255 × 128 = 32640,
// where 1/256 steps would give 65280.
constexpr int weight_one = 128;

// The first sample's weight goes in the low half, where the first of two neighbouring samples
// lands when both are loaded as one word. Weight 32 gives 96 in the low half and 32 in the high
// one.
std::int32_t pair_of(int weight) { return (weight_one - weight) | (weight << 16); }
int second_weight(std::int32_t pair) { return pair >> 16; }

// What a horizontal pass reads and writes for one output row (4-byte aligned pixels).
struct Row {
    // The three rows must stay readable for row_padding samples past their end, since the vector
    // kernels load beyond the last sample they use.
    const std::int16_t* luma;
    const std::int16_t* u;
    const std::int16_t* v;
    const PictureScaler::Taps* taps;
    std::uint32_t* out;
    std::uint32_t width;
    PixelOrder order;
};

// ---- portable ----

// bt601::fused: a × b + c rounded once (exact for nearly all inputs here; see the file's top).
using bt601::clamp_to_byte;
using bt601::fused;

// The low byte comes first in memory, so Rgba puts red there and the other order blue: r 1, g 2, b
// 3 give 0xff030201 for Rgba. The values must already lie in 0..255, or they would spill into the
// next channel.
inline std::uint32_t pack(std::uint32_t r, std::uint32_t g, std::uint32_t b, PixelOrder order) {
    return order == PixelOrder::Rgba ? (r | g << 8 | b << 16 | 0xff000000u) : (b | g << 8 | r << 16 | 0xff000000u);
}

// Reads the sample after `first` even when its weight is 0, which at the row's end is the padding
// sample. The weights add up to 128, so the result is at most 32640 × 128 = 4177920, below 2^24
// and therefore exact as a float.
inline std::int32_t blend(const std::int16_t* samples, std::int32_t first, std::int32_t weights) {
    return samples[first] * (weights & 0xffff) + samples[first + 1] * second_weight(weights);
}

// The same as a × (128 − w) + b × w: 100 and 200 at weight 32 give 12800 + 3200 = 16000, which is
// 125 × 128. The result lies between 128 × a and 128 × b, so the cast loses nothing.
void vertical_portable(const std::uint8_t* a, const std::uint8_t* b, int weight, std::int16_t* out, std::uint32_t count) {
    for (std::uint32_t x = 0; x < count; ++x) {
        out[x] = static_cast<std::int16_t>((a[x] << 7) + (b[x] - a[x]) * weight);
    }
}

// `from` lets the AVX2 kernel hand over its leftover pixels. Taps and output are indexed by the
// pixel's place in the whole row, so no pointer has to be moved.
void horizontal_portable(const Row& row, std::uint32_t from) {
    const PictureScaler::Taps& taps = *row.taps;
    for (std::uint32_t x = from; x < row.width; ++x) {
        const float y = static_cast<float>(blend(row.luma, taps.first[x], taps.weights[x]));
        const float u = static_cast<float>(blend(row.u, taps.chroma_first[x], taps.chroma_weights[x])) * chroma_unit - 128.0f;
        const float v = static_cast<float>(blend(row.v, taps.chroma_first[x], taps.chroma_weights[x])) * chroma_unit - 128.0f;
        const float luma = fused(y, luma_scale, luma_offset);
        // Green adds its u term first and its v term second, as the vector kernels do; the other
        // order could round differently and change a byte.
        row.out[x] = pack(clamp_to_byte(fused(v, red_from_v, luma)),
                          clamp_to_byte(fused(v, green_from_v, fused(u, green_from_u, luma))),
                          clamp_to_byte(fused(u, blue_from_u, luma)), row.order);
    }
}

// ---- AVX2 ----

#define VARNHOLT_AVX2 __attribute__((target("avx2,fma")))
// The target attribute lets single functions use these instructions without the whole file being
// built for them, so they must be reached only through kernels_for's choice or from a wider
// kernel.
#define VARNHOLT_AVX2_INLINE VARNHOLT_AVX2 __attribute__((always_inline)) inline

VARNHOLT_AVX2_INLINE __m256i avx2_table(const std::vector<std::int32_t>& table, std::uint32_t x) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table.data() + x));
}

// Truncates first and clamps after: −3.7 becomes −3 and then 0, 254.9 becomes 254, 300.2 becomes
// 255.
VARNHOLT_AVX2_INLINE __m256i avx2_byte(__m256 value) {
    return _mm256_min_epi32(_mm256_max_epi32(_mm256_cvttps_epi32(value), _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

VARNHOLT_AVX2 void vertical_avx2(const std::uint8_t* a, const std::uint8_t* b, int weight, std::int16_t* out,
                                 std::uint32_t count) {
    const __m256i w = _mm256_set1_epi16(static_cast<short>(weight));
    std::uint32_t x = 0;
    for (; x + 16 <= count; x += 16) {
        const __m256i top = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x)));
        const __m256i bottom = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x)));
        // Nothing overflows 16 bits: the shifted sample is at most 32640, the difference times a
        // weight of at most 127 lies within ±32385, and the sum lies between 128 × the two
        // samples.
        const __m256i mixed = _mm256_add_epi16(_mm256_slli_epi16(top, 7), _mm256_mullo_epi16(_mm256_sub_epi16(bottom, top), w));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), mixed);
    }
    vertical_portable(a + x, b + x, weight, out + x, count - x);
}

VARNHOLT_AVX2 void horizontal_avx2(const Row& row, std::uint32_t from) {
    const PictureScaler::Taps& taps = *row.taps;
    const __m256 scale = _mm256_set1_ps(luma_scale), offset = _mm256_set1_ps(luma_offset);
    const __m256 unit = _mm256_set1_ps(chroma_unit), centre = _mm256_set1_ps(128.0f);
    const __m256 rv = _mm256_set1_ps(red_from_v), gv = _mm256_set1_ps(green_from_v), gu = _mm256_set1_ps(green_from_u),
                 bu = _mm256_set1_ps(blue_from_u);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
    const bool rgba = row.order == PixelOrder::Rgba;
    // The casts only suit the gather's parameter type. Its scale of 2 bytes makes each index count
    // 16-bit samples, so pairs may start at odd samples too.
    const int* luma = reinterpret_cast<const int*>(row.luma);
    const int* us = reinterpret_cast<const int*>(row.u);
    const int* vs = reinterpret_cast<const int*>(row.v);
    std::uint32_t x = from;
    for (; x + 8 <= row.width; x += 8) {
        const __m256i first = avx2_table(taps.first, x), chroma_first = avx2_table(taps.chroma_first, x);
        // One 32-bit gather at a 16-bit sample's address holds it and the one after it.
        const __m256i y = _mm256_madd_epi16(_mm256_i32gather_epi32(luma, first, 2), avx2_table(taps.weights, x));
        // Loaded once for u and v, whose planes have the same size and so share their taps.
        const __m256i chroma_weights = avx2_table(taps.chroma_weights, x);
        const __m256i u = _mm256_madd_epi16(_mm256_i32gather_epi32(us, chroma_first, 2), chroma_weights);
        const __m256i v = _mm256_madd_epi16(_mm256_i32gather_epi32(vs, chroma_first, 2), chroma_weights);
        const __m256 lum = _mm256_fmadd_ps(_mm256_cvtepi32_ps(y), scale, offset);
        const __m256 uf = _mm256_fmsub_ps(_mm256_cvtepi32_ps(u), unit, centre);
        const __m256 vf = _mm256_fmsub_ps(_mm256_cvtepi32_ps(v), unit, centre);
        const __m256i r = avx2_byte(_mm256_fmadd_ps(vf, rv, lum));
        const __m256i g = avx2_byte(_mm256_fmadd_ps(vf, gv, _mm256_fmadd_ps(uf, gu, lum)));
        const __m256i b = avx2_byte(_mm256_fmadd_ps(uf, bu, lum));
        // Only red and blue change places between the two byte orders; green and alpha stay where
        // they are, as in pack.
        const __m256i low = rgba ? r : b, high = rgba ? b : r;
        const __m256i out = _mm256_or_si256(_mm256_or_si256(low, _mm256_slli_epi32(g, 8)),
                                            _mm256_or_si256(_mm256_slli_epi32(high, 16), alpha));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.out + x), out);
    }
    // x is now the first pixel not yet written; at most seven are left.
    horizontal_portable(row, x);
}

// ---- AVX-512 ----

#define VARNHOLT_AVX512 __attribute__((target("avx2,fma,avx512f,avx512bw,avx512vl")))
#define VARNHOLT_AVX512_INLINE VARNHOLT_AVX512 __attribute__((always_inline)) inline

VARNHOLT_AVX512_INLINE __m512i avx512_table(const std::vector<std::int32_t>& table, std::uint32_t x) {
    return _mm512_loadu_si512(table.data() + x);
}

// The 32 samples `at` names among the 64 from `samples` on.
VARNHOLT_AVX512_INLINE __m512i avx512_pick(const std::int16_t* samples, __m512i at) {
    // Indices 0..31 pick from the first register and 32..63 from the second; only their low six
    // bits count, so an offset of 64 would wrap to sample 0. Both registers are loaded whole
    // whatever the indices, so all 64 samples must be readable.
    return _mm512_permutex2var_epi16(_mm512_loadu_si512(samples), at, _mm512_loadu_si512(samples + 32));
}

VARNHOLT_AVX512_INLINE __m512i avx512_byte(__m512 value) {
    return _mm512_min_epi32(_mm512_max_epi32(_mm512_cvttps_epi32(value), _mm512_setzero_si512()), _mm512_set1_epi32(255));
}

VARNHOLT_AVX512 void vertical_avx512(const std::uint8_t* a, const std::uint8_t* b, int weight, std::int16_t* out,
                                     std::uint32_t count) {
    const __m512i w = _mm512_set1_epi16(static_cast<short>(weight));
    std::uint32_t x = 0;
    for (; x + 32 <= count; x += 32) {
        const __m512i top = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x)));
        const __m512i bottom = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x)));
        const __m512i mixed = _mm512_add_epi16(_mm512_slli_epi16(top, 7), _mm512_mullo_epi16(_mm512_sub_epi16(bottom, top), w));
        _mm512_storeu_si512(out + x, mixed);
    }
    // Hands on the last 0..31 samples: a row of 50 is done as 32 here, 16 in the AVX2 loop and 2
    // in the portable one.
    vertical_avx2(a + x, b + x, weight, out + x, count - x);
}

VARNHOLT_AVX512 void horizontal_avx512(const Row& row, std::uint32_t from) {
    const PictureScaler::Taps& taps = *row.taps;
    const __m512 scale = _mm512_set1_ps(luma_scale), offset = _mm512_set1_ps(luma_offset);
    const __m512 unit = _mm512_set1_ps(chroma_unit), centre = _mm512_set1_ps(128.0f);
    const __m512 rv = _mm512_set1_ps(red_from_v), gv = _mm512_set1_ps(green_from_v), gu = _mm512_set1_ps(green_from_u),
                 bu = _mm512_set1_ps(blue_from_u);
    const __m512i alpha = _mm512_set1_epi32(static_cast<int>(0xff000000u));
    const bool rgba = row.order == PixelOrder::Rgba;
    // Tests luma's groups for chroma as well, since taps fills or empties both together.
    const bool grouped = !taps.group_first.empty();
    // With groups, `from` must be a multiple of 16, as it is when scale passes 0: a start at 8
    // would pair pixels 8..23 with group 0, which describes pixels 0..15.
    std::uint32_t x = from;
    for (; x + 16 <= row.width; x += 16) {
        const __m512i weights = avx512_table(taps.weights, x), chroma_weights = avx512_table(taps.chroma_weights, x);
        __m512i y, u, v;
        if (grouped) {
            // Both samples of each of the 16 pixels picked from the 64 that start at the group's
            // first, in pairs ready for the multiply-add.
            const std::size_t group = x / 16;
            const __m512i offsets = _mm512_loadu_si512(taps.group_offsets.data() + 32 * group);
            const __m512i chroma_offsets = _mm512_loadu_si512(taps.chroma_group_offsets.data() + 32 * group);
            // The group's first sample is at most the row's last one, so the 64 loaded end at most
            // 63 past the row, within its padding.
            y = _mm512_madd_epi16(avx512_pick(row.luma + taps.group_first[group], offsets), weights);
            u = _mm512_madd_epi16(avx512_pick(row.u + taps.chroma_group_first[group], chroma_offsets), chroma_weights);
            v = _mm512_madd_epi16(avx512_pick(row.v + taps.chroma_group_first[group], chroma_offsets), chroma_weights);
        } else {
            // Taken when the picture shrinks to less than about a quarter of its width, where 16
            // output pixels reach over more than 64 samples; a gather has no such limit.
            const __m512i first = avx512_table(taps.first, x), chroma_first = avx512_table(taps.chroma_first, x);
            // This gather takes the indices before the base address, the reverse of the AVX2 one.
            y = _mm512_madd_epi16(_mm512_i32gather_epi32(first, row.luma, 2), weights);
            u = _mm512_madd_epi16(_mm512_i32gather_epi32(chroma_first, row.u, 2), chroma_weights);
            v = _mm512_madd_epi16(_mm512_i32gather_epi32(chroma_first, row.v, 2), chroma_weights);
        }
        const __m512 lum = _mm512_fmadd_ps(_mm512_cvtepi32_ps(y), scale, offset);
        const __m512 uf = _mm512_fmsub_ps(_mm512_cvtepi32_ps(u), unit, centre);
        const __m512 vf = _mm512_fmsub_ps(_mm512_cvtepi32_ps(v), unit, centre);
        const __m512i r = avx512_byte(_mm512_fmadd_ps(vf, rv, lum));
        const __m512i g = avx512_byte(_mm512_fmadd_ps(vf, gv, _mm512_fmadd_ps(uf, gu, lum)));
        const __m512i b = avx512_byte(_mm512_fmadd_ps(uf, bu, lum));
        const __m512i low = rgba ? r : b, high = rgba ? b : r;
        const __m512i out = _mm512_or_si512(_mm512_or_si512(low, _mm512_slli_epi32(g, 8)),
                                            _mm512_or_si512(_mm512_slli_epi32(high, 16), alpha));
        _mm512_storeu_si512(row.out + x, out);
    }
    // The last 1..15 pixels through the AVX2 steps and the portable ones after them.
    horizontal_avx2(row, x);
}

using Vertical = void (*)(const std::uint8_t*, const std::uint8_t*, int, std::int16_t*, std::uint32_t);
using Horizontal = void (*)(const Row&, std::uint32_t);

struct Kernels {
    Vertical vertical;
    Horizontal horizontal;
};

// Auto matches none of the three tests and keeps the best level found. A kernel asked for by name
// replaces it but still goes through usable_simd, whose answer decides what runs.
Kernels kernels_for(Kernel kernel) {
    viewer::Simd simd = viewer::best_simd();
    if (kernel == Kernel::Portable) simd = viewer::Simd::Portable;
    if (kernel == Kernel::Avx2) simd = viewer::Simd::Avx2;
    if (kernel == Kernel::Avx512) simd = viewer::Simd::Avx512;
    switch (viewer::usable_simd(simd)) {
        case viewer::Simd::Avx512: return {vertical_avx512, horizontal_avx512};
        case viewer::Simd::Avx2: return {vertical_avx2, horizontal_avx2};
        case viewer::Simd::Portable: break;
    }
    return {vertical_portable, horizontal_portable};
}

// Blends rows `first` and `first + 1` (weight w of the second; only the first read when w is 0)
// of a plane into `out`, with the padding sample after them.
void blend_rows(Vertical vertical, const std::uint8_t* plane, std::size_t stride, std::int32_t first, std::int32_t weights,
                std::uint32_t count, std::int16_t* out) {
    // The vertical passes work out the first row's weight themselves, so only the second's is
    // passed on.
    const int weight = second_weight(weights);
    const std::uint8_t* top = plane + std::size_t(first) * stride;
    // With weight 0 the row stands in for the one below it, which the last row of a plane does not
    // have; the difference is then 0 and the row comes out as it is.
    vertical(top, weight ? top + stride : top, weight, out, count);
    // The horizontal pass reads one sample past the last even at weight 0. `count` must be at
    // least 1 here, which scale's early return sees to.
    out[count] = out[count - 1];
}

}  // namespace

// A 1920 × 1080 picture in an area of 1280 × 1000 has the ratios 0.667 and 0.926; the smaller
// gives 1280 × 720.
ShownSize shown_size(float area_width, float area_height, std::uint64_t frame_width, std::uint64_t frame_height) {
    // The areas are tested as negated comparisons so that a NaN, which fails every comparison,
    // also counts as no size.
    if (frame_width == 0 || frame_height == 0 || !(area_width > 0) || !(area_height > 0)) return {};
    const double fw = double(frame_width), fh = double(frame_height);
    const double across = area_width / fw, down = area_height / fh;
    const double scale = std::isnan(across) ? down : std::isnan(down) ? across : std::min(across, down);
    // An area infinite both ways gives no finite scale. With one infinite side the minimum above
    // has already chosen the other.
    if (!std::isfinite(scale) || scale <= 0) return {};
    // The floor of 1 keeps very thin pictures: 4000 × 2 in 100 × 100 has the scale 0.025, and a
    // height of 0.05 would round to 0.
    const double width = std::max(1.0, std::round(fw * scale)), height = std::max(1.0, std::round(fh * scale));
    // Capped before the cast, because converting a double outside the integer's range is
    // undefined.
    return {static_cast<std::uint32_t>(std::min(width, 65536.0)), static_cast<std::uint32_t>(std::min(height, 65536.0))};
}

// Serves both axes: scale maps columns with it into across_ and rows into down_. Both sizes must
// be at least 1. Two samples onto four positions give the step 0.5 and the places −0.25, 0.25,
// 0.75 and 1.25, so first and weight come out as 0 and 0, 0 and 32, 0 and 96, 1 and 0.
PictureScaler::Taps PictureScaler::taps(std::uint32_t source, std::uint32_t target) {
    Taps taps;
    taps.first.resize(target);
    taps.weights.resize(target);
    taps.chroma_first.resize(target);
    taps.chroma_weights.resize(target);
    const double step = double(source) / double(target);
    for (std::uint32_t x = 0; x < target; ++x) {
        // With equal sizes the step is 1 and this is exactly x, so every weight is 0 and samples
        // pass through unblended.
        const double at = (x + 0.5) * step - 0.5;
        std::int64_t first = static_cast<std::int64_t>(std::floor(at));
        int weight = static_cast<int>(std::lround((at - std::floor(at)) * weight_one));
        // Rounding can reach a whole sample: a fraction of 0.998 gives 127.7 and then 128.
        // Stepping on with weight 0 keeps weights in 0..127, and it comes before the edge checks
        // so that they see the final position.
        if (weight == weight_one) ++first, weight = 0;
        // Happens only when enlarging, where the first centres fall before sample 0.
        if (first < 0) first = 0, weight = 0;
        // Nothing follows the last sample to blend with. For rows, weight 0 is also what keeps
        // blend_rows from reading below the plane. A source of one sample always ends here.
        if (first >= std::int64_t(source) - 1) first = std::int64_t(source) - 1, weight = 0;
        taps.first[x] = static_cast<std::int32_t>(first);
        taps.weights[x] = pair_of(weight);
        // The second sample's chroma is another only when the first is odd.
        taps.chroma_first[x] = static_cast<std::int32_t>(first / 2);
        // Luma 3 and 4 fall on chroma 1 and 2 and keep their weight; luma 2 and 3 both fall on
        // chroma 1, so the weight is 0.
        taps.chroma_weights[x] = pair_of(first % 2 == 1 ? weight : 0);
    }
    // The groups of 16 whole positions (the rest go through the narrower kernels).
    auto group = [&](const std::vector<std::int32_t>& firsts, std::vector<std::int32_t>& bases,
                     std::vector<std::int16_t>& offsets) {
        for (std::uint32_t x = 0; x + 16 <= target; x += 16) {
            const std::int32_t base = firsts[x];
            // Positions never decrease along the axis, so the group's last pixel reaches furthest.
            // 1920 onto 1280 steps by 1.5 and a group needs about 24 samples; 1920 onto 400 steps
            // by 4.8, reaches past 70 and gives up grouping for the whole axis.
            if (firsts[x + 15] + 1 - base >= 64) {
                bases.clear();
                offsets.clear();
                return false;
            }
            bases.push_back(base);
            for (std::uint32_t i = 0; i < 16; ++i) {
                // Each pixel's two offsets lie side by side, as the multiply-add takes its pairs:
                // firsts 10, 11, 13 give 0, 1, 1, 2, 3, 4.
                offsets.push_back(static_cast<std::int16_t>(firsts[x + i] - base));
                offsets.push_back(static_cast<std::int16_t>(firsts[x + i] - base + 1));
            }
        }
        return true;
    };
    if (!group(taps.first, taps.group_first, taps.group_offsets) ||
        !group(taps.chroma_first, taps.chroma_group_first, taps.chroma_group_offsets)) {
        // If either set fails, both are emptied, because horizontal_avx512 looks only at
        // group_first before it uses the chroma groups too.
        taps.group_first.clear();
        taps.group_offsets.clear();
        taps.chroma_group_first.clear();
        taps.chroma_group_offsets.clear();
    }
    return taps;
}

void PictureScaler::scale(const I420View& picture, const ScaledTarget& target, Kernel kernel) {
    // The steps below count on at least one sample each way: taps clamps to the last one and
    // blend_rows copies it.
    if (picture.width == 0 || picture.height == 0 || target.width == 0 || target.height == 0 || !target.pixels) return;
    // Byte order, pitch and kernel are not compared, since neither the tables nor the row buffers
    // depend on them.
    if (picture.width != source_width_ || picture.height != source_height_ || target.width != target_width_ ||
        target.height != target_height_) {
        across_ = taps(picture.width, target.width);
        down_ = taps(picture.height, target.height);
        source_width_ = picture.width, source_height_ = picture.height;
        target_width_ = target.width, target_height_ = target.height;
        // Room for the padding sample and what a gather or a register pair reads past it.
        luma_row_.assign(picture.width + row_padding, 0);
        // Rounded up because an odd width has a last chroma sample of its own: 5 pixels have 3.
        u_row_.assign((picture.width + 1) / 2 + row_padding, 0);
        v_row_.assign((picture.width + 1) / 2 + row_padding, 0);
    }
    const Kernels use = kernels_for(kernel);
    const std::uint32_t chroma_width = (picture.width + 1) / 2;
    Row row{luma_row_.data(), u_row_.data(), v_row_.data(), &across_, nullptr, target.width, target.order};
    for (std::uint32_t y = 0; y < target.height; ++y) {
        // All three blends must be done before the horizontal pass, which reads their buffers.
        // Each output row overwrites them, so one scaler must not serve two threads at once;
        // ScreenPictures uses its own under pictures_mutex_.
        blend_rows(use.vertical, picture.y, picture.y_stride, down_.first[y], down_.weights[y], picture.width, luma_row_.data());
        blend_rows(use.vertical, picture.u, picture.u_stride, down_.chroma_first[y], down_.chroma_weights[y], chroma_width,
                   u_row_.data());
        blend_rows(use.vertical, picture.v, picture.v_stride, down_.chroma_first[y], down_.chroma_weights[y], chroma_width,
                   v_row_.data());
        // The pitch counts bytes, so the row's start is found before the cast to whole pixels.
        row.out = reinterpret_cast<std::uint32_t*>(target.pixels + std::size_t(y) * target.pitch);
        use.horizontal(row, 0);
    }
}

}  // namespace session
