// I420 to RGB: limited-range BT.601 in f32, each chroma term added with one fused multiply-add,
// clamped to 0..255 and truncated. Three kernels give the same bytes: a portable one, an AVX2 one
// and an AVX-512 one (BW and VBMI), the fastest the processor runs chosen at run time.
//
// The vector kernels convert two luma rows per chroma row, so each chroma row is widened and
// turned into floats once. They keep the fused multiply-adds: no integer formula reproduces the
// double rounding of G, and a multiply followed by an add differs from the fused result.
#include <algorithm>
#include <array>
#include <cstring>

#include "simd_intrinsics.h"

#include "session/video.h"
#include "session/video_coefficients.h"
#include "simd.h"

namespace session {

namespace {

using bt601::blue_from_u;
using bt601::green_from_u;
using bt601::green_from_v;
using bt601::luma_scale;
using bt601::red_from_v;

// Converts luma rows `y0` and `y1` (y1 may be null: the last row of an odd height) that share one
// chroma row into `out0` and `out1`, `width` pixels each.
using RowPair = void (*)(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u, const std::uint8_t* v,
                         std::uint8_t* out0, std::uint8_t* out1, std::size_t width);

// ---- portable ----

// bt601::fused(a, b, c) for f32 a, b, c where a is a whole number in -128..127, b one of the
// coefficients and c a multiple of 2^-23 below 2^10 in magnitude: a × b is exact in f64 and so is
// the sum (at most 34 significant bits), so the single rounding to f32 gives the fused result. This
// lets the portable kernel reach the fused values without an FMA instruction; a test checks every
// input.
using bt601::clamp_to_byte;
using bt601::fused;

void convert_row_portable(const std::uint8_t* y_row, const std::uint8_t* u_row, const std::uint8_t* v_row,
                          std::uint8_t* out, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x) {
        const float luma = static_cast<float>(static_cast<int>(y_row[x]) - 16) * luma_scale;
        const float u = static_cast<float>(static_cast<int>(u_row[x / 2]) - 128);
        const float v = static_cast<float>(static_cast<int>(v_row[x / 2]) - 128);
        out[3 * x] = clamp_to_byte(fused(v, red_from_v, luma));
        out[3 * x + 1] = clamp_to_byte(fused(v, green_from_v, fused(u, green_from_u, luma)));
        out[3 * x + 2] = clamp_to_byte(fused(u, blue_from_u, luma));
    }
}

void convert_rows_portable(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u, const std::uint8_t* v,
                           std::uint8_t* out0, std::uint8_t* out1, std::size_t width) {
    convert_row_portable(y0, u, v, out0, width);
    if (y1 != nullptr) convert_row_portable(y1, u, v, out1, width);
}

// ---- AVX2: 8 pixels per register ----

#define VARNHOLT_AVX2 __attribute__((target("avx2,fma")))
#define VARNHOLT_AVX2_INLINE VARNHOLT_AVX2 __attribute__((always_inline)) inline

// A 16-pixel block is held as two registers of 4 + 4 pixels: A has pixels 0..3 and 8..11, B has
// 4..7 and 12..15, so that each chroma sample doubled in place (unpack low and high) lines up with
// its pixels and every 16-byte lane is one group of four consecutive pixels.
//
// Luma bytes into A's and B's lanes, zero-extended to i32, from the block's 16 bytes in both lanes.
constexpr auto avx2_luma_spread = [] {
    std::array<std::array<std::int8_t, 32>, 2> mask{};
    for (int reg = 0; reg < 2; ++reg) {
        for (int lane = 0; lane < 2; ++lane) {
            for (int i = 0; i < 16; ++i) {
                const int pixel = 8 * lane + 4 * reg + i / 4;
                mask[reg][16 * lane + i] = i % 4 == 0 ? static_cast<std::int8_t>(pixel) : -128;
            }
        }
    }
    return mask;
}();

// After the narrowing packs a lane of A holds R, G, B of its four pixels at bytes 0, 4 and 8 (B
// once more at 12, from B's lane); a lane of B holds its R and G at 0 and 4 and its B at 12. These
// put each lane's four pixels as 12 bytes of R, G, B triples, the last 4 bytes zero.
constexpr std::array<std::int8_t, 32> avx2_interleave(int blue_at) {
    std::array<std::int8_t, 32> mask{};
    for (int lane = 0; lane < 2; ++lane) {
        for (int k = 0; k < 16; ++k) {
            const int pixel = k / 3;
            const int channel = k % 3;
            mask[16 * lane + k] = k >= 12 ? -128 : static_cast<std::int8_t>((channel == 2 ? blue_at : 4 * channel) + pixel);
        }
    }
    return mask;
}
constexpr auto avx2_interleave_a = avx2_interleave(8);
constexpr auto avx2_interleave_b = avx2_interleave(12);

// Constants held in registers through a row pair.
struct Avx2Constants {
    __m256 scale, minus_16_scale, red_v, green_v, green_u, blue_u;
    __m256i spread_a, spread_b, interleave_a, interleave_b;
};

VARNHOLT_AVX2_INLINE __m256i avx2_load(const std::array<std::int8_t, 32>& bytes) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes.data()));
}

