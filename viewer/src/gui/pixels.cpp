#include "gui/pixels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "simd_intrinsics.h"

namespace gui {

namespace {

void expand_portable(const std::uint8_t* rgb, std::uint8_t* rgba, std::size_t pixels) {
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Four pixels at a time: three 32-bit words in, four out, the alpha byte set by the mask.
        constexpr std::uint32_t alpha = 0xff000000u;
        for (; i + 4 <= pixels; i += 4, rgb += 12, rgba += 16) {
            std::uint32_t in[3];
            std::memcpy(in, rgb, sizeof in);
            const std::uint32_t out[4] = {
                in[0] | alpha,
                (in[0] >> 24) | (in[1] << 8) | alpha,
                (in[1] >> 16) | (in[2] << 16) | alpha,
                (in[2] >> 8) | alpha,
            };
            std::memcpy(rgba, out, sizeof out);
        }
    }
    for (; i < pixels; ++i, rgb += 3, rgba += 4) {
        rgba[0] = rgb[0];
        rgba[1] = rgb[1];
        rgba[2] = rgb[2];
        rgba[3] = 255;
    }
}

// Output byte k of four pixels: byte 3 × (k / 4) + k % 4 of their 12 input bytes, or alpha.
constexpr bool is_alpha(int k) { return k % 4 == 3; }
constexpr int source_byte(int k) { return 3 * (k / 4) + k % 4; }

// 8 pixels per step: 12 input bytes in each 16-byte lane (the second lane loaded from byte 12),
// spread to 16 by one shuffle, alpha set by an or.
__attribute__((target("avx2"))) void expand_avx2(const std::uint8_t* rgb, std::uint8_t* rgba, std::size_t pixels) {
    static constexpr auto spread = [] {
        std::array<std::int8_t, 32> mask{};
        for (int k = 0; k < 32; ++k) mask[k] = is_alpha(k % 16) ? -128 : static_cast<std::int8_t>(source_byte(k % 16));
        return mask;
    }();
    const __m256i shuffle = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(spread.data()));
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
    std::size_t i = 0;
    // The second lane's 16-byte load reaches 4 bytes past the step's 24: 2 pixels of room.
    for (; i + 10 <= pixels; i += 8, rgb += 24, rgba += 32) {
        const __m256i in = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(rgb + 12), reinterpret_cast<const __m128i*>(rgb));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(rgba), _mm256_or_si256(_mm256_shuffle_epi8(in, shuffle), alpha));
    }
    expand_portable(rgb, rgba, pixels - i);
}

// 16 pixels per step: 48 bytes in, spread to 64 by one byte permutation that also fills alpha. The
// loads are whole 64-byte ones while 16 bytes past the step's 48 are still pixels, and masked only
// in the last steps: a masked load is much slower when its bytes come from memory rather than the
// caches, as a new picture's do (with masked loads throughout, expanding a 1080p picture that was
// in none of the caches took about 1.6 times as long on an AMD EPYC with AVX-512 VBMI, and the
// kernel fell behind AVX2).
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))) void expand_avx512(const std::uint8_t* rgb, std::uint8_t* rgba,
                                                                                   std::size_t pixels) {
    static constexpr auto spread = [] {
        std::array<std::uint8_t, 64> index{};
        for (int k = 0; k < 64; ++k) index[k] = static_cast<std::uint8_t>(is_alpha(k) ? 0 : source_byte(k));
        return index;
    }();
    const __m512i index = _mm512_loadu_si512(spread.data());
    const __m512i alpha = _mm512_set1_epi8(-1);
    constexpr __mmask64 colour = 0x7777777777777777ull;  // every byte but each fourth
    std::size_t i = 0;
    // 22 pixels (66 bytes) hold the step's 48 bytes and the 16 read past them.
    for (; i + 22 <= pixels; i += 16, rgb += 48, rgba += 64) {
        const __m512i in = _mm512_loadu_si512(rgb);
        _mm512_storeu_si512(rgba, _mm512_mask_permutexvar_epi8(alpha, colour, index, in));
    }
    while (i < pixels) {
        const std::size_t step = std::min<std::size_t>(pixels - i, 16);
        const __m512i in = _mm512_maskz_loadu_epi8((__mmask64(1) << (3 * step)) - 1, rgb);
        const __m512i out = _mm512_mask_permutexvar_epi8(alpha, colour, index, in);
        const __mmask64 written = step == 16 ? ~__mmask64(0) : (__mmask64(1) << (4 * step)) - 1;
        _mm512_mask_storeu_epi8(rgba, written, out);
        i += step;
        rgb += 3 * step;
        rgba += 4 * step;
    }
}

}  // namespace

void expand_rgb(const std::uint8_t* rgb, std::uint8_t* rgba, std::size_t pixels, viewer::Simd simd) {
    switch (viewer::usable_simd(simd)) {
        case viewer::Simd::Avx512: return expand_avx512(rgb, rgba, pixels);
        case viewer::Simd::Avx2: return expand_avx2(rgb, rgba, pixels);
        case viewer::Simd::Portable: return expand_portable(rgb, rgba, pixels);
    }
}

void expand_rgb_rows(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, std::uint8_t* rgba,
                     std::size_t row_pitch, viewer::Simd simd) {
    const std::size_t row_pixels = width;
    if (row_pitch == row_pixels * 4) return expand_rgb(rgb, rgba, row_pixels * height, simd);
    for (std::uint32_t y = 0; y < height; ++y, rgb += row_pixels * 3, rgba += row_pitch) {
        expand_rgb(rgb, rgba, row_pixels, simd);
    }
}

}  // namespace gui
