// The snapshot's box filter. Every output pixel is the rounded-down average of its rectangle of
// source pixels, with the sums in 32-bit unsigned integers; the bounds of the rectangles are worked
// out once per call, not per pixel.
//
// Two ways give the same bytes:
// - any size: the rows of an output row summed into 32-bit totals per source byte (with vector
//   instructions where the processor has AVX2), then the columns of each output pixel added up and
//   divided by a multiply with a reciprocal made for that pixel count;
// - a frame 1920, 2560 or 3840 pixels wide (3 columns to 2, 2 to 1, 3 to 1) on a processor with
//   AVX2: each source row's columns added in pairs by one multiply-add over bytes shuffled into
//   place, the rows of an output row accumulated in 16-bit totals, and each total divided by a
//   16-bit reciprocal multiply. A column that stands alone (every other one at 3:2) is counted twice
//   and divided by twice the count, which gives the same quotient.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <immintrin.h>

#include "ai/snapshot.h"

namespace ai::snapshot {

namespace {

// Source rows or columns first .. first + count - 1.
struct Span {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// The spans of output positions 0 .. out - 1 over `in` source positions:
// from (i × in) / out up to min(in, max(((i + 1) × in) / out, from + 1)).
std::vector<Span> spans(std::uint64_t in, std::uint64_t out) {
    std::vector<Span> result(out);
    for (std::uint64_t i = 0; i < out; ++i) {
        const std::uint64_t first = i * in / out;
        const std::uint64_t end = std::min(in, std::max((i + 1) * in / out, first + 1));
        result[i] = {first, end - first};
    }
    return result;
}

// Division of a rectangle's sum by its pixel count, which the filter takes in 32 bits (at least
// one), as a multiply and a shift: with 2^shift > 255 × count², (n × m) >> shift for
// m = ceil(2^shift / count) is n / count for every n up to 255 × count. A rectangle whose sum may
// have wrapped around 2^32 (255 × its area doesn't fit) or whose count is too large for the
// reciprocal (2^shift above 2^54, where n × m could pass 2^64) is divided as it stands.
class Divider {
public:
    Divider(std::uint64_t rows, std::uint64_t columns)
        : count_(static_cast<std::uint32_t>(std::max<std::uint64_t>(rows * columns, 1))) {
        const std::uint64_t area = rows * columns;
        const std::uint64_t square = static_cast<std::uint64_t>(count_) * count_;
        if (area > std::numeric_limits<std::uint32_t>::max() / 255 || square > (1ull << 46)) return;
        shift_ = std::bit_width(255 * square);
        multiplier_ = ((1ull << shift_) + count_ - 1) / count_;
    }
    std::uint32_t operator()(std::uint32_t sum) const {
        if (multiplier_ == 0) return sum / count_;
        return static_cast<std::uint32_t>((sum * multiplier_) >> shift_);
    }

private:
    std::uint32_t count_;
    std::uint64_t multiplier_ = 0;
    int shift_ = 0;
};

// The straight ratios: how many source columns one output column stands for.
enum class Ratio { General, ThreeToTwo, TwoToOne, ThreeToOne };

struct Plan {
    std::uint64_t width = 0;
    std::vector<Span> rows;     // per output row
    std::vector<Span> columns;  // per output column
    std::uint64_t fewest_columns = 0, most_columns = 0;
    Ratio ratio = Ratio::General;
};

Ratio ratio_of(std::uint64_t width) {
    switch (width) {
    case 3 * max_width / 2: return Ratio::ThreeToTwo;
    case 2 * max_width: return Ratio::TwoToOne;
    case 3 * max_width: return Ratio::ThreeToOne;
    default: return Ratio::General;
    }
}

Plan plan_for(std::uint64_t width, std::uint64_t height, std::uint64_t out_height) {
    Plan plan{width, spans(height, out_height), spans(width, max_width)};
    const auto [fewest, most] = std::ranges::minmax(plan.columns, {}, &Span::count);
    plan.fewest_columns = fewest.count;
    plan.most_columns = most.count;
    plan.ratio = ratio_of(width);
    return plan;
}

// ---- any size ----

// The totals of `rows` source rows of `bytes` bytes each, `stride` bytes apart, into `sums`.
using SumRows = void (*)(const std::uint8_t* first, std::size_t stride, std::uint64_t rows, std::size_t bytes,
                         std::uint32_t* sums);

void sum_rows_portable(const std::uint8_t* first, std::size_t stride, std::uint64_t rows, std::size_t bytes,
                       std::uint32_t* sums) {
    for (std::size_t i = 0; i < bytes; ++i) sums[i] = first[i];
    for (std::uint64_t r = 1; r < rows; ++r) {
        const std::uint8_t* row = first + r * stride;
        for (std::size_t i = 0; i < bytes; ++i) sums[i] += row[i];
    }
}

#define VARNHOLT_AVX2 __attribute__((target("avx2,fma")))

VARNHOLT_AVX2 void sum_rows_avx2(const std::uint8_t* first, std::size_t stride, std::uint64_t rows, std::size_t bytes,
                                 std::uint32_t* sums) {
    std::size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        __m256i low = _mm256_setzero_si256();
        __m256i high = _mm256_setzero_si256();
        for (std::uint64_t r = 0; r < rows; ++r) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + r * stride + i));
            low = _mm256_add_epi32(low, _mm256_cvtepu8_epi32(v));
            high = _mm256_add_epi32(high, _mm256_cvtepu8_epi32(_mm_srli_si128(v, 8)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i + 8), high);
    }
    if (i < bytes) sum_rows_portable(first + i, stride, rows, bytes - i, sums + i);
}