VARNHOLT_AVX2_INLINE Avx2Constants avx2_constants() {
    return {_mm256_set1_ps(luma_scale),
            _mm256_set1_ps(-16.0f * luma_scale),
            _mm256_set1_ps(red_from_v),
            _mm256_set1_ps(green_from_v),
            _mm256_set1_ps(green_from_u),
            _mm256_set1_ps(blue_from_u),
            avx2_load(avx2_luma_spread[0]),
            avx2_load(avx2_luma_spread[1]),
            avx2_load(avx2_interleave_a),
            avx2_load(avx2_interleave_b)};
}

// The chroma of a 16-pixel block: 8 samples as floats minus 128 (xor 0x80 turns a sample into the
// signed byte u − 128), each doubled for A's pixels and for B's.
struct Avx2Chroma {
    __m256 u_a, u_b, v_a, v_b;
};

VARNHOLT_AVX2_INLINE Avx2Chroma avx2_chroma(__m128i u_bytes, __m128i v_bytes) {
    const __m128i flip = _mm_set1_epi8(-128);
    const __m256 u = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_xor_si128(u_bytes, flip)));
    const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_xor_si128(v_bytes, flip)));
    return {_mm256_unpacklo_ps(u, u), _mm256_unpackhi_ps(u, u), _mm256_unpacklo_ps(v, v), _mm256_unpackhi_ps(v, v)};
}

struct Avx2Rgb {
    __m256i r, g, b;
};

// One register of pixels as i32 R, G, B. (y − 16) × scale is one fused multiply-add with
// −16 × scale, which is exact, so its single rounding equals that of the product.
VARNHOLT_AVX2_INLINE Avx2Rgb avx2_pixels(const Avx2Constants& k, __m256i luma_i32, __m256 u, __m256 v) {
    const __m256 luma = _mm256_fmadd_ps(_mm256_cvtepi32_ps(luma_i32), k.scale, k.minus_16_scale);
    const __m256 r = _mm256_fmadd_ps(v, k.red_v, luma);
    const __m256 g = _mm256_fmadd_ps(v, k.green_v, _mm256_fmadd_ps(u, k.green_u, luma));
    const __m256 b = _mm256_fmadd_ps(u, k.blue_u, luma);
    return {_mm256_cvttps_epi32(r), _mm256_cvttps_epi32(g), _mm256_cvttps_epi32(b)};
}

