/*
 * Checks how H.264 bytes are split into NAL units, stripped to payloads and read as sequence
 * parameter sets. The first tests compare hex strings with what nal_units and payload_of return.
 * Sets recorded from encoders then go through payload_of into read_sequence_parameters, both whole
 * and cut short. For values no recorded set holds, a case changes a few members of Fields,
 * written() turns them into payload bits with a BitWriter, and the reader gets those bits
 * directly. Accepted cases compare the size, and refused ones look for the field's name and value
 * or the limit broken in the error text.
 */
#include "session/video_parameter_sets.h"

#include <bit>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "hex.h"

namespace {

using testing_support::from_hex;
using testing_support::to_hex;

std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> span) { return {span.begin(), span.end()}; }

TEST(NalUnits, SplitAtStartCodesWithoutTheirZerosOrWhatPrecedesTheFirst) {
    struct Case {
        const char* what;
        const char* unit;
        std::vector<std::pair<int, std::string>> nals;  // type, bytes
    };
    // In "ff 17 00 00 01 65 01 00 00 01 41 cc 00 00" the two bytes before the first start code
    // belong to no unit, and the closing zeros are not part of 41 cc. The escaped case keeps its
    // 03, since splitting leaves emulation prevention bytes in place; only payload_of takes them
    // out. Header e7 has low bits 00111, so its type is 7 in spite of the higher bits set.
    const Case cases[] = {
        {"nothing", "", {}},
        {"no start code", "67 42 c0 15", {}},
        {"a start code alone", "00 00 01", {}},
        {"three-byte start code", "00 00 01 67 aa", {{7, "67aa"}}},
        {"four-byte start codes", "00 00 00 01 67 aa 00 00 00 01 68 bb", {{7, "67aa"}, {8, "68bb"}}},
        {"bytes before the first start code and zeros at the end", "ff 17 00 00 01 65 01 00 00 01 41 cc 00 00",
         {{5, "6501"}, {1, "41cc"}}},
        {"an empty unit between start codes", "00 00 01 00 00 01 68 ee", {{8, "68ee"}}},
        {"an escaped 01 is no start code", "00 00 01 65 00 00 03 01 00 00 01 41", {{5, "65000003 01"}, {1, "41"}}},
        {"00 00 02 is no start code", "00 00 01 65 00 00 02 07", {{5, "65000002 07"}}},
        {"the type is the header's low five bits", "00 00 01 e7 01 00 00 01 0f 02", {{7, "e701"}, {15, "0f02"}}},
    };
    for (const Case& c : cases) {
        // Named rather than passed as a temporary, so that the bytes stay alive for the whole loop
        // over the units found in them.
        const auto unit = from_hex(c.unit);
        std::vector<std::pair<int, std::string>> got;
        for (const auto& nal : session::nal_units(unit)) got.emplace_back(nal.type, to_hex(bytes_of(nal.bytes)));
        std::vector<std::pair<int, std::string>> expected;
        // The round trip through from_hex drops the spaces of the table, so "65000003 01" compares
        // equal to the same bytes printed without one.
        for (const auto& [type, hex] : c.nals) expected.emplace_back(type, to_hex(from_hex(hex)));
        EXPECT_EQ(got, expected) << c.what;
    }
}

TEST(NalUnits, PayloadDropsTheHeaderAndEachEmulationPreventionByte) {
    struct Case {
        const char* nal;
        const char* payload;
    };
    // A 03 is dropped only after two zeros, and the count of zeros starts again after it. So 00 00
    // 03 00 00 03 03 loses its first two 03s and keeps the last, while the 03 in 00 03 follows a
    // single zero and stays. A 03 that ends the unit after two zeros is dropped too.
    const Case cases[] = {
        {"", ""},
        {"67", ""},
        {"67 42 c0", "42 c0"},
        {"67 00 00 03 01", "00 00 01"},
        {"67 00 00 03 00 00 03 03", "00 00 00 00 03"},
        {"67 00 03 00 00 03", "00 03 00 00"},
        {"67 00 00 03 03 00 00 03 02", "00 00 03 00 00 02"},
    };
    for (const Case& c : cases) {
        const auto nal = from_hex(c.nal);
        EXPECT_EQ(to_hex(session::payload_of({7, nal})), to_hex(from_hex(c.payload))) << c.nal;
    }
}