void scale_general(const Plan& plan, const std::uint8_t* rgb, std::uint8_t* out, SumRows sum_rows) {
    const std::size_t row_bytes = plan.width * 3;
    std::vector<std::uint32_t> sums(row_bytes);
    std::vector<Divider> dividers;
    for (const Span& row : plan.rows) {
        sum_rows(rgb + row.first * row_bytes, row_bytes, row.count, row_bytes, sums.data());
        // Every column span has one of at most two lengths, so a row needs no more dividers.
        dividers.clear();
        for (std::uint64_t n = plan.fewest_columns; n <= plan.most_columns; ++n) dividers.emplace_back(row.count, n);
        for (const Span& column : plan.columns) {
            const std::uint32_t* p = sums.data() + column.first * 3;
            std::uint32_t red = 0, green = 0, blue = 0;
            for (std::uint64_t c = 0; c < column.count; ++c, p += 3) {
                red += p[0];
                green += p[1];
                blue += p[2];
            }
            const Divider& divide = dividers[column.count - plan.fewest_columns];
            *out++ = static_cast<std::uint8_t>(divide(red));
            *out++ = static_cast<std::uint8_t>(divide(green));
            *out++ = static_cast<std::uint8_t>(divide(blue));
        }
    }
}

// ---- the straight ratios, AVX2 ----

// One 16-byte lane of a source row gives two output pixels: `lane_bytes` source bytes, loaded at
// the lane's start and, for 3:1, again 6 bytes on. The first load is shuffled into pairs of bytes
// of one channel and added pairwise; the second gives the third column of each output pixel.
struct Shape {
    int lane_bytes;
    std::array<std::int8_t, 16> pairs;
    std::array<std::int8_t, 16> singles;  // 16-bit values; all -1 when there are none
};