// 16 pixels of one row to 48 bytes. Truncation toward zero, then the saturating packs (i32 to i16
// signed, i16 to u8 unsigned), give the same bytes as clamping to 0..255 and truncating: the
// values stay far inside i16. The four 16-byte stores overlap by 4 bytes, each covering the zero
// tail of the one before; `Last` keeps the final store inside the block's 48 bytes, for a block
// that ends within 4 bytes of its row's end.
template <bool Last>
VARNHOLT_AVX2_INLINE void avx2_block(const Avx2Constants& k, const std::uint8_t* y, const Avx2Chroma& c, std::uint8_t* out) {
    const __m256i luma = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
    const Avx2Rgb a = avx2_pixels(k, _mm256_shuffle_epi8(luma, k.spread_a), c.u_a, c.v_a);
    const Avx2Rgb b = avx2_pixels(k, _mm256_shuffle_epi8(luma, k.spread_b), c.u_b, c.v_b);
    const __m256i blue = _mm256_packs_epi32(a.b, b.b);
    const __m256i out_a = _mm256_shuffle_epi8(_mm256_packus_epi16(_mm256_packs_epi32(a.r, a.g), blue), k.interleave_a);
    const __m256i out_b = _mm256_shuffle_epi8(_mm256_packus_epi16(_mm256_packs_epi32(b.r, b.g), blue), k.interleave_b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(out_a));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_castsi256_si128(out_b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(out_a, 1));
    if constexpr (Last) {
        const __m128i tail = _mm256_extracti128_si256(out_b, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 36), tail);
        const auto end = static_cast<std::uint32_t>(_mm_extract_epi32(tail, 2));
        std::memcpy(out + 44, &end, 4);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 36), _mm256_extracti128_si256(out_b, 1));
    }
}

// 16 pixels of one or both rows from x on.
template <bool Last, bool Pair>
VARNHOLT_AVX2_INLINE void avx2_step(const Avx2Constants& k, const std::uint8_t* y0, const std::uint8_t* y1,
                                    const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out0, std::uint8_t* out1,
                                    std::size_t x) {
    const Avx2Chroma chroma = avx2_chroma(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2)),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2)));
    avx2_block<Last>(k, y0 + x, chroma, out0 + 3 * x);
    if constexpr (Pair) avx2_block<Last>(k, y1 + x, chroma, out1 + 3 * x);
}

template <bool Pair>
VARNHOLT_AVX2 void avx2_rows(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u, const std::uint8_t* v,
                             std::uint8_t* out0, std::uint8_t* out1, std::size_t width) {
    const Avx2Constants k = avx2_constants();
    std::size_t x = 0;
    // A block's last store reaches 4 bytes past it: 2 pixels of room before the row's end.
    for (; x + 18 <= width; x += 16) avx2_step<false, Pair>(k, y0, y1, u, v, out0, out1, x);
    if (x + 16 <= width) {
        avx2_step<true, Pair>(k, y0, y1, u, v, out0, out1, x);
        x += 16;
    }
    if (x == width) return;
    // The last 1..15 pixels go through the same block on padded copies.
    const std::size_t left = width - x;
    const std::size_t chroma_left = (left + 1) / 2;
    alignas(16) std::uint8_t u_tail[16] = {};
    alignas(16) std::uint8_t v_tail[16] = {};
    std::memcpy(u_tail, u + x / 2, chroma_left);
    std::memcpy(v_tail, v + x / 2, chroma_left);
    const Avx2Chroma chroma = avx2_chroma(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u_tail)),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v_tail)));
    for (int row = 0; row < (Pair ? 2 : 1); ++row) {
        alignas(16) std::uint8_t y_tail[16] = {};
        alignas(16) std::uint8_t out_tail[48];
        std::memcpy(y_tail, (row == 0 ? y0 : y1) + x, left);
        avx2_block<true>(k, y_tail, chroma, out_tail);
        std::memcpy((row == 0 ? out0 : out1) + 3 * x, out_tail, 3 * left);
    }
}

void convert_rows_avx2(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u, const std::uint8_t* v,
                       std::uint8_t* out0, std::uint8_t* out1, std::size_t width) {
    if (y1 != nullptr) {
        avx2_rows<true>(y0, y1, u, v, out0, out1, width);
    } else {
        avx2_rows<false>(y0, y1, u, v, out0, out1, width);
    }
}

// ---- AVX-512 (BW, VBMI): 16 pixels per register ----

#define VARNHOLT_AVX512 __attribute__((target("avx2,fma,avx512f,avx512bw,avx512vl,avx512vbmi")))
#define VARNHOLT_AVX512_INLINE VARNHOLT_AVX512 __attribute__((always_inline)) inline