// Takes a whole NAL unit, header included. The type is the header's low five bits, and an empty
// unit gets type 0 so that nal[0] is not read.
std::expected<session::SequenceParameters, std::string> read(const std::vector<std::uint8_t>& nal) {
    return session::read_sequence_parameters(session::payload_of({nal.empty() ? 0 : nal[0] & 0x1F, nal}));
}

// Sequence parameter sets as encoders wrote them, for pictures of known sizes.
struct Encoded {
    const char* what;
    const char* nal;
    unsigned profile, id, chroma_format;
    // The size after cropping, which need not be a multiple of 16.
    std::uint32_t width, height;
    std::optional<unsigned> reference_frames;  // where the encoder was told
    bool frame_mbs_only = true;
};
const Encoded encoded[] = {
    {"OpenH264 baseline 64x48", "67 42 c0 15 8c 8d 42 39 00 f0 88 46 a0", 66, 0, 1, 64, 48, 1},
    {"OpenH264 baseline 320x240", "67 42 c0 15 8c 8d 40 a0 f9 00 f0 88 46 a0", 66, 0, 1, 320, 240, 1},
    {"OpenH264 second keyframe's set, id 1", "67 42 c0 15 43 23 50 8e 40 3c 22 11 a8", 66, 1, 1, 64, 48, 1},
    {"x264 baseline, picture order type 2", "67 42 c0 0a d9 04 7b 01 10 00 00 03 00 10 00 00 03 03 c8 f1 22 64 80", 66, 0,
     1, 64, 48, std::nullopt},
    {"x264 1920x1080, cropped from 1088", "67 42 c0 28 da 01 e0 08 9f 97 01 10 00 00 03 00 10 00 00 03 03 c8 f1 83 2a", 66,
     0, 1, 1920, 1080, std::nullopt},
    {"x264 main", "67 4d 40 0a ec a2 3d 80 88 00 00 03 00 08 00 00 03 01 e4 78 91 2c b0", 77, 0, 1, 64, 48, std::nullopt},
    {"x264 high 100x60, cropped right and bottom",
     "67 64 00 0a ac d9 47 27 9e f0 11 00 00 03 00 01 00 00 03 00 3c 8f 12 25 96", 100, 0, 1, 100, 60, std::nullopt},
    {"x264 high, 16 reference frames", "67 64 00 0a ac 76 11 11 ec 04 40 00 00 03 00 40 00 00 0f 23 c4 89 61 18", 100, 0, 1,
     64, 48, 16},
    {"x264 high, coded as fields", "67 64 00 15 ac d9 44 4f cb 80 88 00 00 03 00 08 00 00 03 01 e4 f8 a1 4c b0", 100, 0, 1,
     64, 48, std::nullopt, false},
    {"x264 high 10", "67 6e 00 0a a6 cd 94 47 b0 11 00 00 03 00 01 00 00 03 00 3c 8f 12 25 96", 110, 0, 1, 64, 48,
     std::nullopt},
    {"x264 high 4:2:2", "67 7a 00 0a bc d9 44 7b 01 10 00 00 03 00 10 00 00 03 03 c8 f1 22 59 60", 122, 0, 2, 64, 48,
     std::nullopt},
    {"x264 high 4:4:4", "67 f4 00 0a 91 9b 28 8f 60 22 00 00 03 00 02 00 00 03 00 79 1e 24 4b 2c", 244, 0, 3, 64, 48,
     std::nullopt},
};