constexpr Shape three_to_two{
    9, {0, 0, 1, 1, 2, 2, 3, 6, 4, 7, 5, 8, -1, -1, -1, -1}, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
constexpr Shape two_to_one{
    12, {0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11, -1, -1, -1, -1}, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
constexpr Shape three_to_one{
    18, {0, 3, 1, 4, 2, 5, 9, 12, 10, 13, 11, 14, -1, -1, -1, -1}, {0, -1, 1, -1, 2, -1, 9, -1, 10, -1, 11, -1, -1, -1, -1, -1}};

// The columns a straight ratio adds per output pixel (a lone column of 3:2 counted twice).
std::uint64_t columns_added(Ratio ratio) { return ratio == Ratio::ThreeToOne ? 3 : 2; }

// How far past the lane's data the lane's loads reach at most.
constexpr std::size_t load_overrun = 16;
// How far ahead of its loads a row is fetched into the cache.
constexpr std::size_t read_ahead = 1024;

// Division of 16-bit sums of up to 255 × count by count (2 or more) as the high half of a 16-bit
// multiply: exact when m = ceil(2^16 / count) overshoots 2^16 by so little that
// (m × count − 2^16) × 255 × count < 2^16, as it does for every count the straight ratios meet
// on a screen (for a power of two the overshoot is 0).
std::optional<std::uint16_t> multiplier16(std::uint64_t count) {
    if (count < 2 || 255 * count > 0xFFFF) return std::nullopt;
    const std::uint64_t multiplier = ((1u << 16) + count - 1) / count;
    if ((multiplier * count - (1u << 16)) * 255 * count >= (1u << 16)) return std::nullopt;
    return static_cast<std::uint16_t>(multiplier);
}

// Whether the straight kernel's 16-bit sums and dividers hold for every output row of the plan.
bool straight_fits(const Plan& plan) {
    if (plan.ratio == Ratio::General) return false;
    for (const Span& row : plan.rows) {
        if (!multiplier16(row.count * columns_added(plan.ratio))) return false;
    }
    return true;
}

#define VARNHOLT_AVX2_INLINE VARNHOLT_AVX2 __attribute__((always_inline)) inline

VARNHOLT_AVX2_INLINE __m256i avx2_lanes(const std::uint8_t* first, const std::uint8_t* second) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
}

// Asks for the cache line `ahead` bytes past `p`, which may lie past the frame (a prefetch never
// faults): the address is worked out as a number, not as a pointer past its object.
VARNHOLT_AVX2_INLINE void prefetch(const std::uint8_t* p, std::size_t ahead) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + ahead), _MM_HINT_T0);
}

VARNHOLT_AVX2_INLINE __m256i avx2_twice(const std::array<std::int8_t, 16>& mask) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask.data())));
}

// The sums of two pairs of output pixels, `first` and `second` (lane numbers along the row), over
// the source rows of an output row: in each 128-bit lane six 16-bit values and two zeros. `Rows`
// is the number of source rows when it is known when compiling, else 0 and `count` gives it.
template <const Shape& S, int Rows>
VARNHOLT_AVX2_INLINE __m256i avx2_sums(const std::uint8_t* const* rows, std::uint64_t count, std::size_t first,
                                       std::size_t second) {
    const __m256i pairs = avx2_twice(S.pairs);
    const __m256i ones = _mm256_set1_epi8(1);
    __m256i sum = _mm256_setzero_si256();
    for (std::uint64_t r = 0; r < (Rows > 0 ? Rows : count); ++r) {
        const std::uint8_t* a = rows[r] + first * S.lane_bytes;
        const std::uint8_t* b = rows[r] + second * S.lane_bytes;
        sum = _mm256_add_epi16(sum, _mm256_maddubs_epi16(_mm256_shuffle_epi8(avx2_lanes(a, b), pairs), ones));
        if constexpr (S.singles[0] >= 0) {
            sum = _mm256_add_epi16(sum, _mm256_shuffle_epi8(avx2_lanes(a + 6, b + 6), avx2_twice(S.singles)));
        }
    }
    return sum;
}

constexpr std::array<std::int8_t, 16> lane_bytes_side_by_side{0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1};