// After the narrowing packs each 16-byte lane holds R, G, B of four consecutive pixels at bytes
// 0, 4 and 8 (then B once more). The whole interleave of a register: output byte k is channel
// k % 3 of pixel k / 3.
constexpr auto avx512_interleave = [] {
    std::array<std::uint8_t, 64> index{};
    for (int k = 0; k < 48; ++k) {
        const int pixel = k / 3;
        index[k] = static_cast<std::uint8_t>(16 * (pixel / 4) + 4 * (k % 3) + pixel % 4);
    }
    return index;
}();

// Each of 16 chroma samples twice, for pixels 0..15 and for 16..31.
constexpr std::array<std::int32_t, 16> avx512_first_half = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7};
constexpr std::array<std::int32_t, 16> avx512_second_half = {8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15};

// Constants held in registers through a row pair.
struct Avx512Constants {
    __m512 scale, minus_16_scale, red_v, green_v, green_u, blue_u;
    __m512i interleave, first_half, second_half;
};

VARNHOLT_AVX512_INLINE Avx512Constants avx512_constants() {
    return {_mm512_set1_ps(luma_scale),
            _mm512_set1_ps(-16.0f * luma_scale),
            _mm512_set1_ps(red_from_v),
            _mm512_set1_ps(green_from_v),
            _mm512_set1_ps(green_from_u),
            _mm512_set1_ps(blue_from_u),
            _mm512_loadu_si512(avx512_interleave.data()),
            _mm512_loadu_si512(avx512_first_half.data()),
            _mm512_loadu_si512(avx512_second_half.data())};
}

// 16 pixels of one row: `count` (1..16) of them loaded and stored, the rest masked off. An
// unmasked block stores 64 bytes, the last 16 of them overwritten by the next block.
template <bool Masked>
VARNHOLT_AVX512_INLINE void avx512_block(const Avx512Constants& k, const std::uint8_t* y, __m512 u, __m512 v,
                                         std::uint8_t* out, std::size_t count) {
    const __m128i luma_bytes = Masked ? _mm_maskz_loadu_epi8(static_cast<__mmask16>((1u << count) - 1), y)
                                      : _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    // (y − 16) × scale as in the AVX2 kernel: one fused multiply-add with the exact −16 × scale.
    const __m512 luma = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(luma_bytes)), k.scale, k.minus_16_scale);
    const __m512 r = _mm512_fmadd_ps(v, k.red_v, luma);
    const __m512 g = _mm512_fmadd_ps(v, k.green_v, _mm512_fmadd_ps(u, k.green_u, luma));
    const __m512 b = _mm512_fmadd_ps(u, k.blue_u, luma);
    // As in the AVX2 kernel: truncation and the saturating packs equal the clamp.
    const __m512i rg = _mm512_packs_epi32(_mm512_cvttps_epi32(r), _mm512_cvttps_epi32(g));
    const __m512i bi = _mm512_cvttps_epi32(b);
    const __m512i rgb = _mm512_permutexvar_epi8(k.interleave, _mm512_packus_epi16(rg, _mm512_packs_epi32(bi, bi)));
    if constexpr (Masked) {
        _mm512_mask_storeu_epi8(out, (std::uint64_t(1) << (3 * count)) - 1, rgb);
    } else {
        _mm512_storeu_si512(out, rgb);
    }
}

// 16 chroma samples as floats minus 128: xor 0x80 turns u into the signed byte u − 128.
VARNHOLT_AVX512_INLINE __m512 avx512_widen(__m128i samples) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_xor_si128(samples, _mm_set1_epi8(-128))));
}