TEST(SequenceParameters, EncodersSetsGiveThePictureSize) {
    for (const Encoded& e : encoded) {
        const auto sps = read(from_hex(e.nal));
        // Stops the test on a refusal, because the checks below dereference the result.
        ASSERT_TRUE(sps.has_value()) << e.what << ": " << sps.error();
        EXPECT_EQ(sps->profile, e.profile) << e.what;
        EXPECT_EQ(sps->id, e.id) << e.what;
        EXPECT_EQ(sps->chroma_format, e.chroma_format) << e.what;
        EXPECT_EQ(sps->width, e.width) << e.what;
        EXPECT_EQ(sps->height, e.height) << e.what;
        EXPECT_EQ(sps->frame_mbs_only, e.frame_mbs_only) << e.what;
        // The coded width is the picture's rounded up to whole macroblocks: for 100 columns, 115 /
        // 16 gives 7, so 112 are coded and 12 cropped away.
        EXPECT_EQ(sps->width_in_mbs, (e.width + 15) / 16) << e.what;
        // A frame coded as two fields is a whole number of macroblock pairs high.
        EXPECT_EQ(sps->height_in_mbs, e.frame_mbs_only ? (e.height + 15) / 16 : (e.height + 31) / 32 * 2) << e.what;
        if (e.reference_frames) {
            EXPECT_EQ(sps->reference_frames, *e.reference_frames) << e.what;
        }
    }
}

// Cuts each payload at every byte length. Up to the byte with the VUI flag the reader must report
// missing data; from there on the size must match the whole set, although the VUI data that
// follows is still cut off.
TEST(SequenceParameters, ACutSetIsRefusedUntilItHoldsTheVuiFlagThenReadsAsWhole) {
    for (const Encoded& e : encoded) {
        const auto nal = from_hex(e.nal);
        const auto payload = session::payload_of({7, nal});
        const auto whole = session::read_sequence_parameters(payload);
        ASSERT_TRUE(whole.has_value()) << e.what;
        bool reads = false;
        for (std::size_t length = 0; length <= payload.size(); ++length) {
            const auto cut = session::read_sequence_parameters(std::span(payload).first(length));
            // Set at the first length that reads and never cleared, so a longer cut that fails
            // again is an error.
            if (!reads && cut) reads = true;
            if (reads) {
                ASSERT_TRUE(cut.has_value()) << e.what << " cut to " << length << ": " << cut.error();
                EXPECT_EQ(cut->width, whole->width) << e.what << " cut to " << length;
                EXPECT_EQ(cut->height, whole->height) << e.what << " cut to " << length;
            } else {
                // Asks for the reason as well: a cut set must be refused for its missing bits, not
                // because a half-read field looked out of range.
                EXPECT_NE(cut.error().find("ends before"), std::string::npos) << e.what << " cut to " << length << ": " << cut.error();
            }
        }
        EXPECT_TRUE(reads) << e.what;
    }
}

// Writes the bits of a sequence parameter set field by field, so that a test can put any value
// in any field.
class BitWriter {
public:
    // Appends the lowest `count` bits of the value, highest first. A count of 0 writes nothing,
    // which ue(0) relies on.
    void bits(int count, std::uint64_t value) {
        for (int i = count - 1; i >= 0; --i) bits_.push_back((value >> i) & 1);
    }
    // Unsigned Exp-Golomb code: value + 1 in binary, preceded by one zero fewer than it has bits.
    // For 3 that is 100 after two zeros, 00100; for 0 it is a single 1.
    void ue(std::uint64_t value) {
        const int length = std::bit_width(value + 1);
        bits(length - 1, 0);
        bits(length, value + 1);
    }
    // Signed values take turns in the unsigned code: 1, -1, 2, -2 become 1, 2, 3, 4. Positive ones
    // get the odd numbers, zero and negative ones the even.
    void se(std::int64_t value) { ue(value > 0 ? 2 * static_cast<std::uint64_t>(value) - 1 : 2 * static_cast<std::uint64_t>(-value)); }
    // The stop bit and the zero bits that fill its byte end the payload.
    std::vector<std::uint8_t> payload() {
        // This adds to the stored bits, so payload() has to be the last call on a writer and be
        // made once.
        bits(1, 1);
        while (bits_.size() % 8 != 0) bits_.push_back(0);
        std::vector<std::uint8_t> out(bits_.size() / 8);
        // The first bit written lands in the highest bit of the first byte.
        for (std::size_t i = 0; i < bits_.size(); ++i) out[i / 8] |= static_cast<std::uint8_t>(bits_[i] << (7 - i % 8));
        return out;
    }

private:
    std::vector<int> bits_;
};