// One output row from the `count` source rows it stands for, eight pixels (four lanes, 24 bytes)
// a round, into `out` with 8 bytes to spare.
template <const Shape& S, int Rows>
VARNHOLT_AVX2 void output_row_avx2(const std::uint8_t* const* rows, std::uint64_t count, std::uint16_t multiplier,
                                   std::uint8_t* out) {
    const __m256i by = _mm256_set1_epi16(static_cast<std::int16_t>(multiplier));
    // The bytes of the lanes' six values, side by side, and then the two 128-bit lanes' 12 bytes.
    const __m256i gather = avx2_twice(lane_bytes_side_by_side);
    const __m256i together = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    for (std::size_t round = 0; round < max_width / 8; ++round) {
        // Lanes 0 and 2 in one register and 1 and 3 in the other, so that packing them to bytes
        // puts lanes 0 and 1 in the low 128 bits and 2 and 3 in the high ones.
        const std::size_t lane = 4 * round;
        // The frame is read once, from memory rather than the caches: its rows are asked for a
        // kilobyte ahead of the lanes in use.
        for (std::uint64_t r = 0; r < (Rows > 0 ? Rows : count); ++r) {
            prefetch(rows[r] + lane * S.lane_bytes, read_ahead);
        }
        const __m256i even = _mm256_mulhi_epu16(avx2_sums<S, Rows>(rows, count, lane, lane + 2), by);
        const __m256i odd = _mm256_mulhi_epu16(avx2_sums<S, Rows>(rows, count, lane + 1, lane + 3), by);
        const __m256i bytes =
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(_mm256_packus_epi16(even, odd), gather), together);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 24 * round), bytes);
    }
}

template <const Shape& S>
void scale_straight_avx2(const Plan& plan, std::span<const std::uint8_t> rgb, std::uint8_t* out) {
    const std::size_t row_bytes = plan.width * 3;
    // The loads of a row's last lanes reach past it: a row too near the end of the frame's bytes
    // (only ever the last) is read from a copy with room after it.
    std::vector<std::uint8_t> padded;
    std::vector<const std::uint8_t*> sources;
    // A row's last store reaches 8 bytes past it, into the next row: the last row is made here.
    std::array<std::uint8_t, 3 * max_width + 8> last;
    for (const Span& row : plan.rows) {
        std::uint8_t* line = &row == &plan.rows.back() ? last.data() : out;
        sources.clear();
        for (std::uint64_t r = row.first; r < row.first + row.count; ++r) {
            const std::uint8_t* source = rgb.data() + r * row_bytes;
            if ((r + 1) * row_bytes + load_overrun > rgb.size()) {
                padded.assign(source, source + row_bytes);
                padded.resize(row_bytes + load_overrun);
                source = padded.data();
            }
            sources.push_back(source);
        }
        const std::uint16_t divide = *multiplier16(row.count * columns_added(plan.ratio));
        // The usual counts get loops unrolled for them.
        switch (row.count) {
        case 1: output_row_avx2<S, 1>(sources.data(), 1, divide, line); break;
        case 2: output_row_avx2<S, 2>(sources.data(), 2, divide, line); break;
        case 3: output_row_avx2<S, 3>(sources.data(), 3, divide, line); break;
        default: output_row_avx2<S, 0>(sources.data(), row.count, divide, line); break;
        }
        if (line == last.data()) std::memcpy(out, last.data(), 3 * max_width);
        out += 3 * max_width;
    }
}

}  // namespace

void downscale_into(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> rgb, std::uint8_t* out,
                    viewer::Simd simd) {
    const std::uint64_t out_h = scaled_height(width, height);
    if (out_h == 0) return;
    const Plan plan = plan_for(width, height, out_h);
    const bool avx2 = viewer::usable_simd(simd) != viewer::Simd::Portable;
    if (avx2 && straight_fits(plan)) {
        switch (plan.ratio) {
        case Ratio::ThreeToTwo: scale_straight_avx2<three_to_two>(plan, rgb, out); return;
        case Ratio::TwoToOne: scale_straight_avx2<two_to_one>(plan, rgb, out); return;
        case Ratio::ThreeToOne: scale_straight_avx2<three_to_one>(plan, rgb, out); return;
        case Ratio::General: break;
        }
    }
    scale_general(plan, rgb.data(), out, avx2 ? sum_rows_avx2 : sum_rows_portable);
}

Image downscale(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> rgb, viewer::Simd simd) {
    const std::uint64_t out_h = scaled_height(width, height);
    Image image{max_width, out_h, std::vector<std::uint8_t>(max_width * out_h * 3, 0)};
    downscale_into(width, height, rgb, image.rgb.data(), simd);
    return image;
}

}  // namespace ai::snapshot
