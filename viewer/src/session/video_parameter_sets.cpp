#include "session/video_parameter_sets.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace session {

namespace {

// The bits of a payload, most significant first. The first read that fails (past the end, an
// Exp-Golomb code longer than the 32 bits the standard allows, a value out of its range) keeps
// its reason, and every read after it gives 0: the caller checks once, at the end.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint32_t bits(int count, const char* field) {
        std::uint32_t value = 0;
        for (int i = 0; i < count && error_.empty(); ++i) {
            if (at_ >= bytes_.size() * 8) {
                fail(fmt::format("the parameter set ends before its {}", field));
                return 0;
            }
            value = value << 1 | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u);
            ++at_;
        }
        return error_.empty() ? value : 0;
    }

    bool flag(const char* field) { return bits(1, field) == 1; }

    std::uint32_t ue(const char* field, std::uint32_t most = 0xFFFF'FFFEu) {
        int zeros = 0;
        while (error_.empty() && bits(1, field) == 0) {
            if (++zeros > 31) fail(fmt::format("the code of {} is longer than 32 bits", field));
        }
        const auto value = static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + bits(zeros, field));
        if (error_.empty() && value > most) fail(fmt::format("{} {} is out of range (at most {})", field, value, most));
        return error_.empty() ? value : 0;
    }

    std::int64_t se(const char* field, std::int64_t least = INT64_MIN, std::int64_t most = INT64_MAX) {
        const std::int64_t k = ue(field);
        const std::int64_t value = k % 2 == 1 ? (k + 1) / 2 : -(k / 2);
        if (error_.empty() && (value < least || value > most)) fail(fmt::format("{} {} is out of range", field, value));
        return error_.empty() ? value : 0;
    }

    void fail(std::string why) {
        if (error_.empty()) error_ = std::move(why);
    }
    const std::string& error() const { return error_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    std::string error_;
};

// Profiles whose sequence parameter sets carry the chroma format, bit depths and scaling lists.
bool has_chroma_fields(unsigned profile) {
    static constexpr unsigned profiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    return std::find(std::begin(profiles), std::end(profiles), profile) != std::end(profiles);
}

// Skips one scaling list: only its deltas are coded.
void skip_scaling_list(BitReader& in, int size) {
    std::int64_t last = 8;
    std::int64_t next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) next = (last + in.se("delta_scale", -128, 127) + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// The largest level the standard defines holds 139,264 macroblocks a frame, and a frame at most
// sqrt(8 × that) = 1,055 macroblocks wide or high.
constexpr unsigned most_mbs_per_frame = 139'264;
constexpr unsigned most_mbs_per_side = 1'055;

}  // namespace

std::vector<NalUnit> nal_units(std::span<const std::uint8_t> unit) {
    std::vector<NalUnit> units;
    const std::size_t size = unit.size();
    std::size_t start = 0;  // of the current unit's bytes, when `open`
    bool open = false;
    auto close = [&](std::size_t end) {
        // The zero bytes before a start code (a four-byte start code's first, or padding) end no
        // unit's syntax.
        while (end > start && unit[end - 1] == 0) --end;
        if (end > start) units.push_back({unit[start] & 0x1F, unit.subspan(start, end - start)});
    };
    for (std::size_t i = 0; i + 2 < size; ++i) {
        if (unit[i + 2] > 1) {
            i += 2;  // no start code can begin at i, i + 1 or i + 2
            continue;
        }
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            if (open) close(i);
            start = i + 3;
            open = true;
            i += 2;
        }
    }
    if (open) close(size);
    return units;
}