// 32 pixels of one or both rows from x on; `Masked` when fewer than 32 are left or the plain
// 64-byte stores would run past the row.
template <bool Masked, bool Pair>
VARNHOLT_AVX512_INLINE void avx512_step(const Avx512Constants& k, const std::uint8_t* y0, const std::uint8_t* y1,
                                        const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out0,
                                        std::uint8_t* out1, std::size_t x, std::size_t width) {
    __m128i u_bytes, v_bytes;
    if constexpr (Masked) {
        const std::size_t chroma = std::min<std::size_t>((width - x + 1) / 2, 16);
        const auto mask = static_cast<__mmask16>((1u << chroma) - 1);
        u_bytes = _mm_maskz_loadu_epi8(mask, u + x / 2);
        v_bytes = _mm_maskz_loadu_epi8(mask, v + x / 2);
    } else {
        u_bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2));
        v_bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2));
    }
    const __m512 u_wide = avx512_widen(u_bytes);
    const __m512 v_wide = avx512_widen(v_bytes);
    const __m512 u_first = _mm512_permutexvar_ps(k.first_half, u_wide);
    const __m512 v_first = _mm512_permutexvar_ps(k.first_half, v_wide);
    const std::size_t first = Masked ? std::min<std::size_t>(width - x, 16) : 16;
    avx512_block<Masked>(k, y0 + x, u_first, v_first, out0 + 3 * x, first);
    if constexpr (Pair) avx512_block<Masked>(k, y1 + x, u_first, v_first, out1 + 3 * x, first);
    if (Masked && x + 16 >= width) return;
    const __m512 u_second = _mm512_permutexvar_ps(k.second_half, u_wide);
    const __m512 v_second = _mm512_permutexvar_ps(k.second_half, v_wide);
    const std::size_t second = Masked ? std::min<std::size_t>(width - x - 16, 16) : 16;
    avx512_block<Masked>(k, y0 + x + 16, u_second, v_second, out0 + 3 * (x + 16), second);
    if constexpr (Pair) avx512_block<Masked>(k, y1 + x + 16, u_second, v_second, out1 + 3 * (x + 16), second);
}

template <bool Pair>
VARNHOLT_AVX512 void avx512_rows(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u,
                                 const std::uint8_t* v, std::uint8_t* out0, std::uint8_t* out1, std::size_t width) {
    const Avx512Constants k = avx512_constants();
    std::size_t x = 0;
    // A plain step stores up to byte 3 × (x + 16) + 64 of the row: 6 pixels of room past its 32.
    for (; x + 38 <= width; x += 32) avx512_step<false, Pair>(k, y0, y1, u, v, out0, out1, x, width);
    for (; x < width; x += 32) avx512_step<true, Pair>(k, y0, y1, u, v, out0, out1, x, width);
}

void convert_rows_avx512(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u, const std::uint8_t* v,
                         std::uint8_t* out0, std::uint8_t* out1, std::size_t width) {
    if (y1 != nullptr) {
        avx512_rows<true>(y0, y1, u, v, out0, out1, width);
    } else {
        avx512_rows<false>(y0, y1, u, v, out0, out1, width);
    }
}

viewer::Simd simd_of(Kernel kernel) {
    switch (kernel) {
        case Kernel::Portable: return viewer::Simd::Portable;
        case Kernel::Avx2: return viewer::Simd::Avx2;
        case Kernel::Avx512: return viewer::Simd::Avx512;
        case Kernel::Auto: break;
    }
    return viewer::best_simd();
}

}  // namespace

bool kernel_available(Kernel kernel) { return viewer::usable_simd(simd_of(kernel)) == simd_of(kernel); }

void i420_to_rgb(const I420View& picture, std::span<std::uint8_t> rgb, Kernel kernel) {
    const std::size_t width = picture.width;
    const std::size_t height = picture.height;
    if (rgb.size() != width * height * 3 || width == 0 || height == 0) {
        return;
    }
    RowPair rows = convert_rows_portable;
    switch (viewer::usable_simd(simd_of(kernel))) {
        case viewer::Simd::Avx512: rows = convert_rows_avx512; break;
        case viewer::Simd::Avx2: rows = convert_rows_avx2; break;
        case viewer::Simd::Portable: break;
    }
    const std::size_t row_bytes = width * 3;
    for (std::size_t line = 0; line < height; line += 2) {
        const std::size_t chroma_row = line / 2;
        const bool pair = line + 1 < height;
        std::uint8_t* out = rgb.data() + line * row_bytes;
        rows(picture.y + line * picture.y_stride, pair ? picture.y + (line + 1) * picture.y_stride : nullptr,
             picture.u + chroma_row * picture.u_stride, picture.v + chroma_row * picture.v_stride, out, out + row_bytes, width);
    }
}

}  // namespace session