struct Fields {
    unsigned profile = 66;
    unsigned level = 30;
    // A function instead of a number, so that a case can also write a code that ue() would not be
    // asked for by value.
    std::function<void(BitWriter&)> id = [](BitWriter& out) { out.ue(0); };
    // This and the members down to scaling_delta are written only for profiles 100 and 244; with
    // another profile, setting them changes nothing.
    std::uint64_t chroma_format = 1;
    bool separate_colour_planes = false;
    std::uint64_t bit_depth_luma_minus8 = 0;
    std::uint64_t bit_depth_chroma_minus8 = 0;
    std::optional<std::int64_t> scaling_delta;  // every list present, each delta this one
    std::uint64_t log2_max_frame_num_minus4 = 0;
    std::uint64_t order_type = 0;
    std::uint64_t log2_max_order_lsb_minus4 = 2;
    std::vector<std::int64_t> order_offsets;  // picture order type 1: one per reference frame of the cycle
    // Written as it stands, apart from the length of order_offsets. The two must agree in a set
    // meant to be read, or the fields after them are read from the wrong bits.
    std::uint64_t cycle = 0;
    std::uint64_t reference_frames = 1;
    std::uint64_t width_in_mbs_minus1 = 3;
    std::uint64_t height_in_map_units_minus1 = 2;
    bool frame_mbs_only = true;
    // Counted in crop units, not pixels; how many pixels a unit covers depends on the chroma
    // format and on frame_mbs_only.
    std::optional<std::array<std::uint64_t, 4>> crop;  // left, right, top, bottom
};