std::vector<std::uint8_t> payload_of(const NalUnit& nal) {
    std::vector<std::uint8_t> payload;
    if (nal.bytes.size() < 2) return payload;
    payload.reserve(nal.bytes.size() - 1);
    int zeros = 0;
    for (const std::uint8_t byte : nal.bytes.subspan(1)) {
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        payload.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return payload;
}

std::expected<SequenceParameters, std::string> read_sequence_parameters(std::span<const std::uint8_t> payload) {
    BitReader in(payload);
    SequenceParameters sps;
    sps.profile = in.bits(8, "profile_idc");
    in.bits(8, "constraint flags");
    in.bits(8, "level_idc");
    sps.id = in.ue("seq_parameter_set_id", 31);

    bool separate_colour_planes = false;
    if (has_chroma_fields(sps.profile)) {
        sps.chroma_format = in.ue("chroma_format_idc", 3);
        if (sps.chroma_format == 3) separate_colour_planes = in.flag("separate_colour_plane_flag");
        in.ue("bit_depth_luma_minus8", 6);
        in.ue("bit_depth_chroma_minus8", 6);
        in.flag("qpprime_y_zero_transform_bypass_flag");
        if (in.flag("seq_scaling_matrix_present_flag")) {
            const int lists = sps.chroma_format == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                if (in.flag("seq_scaling_list_present_flag")) skip_scaling_list(in, i < 6 ? 16 : 64);
            }
        }
    }

    in.ue("log2_max_frame_num_minus4", 12);
    const std::uint32_t order_type = in.ue("pic_order_cnt_type", 2);
    if (order_type == 0) {
        in.ue("log2_max_pic_order_cnt_lsb_minus4", 12);
    } else if (order_type == 1) {
        in.flag("delta_pic_order_always_zero_flag");
        in.se("offset_for_non_ref_pic");
        in.se("offset_for_top_to_bottom_field");
        const std::uint32_t cycle = in.ue("num_ref_frames_in_pic_order_cnt_cycle", 255);
        for (std::uint32_t i = 0; i < cycle; ++i) in.se("offset_for_ref_frame");
    }
    sps.reference_frames = in.ue("max_num_ref_frames", 16);
    in.flag("gaps_in_frame_num_value_allowed_flag");

    sps.width_in_mbs = in.ue("pic_width_in_mbs_minus1", most_mbs_per_side - 1) + 1;
    const std::uint32_t map_units = in.ue("pic_height_in_map_units_minus1", most_mbs_per_side - 1) + 1;
    sps.frame_mbs_only = in.flag("frame_mbs_only_flag");
    if (!sps.frame_mbs_only) in.flag("mb_adaptive_frame_field_flag");
    sps.height_in_mbs = map_units * (sps.frame_mbs_only ? 1 : 2);
    if (sps.height_in_mbs > most_mbs_per_side || sps.width_in_mbs * sps.height_in_mbs > most_mbs_per_frame) {
        in.fail(fmt::format("a frame of {}x{} macroblocks is larger than any level allows", sps.width_in_mbs, sps.height_in_mbs));
    }
    in.flag("direct_8x8_inference_flag");

    // Cropping counts in steps of the chroma sampling (single samples where there is no chroma or
    // it is as dense as luma), and in twice as many rows when a frame may be two fields.
    std::uint64_t left = 0, right = 0, top = 0, bottom = 0;
    if (in.flag("frame_cropping_flag")) {
        left = in.ue("frame_crop_left_offset");
        right = in.ue("frame_crop_right_offset");
        top = in.ue("frame_crop_top_offset");
        bottom = in.ue("frame_crop_bottom_offset");
    }
    const unsigned chroma_type = separate_colour_planes ? 0 : sps.chroma_format;
    const unsigned crop_x = chroma_type == 1 || chroma_type == 2 ? 2 : 1;
    const unsigned crop_y = (chroma_type == 1 ? 2 : 1) * (sps.frame_mbs_only ? 1 : 2);
    const std::uint64_t coded_width = std::uint64_t{sps.width_in_mbs} * 16;
    const std::uint64_t coded_height = std::uint64_t{sps.height_in_mbs} * 16;
    if ((left + right) * crop_x >= coded_width || (top + bottom) * crop_y >= coded_height) {
        in.fail(fmt::format("the cropping leaves nothing of a {}x{} frame", coded_width, coded_height));
    }
    in.flag("vui_parameters_present_flag");
    if (!in.error().empty()) return std::unexpected(in.error());
    sps.width = static_cast<std::uint32_t>(coded_width - (left + right) * crop_x);
    sps.height = static_cast<std::uint32_t>(coded_height - (top + bottom) * crop_y);
    return sps;
}

}  // namespace session