// Writes the fields in the order of the H.264 syntax, each condition deciding whether a field is
// present at all. A bit too many or too few here would shift everything behind it. The result has
// no NAL header and no emulation prevention bytes, so it goes to read_sequence_parameters without
// payload_of.
std::vector<std::uint8_t> written(const Fields& f) {
    BitWriter out;
    out.bits(8, f.profile);
    out.bits(8, 0);
    out.bits(8, f.level);
    f.id(out);
    if (f.profile == 100 || f.profile == 244) {
        out.ue(f.chroma_format);
        if (f.chroma_format == 3) out.bits(1, f.separate_colour_planes);
        out.ue(f.bit_depth_luma_minus8);
        out.ue(f.bit_depth_chroma_minus8);
        out.bits(1, 0);
        out.bits(1, f.scaling_delta.has_value());
        if (f.scaling_delta) {
            // 4:4:4 has six 8x8 lists instead of two, which makes 12 lists with the six 4x4 ones.
            for (int list = 0; list < (f.chroma_format == 3 ? 12 : 8); ++list) {
                out.bits(1, 1);
                // Mirrors the reading: a delta is coded while the next scale is not 0.
                std::int64_t last = 8, next = 8;
                for (int j = 0; j < (list < 6 ? 16 : 64); ++j) {
                    if (next != 0) {
                        out.se(*f.scaling_delta);
                        // Scales wrap at 256. From 8, a delta of 3 gives 11, 14 and so on, while
                        // -8 gives 0 at once, so that list holds a single delta.
                        next = (last + *f.scaling_delta + 256) % 256;
                    }
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    out.ue(f.log2_max_frame_num_minus4);
    out.ue(f.order_type);
    if (f.order_type == 0) out.ue(f.log2_max_order_lsb_minus4);
    if (f.order_type == 1) {
        out.bits(1, 0);
        // One negative and one positive offset, so that both signs of the code have to be read
        // past.
        out.se(-2);
        out.se(1);
        out.ue(f.cycle);
        for (const std::int64_t offset : f.order_offsets) out.se(offset);
    }
    out.ue(f.reference_frames);
    out.bits(1, 0);
    out.ue(f.width_in_mbs_minus1);
    out.ue(f.height_in_map_units_minus1);
    out.bits(1, f.frame_mbs_only);
    // The flag for macroblock-adaptive coding exists only in sets that allow fields.
    if (!f.frame_mbs_only) out.bits(1, 0);
    out.bits(1, 1);
    out.bits(1, f.crop.has_value());
    if (f.crop) {
        for (const std::uint64_t offset : *f.crop) out.ue(offset);
    }
    out.bits(1, 0);  // no VUI
    return out.payload();
}

TEST(SequenceParameters, EveryFieldThatComesBeforeTheSizeIsReadPast) {
    struct Case {
        const char* what;
        std::function<void(Fields&)> set;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        {"baseline", [](Fields&) {}, 64, 48},
        {"high profile with all eight scaling lists",
         [](Fields& f) {
             f.profile = 100;
             f.scaling_delta = 3;
             f.width_in_mbs_minus1 = 79;
             f.height_in_map_units_minus1 = 44;
         },
         1280, 720},
        {"a scaling list that ends early on a zero scale",
         [](Fields& f) {
             f.profile = 100;
             f.scaling_delta = -8;
         },
         64, 48},
        {"4:4:4 with twelve scaling lists and colour planes coded apart, cropped in luma samples",
         [](Fields& f) {
             f.profile = 244;
             f.chroma_format = 3;
             f.separate_colour_planes = true;
             f.scaling_delta = 1;
             // With 4:4:4 a crop unit is one sample each way: 64 - 1 - 2 is 61 and 48 - 3 - 4 is
             // 41.
             f.crop = {{1, 2, 3, 4}};
         },
         61, 41},
        {"4:4:4 cropped in luma samples",
         [](Fields& f) {
             f.profile = 244;
             f.chroma_format = 3;
             f.crop = {{1, 0, 0, 1}};
         },
         63, 47},
        {"monochrome cropped in luma samples",
         [](Fields& f) {
             f.profile = 100;
             f.chroma_format = 0;
             f.crop = {{0, 3, 5, 0}};
         },
         61, 43},
        {"4:2:2 cropped in pairs of columns",
         [](Fields& f) {
             f.profile = 100;
             f.chroma_format = 2;
             // 4:2:2 halves the chroma across but not down, so one unit is two columns or one row:
             // 64 - 2 by 48 - 1.
             f.crop = {{0, 1, 0, 1}};
         },
         62, 47},
        {"4:2:0 cropped in pairs of columns and rows", [](Fields& f) { f.crop = {{1, 1, 1, 1}}; }, 60, 44},
        {"fields: twice the map units, cropped in fours of rows",
         [](Fields& f) {
             f.frame_mbs_only = false;
             // Two map units are 2 x 2 x 16 = 64 rows. A crop unit is 2 rows for 4:2:0, doubled
             // for fields, so 2 units take 8 and leave 56.
             f.height_in_map_units_minus1 = 1;
             f.crop = {{0, 0, 0, 2}};
         },
         64, 56},
        {"picture order type 1 with a cycle of three",
         [](Fields& f) {
             f.order_type = 1;
             f.cycle = 3;
             f.order_offsets = {2, -4, 1000};
         },
         64, 48},
        {"picture order type 2", [](Fields& f) { f.order_type = 2; }, 64, 48},
        {"the largest ids and fields", [](Fields& f) {
             // The values here are the last accepted ones; the refusal test uses the next number
             // up for each: 32, 13, 13 and 17.
             f.id = [](BitWriter& out) { out.ue(31); };
             f.log2_max_frame_num_minus4 = 12;
             f.log2_max_order_lsb_minus4 = 12;
             f.reference_frames = 16;
         },
         64, 48},
        {"the widest frame of the largest level",
         [](Fields& f) {
             // 1055 x 132 macroblocks are 139260 and still accepted; one more row, 140315, is
             // refused below although each side is within its own range.
             f.width_in_mbs_minus1 = 1054;
             f.height_in_map_units_minus1 = 131;
         },
         16880, 2112},
    };
    for (const Case& c : cases) {
        Fields fields;
        c.set(fields);
        const auto sps = session::read_sequence_parameters(written(fields));
        ASSERT_TRUE(sps.has_value()) << c.what << ": " << sps.error();
        EXPECT_EQ(sps->width, c.width) << c.what;
        EXPECT_EQ(sps->height, c.height) << c.what;
    }
}

TEST(SequenceParameters, AFieldOutOfItsRangeIsRefusedByName) {
    struct Case {
        std::function<void(Fields&)> set;
        const char* error;  // a part of the error text
    };
    // Each case starts from a valid baseline set of 64x48 and sets one field (two where the
    // field is only coded for a profile, or the limit is on the product of two).
    const Case cases[] = {
        {[](Fields& f) { f.id = [](BitWriter& out) { out.ue(32); }; }, "seq_parameter_set_id 32 is out of range"},
        {[](Fields& f) {
             f.id = [](BitWriter& out) {
                 // 32 leading zeros announce 32 more bits after the 1, a longer code than the
                 // reader takes.
                 out.bits(32, 0);
                 out.bits(1, 1);
                 out.bits(32, 0);
             };
         },
         "code of seq_parameter_set_id is longer than 32 bits"},
        {[](Fields& f) { f.profile = 100; f.chroma_format = 4; }, "chroma_format_idc 4"},
        {[](Fields& f) { f.profile = 100; f.bit_depth_luma_minus8 = 7; }, "bit_depth_luma_minus8 7"},
        {[](Fields& f) { f.profile = 100; f.bit_depth_chroma_minus8 = 7; }, "bit_depth_chroma_minus8 7"},
        {[](Fields& f) { f.profile = 100; f.scaling_delta = -129; }, "delta_scale -129"},
        {[](Fields& f) { f.log2_max_frame_num_minus4 = 13; }, "log2_max_frame_num_minus4 13"},
        {[](Fields& f) { f.order_type = 3; }, "pic_order_cnt_type 3"},
        {[](Fields& f) { f.log2_max_order_lsb_minus4 = 13; }, "log2_max_pic_order_cnt_lsb_minus4 13"},
        {[](Fields& f) { f.order_type = 1; f.cycle = 256; }, "num_ref_frames_in_pic_order_cnt_cycle 256"},
        {[](Fields& f) { f.reference_frames = 17; }, "max_num_ref_frames 17"},
        {[](Fields& f) { f.width_in_mbs_minus1 = 1055; }, "pic_width_in_mbs_minus1 1055"},
        {[](Fields& f) { f.height_in_map_units_minus1 = 1055; }, "pic_height_in_map_units_minus1 1055"},
        {[](Fields& f) { f.width_in_mbs_minus1 = 1054; f.height_in_map_units_minus1 = 132; }, "1055x133 macroblocks"},
        {[](Fields& f) { f.frame_mbs_only = false; f.height_in_map_units_minus1 = 527; }, "4x1056 macroblocks"},
        {[](Fields& f) { f.crop = {{16, 16, 0, 0}}; }, "cropping leaves nothing of a 64x48 frame"},
        {[](Fields& f) { f.crop = {{0, 0, 0, 24}}; }, "cropping leaves nothing of a 64x48 frame"},
    };
    // The error text is compared in part, so its wording around the name and value may change
    // without breaking these cases.
    for (const Case& c : cases) {
        Fields fields;
        c.set(fields);
        const auto sps = session::read_sequence_parameters(written(fields));
        ASSERT_FALSE(sps.has_value()) << c.error;
        EXPECT_NE(sps.error().find(c.error), std::string::npos) << sps.error();
    }
}

}  // namespace
