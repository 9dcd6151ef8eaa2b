/*
 * Tests how a change of sequence parameter set travels through three layers. Tables of Annex B
 * units go first to ParameterSetGuard alone, then to a VideoDecoder, then to a VideoReceiver, and
 * each table states the answer expected for each unit. Order matters throughout: an answer depends
 * on the sets held from the units before, so each table entry gets a new guard, decoder or
 * receiver and feeds it the units in sequence. The last two tests use streams from the encoder and
 * compare the decoder under test with a second one that had an easier input, picture by picture.
 */
#include "session/video_guard.h"

#include <variant>

#include <gtest/gtest.h>

#include "h264_stream.h"
#include "hex.h"
#include "recording/recorder.h"
#include "session/pictures.h"
#include "session/video.h"
#include "session/video_parameter_sets.h"

namespace {

using testing_support::from_hex;
using Admission = session::ParameterSetGuard::Admission;

// An Annex B unit of the NAL units given in hexadecimal, each after a four-byte start code.
std::vector<std::uint8_t> unit_of(std::initializer_list<const char*> nals) {
    std::vector<std::uint8_t> unit;
    for (const char* nal : nals) {
        // The bytes are put in as given, without adding emulation prevention, so each string has
        // to be written as it would stand in a stream.
        unit.insert(unit.end(), {0, 0, 0, 1});
        const auto bytes = from_hex(nal);
        unit.insert(unit.end(), bytes.begin(), bytes.end());
    }
    return unit;
}

// Sets OpenH264's encoder wrote: id 0 at 64x48 and at 320x240, id 1 at 64x48 (and the 320x240
// set with its id made 1); the 64x48 and 320x240 sets as subset sets (type 15), and one cut short;
// a picture parameter set and the starts of slices.
constexpr const char* sps_64x48 = "67 42 c0 15 8c 8d 42 39 00 f0 88 46 a0";
constexpr const char* sps_320x240 = "67 42 c0 15 8c 8d 40 a0 f9 00 f0 88 46 a0";
constexpr const char* sps_id1 = "67 42 c0 15 43 23 50 8e 40 3c 22 11 a8";
constexpr const char* sps_id1_320x240 = "67 42 c0 15 43 23 50 28 3e 40 3c 22 11 a8";
// The subset sets repeat the bytes of the plain 64x48 and 320x240 sets except for the first, so a
// guard that told sets apart by id alone would see a change between the two kinds.
constexpr const char* subset_64x48 = "6f 42 c0 15 8c 8d 42 39 00 f0 88 46 a0";
constexpr const char* subset_320x240 = "6f 42 c0 15 8c 8d 40 a0 f9 00 f0 88 46 a0";
// The first three bytes of sps_64x48, which end before the level.
constexpr const char* sps_cut = "67 42 c0";
constexpr const char* pps = "68 ce 3c 80";
constexpr const char* idr = "65 b8 00 04 00 00 7f f0";
constexpr const char* p_slice = "41 e0 00 40 00 be 47";

// What the guard says of one unit: an admission, or a refusal whose text holds the string.
using Verdict = std::variant<Admission, std::string>;

// Each verdict depends on the units before it in the same case, so inserting or moving a unit can
// change the ones expected after it.
TEST(ParameterSetGuard, EachIdKeepsOneSetUntilTheDecoderStartsOver) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::vector<std::uint8_t>, Verdict>> units;  // in order, with the verdict on each
    };
    const Verdict decode = Admission::Decode;
    const Verdict start_over = Admission::StartOverThenDecode;
    // The last unit of a case often shows what the guard kept. After a start-over caused by set 0,
    // set 1 at 320x240 is plain Decode, because the 64x48 set 1 was dropped too. After a refused
    // change to 320x240, a P slice followed by the 64x48 set is still Decode; had the refused set
    // been held, this would be a change after a picture. When the very first unit is refused,
    // 320x240 is then taken as a first set.
    const Case cases[] = {
        {"the first sets are taken as they come", {{unit_of({sps_64x48, pps, idr}), decode}, {unit_of({p_slice}), decode}}},
        {"a set sent again as it was changes nothing, before a picture or after one",
         {{unit_of({sps_64x48, pps, idr}), decode},
          {unit_of({sps_64x48, pps, p_slice}), decode},
          {unit_of({p_slice, sps_64x48}), decode}}},
        {"a set before a three-byte or a four-byte start code is the same set",
         {{from_hex("00 00 01 67 42 c0 15 8c 8d 42 39 00 f0 88 46 a0 00 00 01 68 ce 3c 80"), decode},
          {from_hex("00 00 01 67 42 c0 15 8c 8d 42 39 00 f0 88 46 a0 00 00 00 01 68 ce 3c 80"), decode}}},
        {"zero words after a set's end are no part of it",
         {{unit_of({sps_64x48, pps, idr}), decode}, {unit_of({"67 42 c0 15 8c 8d 42 39 00 f0 88 46 a0 00 00 03", p_slice}), decode}}},
        {"a set of another id is taken as it comes",
         {{unit_of({sps_64x48, pps, idr}), decode}, {unit_of({sps_id1, pps, idr}), decode}, {unit_of({p_slice, sps_id1}), decode}}},
        {"a changed set in front of the unit's pictures starts the decoder over, and so does changing it back",
         {{unit_of({sps_64x48, pps, idr}), decode},
          {unit_of({sps_320x240, pps, idr}), start_over},
          {unit_of({p_slice}), decode},
          {unit_of({sps_64x48, pps, idr}), start_over}}},
        {"a changed set alone in its unit starts the decoder over",
         {{unit_of({sps_64x48, pps, idr}), decode}, {unit_of({sps_320x240}), start_over}, {unit_of({sps_320x240, pps, idr}), decode}}},
        {"a decoder that started over holds only the sets of the unit that started it",
         {{unit_of({sps_64x48, sps_id1, pps, idr}), decode},
          {unit_of({sps_320x240}), start_over},
          {unit_of({sps_id1_320x240, pps, idr}), decode}}},
        {"a changed set after a picture of the same unit is refused, and the held sets stay",
         {{unit_of({sps_64x48, pps, idr}), decode},
          {unit_of({idr, sps_320x240}), std::string("sequence parameter set 0 changes (to 320x240) after a picture of the same unit")},
          {unit_of({p_slice, sps_64x48}), decode}}},
        {"a refused unit's new sets are not held",
         {{unit_of({sps_64x48, pps, idr, sps_id1, sps_320x240}), std::string("after a picture of the same unit")},
          {unit_of({sps_320x240, pps, idr}), decode}}},
        {"a unit with two sets of one id in front of its pictures is refused",
         {{unit_of({sps_64x48, pps, idr}), decode},
          {unit_of({sps_320x240, sps_64x48, pps, idr}), std::string("sequence parameter set 0 changes (to 64x48) within the unit")}}},
        {"a set that can't be read is refused wherever it stands",
         {{unit_of({sps_cut, pps, idr}), std::string("a sequence parameter set can't be read: the parameter set ends before its level_idc")},
          {unit_of({sps_64x48, pps, idr}), decode},
          {unit_of({p_slice, sps_cut}), std::string("can't be read")}}},
        {"subset sets are held apart from plain ones",
         {{unit_of({sps_64x48, pps, idr}), decode},
          {unit_of({subset_320x240}), decode},
          {unit_of({subset_64x48}), start_over},
          {unit_of({p_slice, sps_64x48}), decode}}},
        {"units without sets pass, with or without start codes",
         {{unit_of({pps, idr}), decode}, {from_hex("65 88 84 00"), decode}, {{}, decode}}},
    };
    for (const Case& c : cases) {
        // A guard for each case, since sets held from the case before would turn first sets into
        // changes.
        session::ParameterSetGuard guard;
        for (std::size_t i = 0; i < c.units.size(); ++i) {
            const auto& [unit, expected] = c.units[i];
            const auto got = guard.admit(unit);
            // The kind of value in the variant picks the check: an Admission must match exactly, a
            // string needs only to occur in the error text.
            if (const auto* admission = std::get_if<Admission>(&expected)) {
                // This has to be an ASSERT, as the next line reads the value. The error() in the
                // message is evaluated only on failure, when there is an error to read.
                ASSERT_TRUE(got.has_value()) << c.what << ", unit " << i << ": " << got.error();
                EXPECT_EQ(*got, *admission) << c.what << ", unit " << i;
            } else {
                ASSERT_FALSE(got.has_value()) << c.what << ", unit " << i;
                EXPECT_NE(got.error().find(std::get<std::string>(expected)), std::string::npos)
                    << c.what << ", unit " << i << ": " << got.error();
            }
        }
    }
}

// The third unit shows that forgetting empties the guard without switching it off: 320x240 is held
// after forget(), so 64x48 counts as a change again.
TEST(ParameterSetGuard, ForgettingTheSetsTakesAChangedOneAsNew) {
    session::ParameterSetGuard guard;
    EXPECT_EQ(guard.admit(unit_of({sps_64x48, pps, idr})), Admission::Decode);
    guard.forget();
    EXPECT_EQ(guard.admit(unit_of({sps_320x240, pps, idr})), Admission::Decode);
    EXPECT_EQ(guard.admit(unit_of({sps_64x48, pps, idr})), Admission::StartOverThenDecode);
}

// ---- the real decoder ----

// What decoding one unit gave.
enum class Outcome { Picture, Nothing, Error };

// An empty optional is a success without a picture, as for a unit that holds only sets. The error
// has to be ruled out first, because the optional can be reached only when the call succeeded.
Outcome outcome_of(const std::expected<std::optional<session::I420View>, std::string>& decoded) {
    if (!decoded) return Outcome::Error;
    return decoded->has_value() ? Outcome::Picture : Outcome::Nothing;
}

// The NAL units of the input on which the video_unit fuzz target found OpenH264 writing past a
// buffer of its own (a 310-byte input, minimised by the fuzz target with -minimize_crash=1 to
// 68 bytes): a set of 48x32 and its picture set, two IDR slices of one picture whose second
// breaks off (so the picture is left unfinished), the set again at 912x16, and a P slice. On its
// own the library misses the new size and decodes the P slice's 57 macroblocks into buffers
// laid out for 6.
constexpr const char* found_sps = "67 42 c0 15 8c 8d 46 a4";
constexpr const char* found_pps = "68 ce 3c";
constexpr const char* found_idr = "65 b8 00 04 00 00 93 93 93 93 93 93 93 93";
constexpr const char* found_idr_cut = "65 b8 00 04 00 00 7f";
// In macroblocks of 16x16 this is 912/16 by 16/16, so 57 by 1, while the first set's 48x32 is 3 by
// 2, so 6. Those are the 57 and the 6 mentioned above.
constexpr const char* found_sps_wide = "67 42 c0 15 8c 8d 40 73 c0";
constexpr const char* found_p = "61 e0 61 e0 fe 46 a4";

// The minimised input itself; the fuzz target splits it into units at each FF FE.
constexpr const char* found_input =
    "00 00 01 67 42 c0 15 8c 8d 46 a4 00 00 01 68 ce 3c 00 00 01 65 b8 00 04 00 00 93 93 93 93 93 93 93 93"
    "00 00 01 65 b8 00 04 00 00 7f 00 00 01 67 42 c0 15 8c 8d 40 73 c0 ff fe 00 00 01 61 e0 61 e0 fe 46 a4";

// Drops each FF FE pair and starts a new unit after it. The list begins with one empty unit, so
// empty input gives one empty unit, and a pair at the very end leaves an empty last one. The 68
// bytes of found_input become units of 56 and 10 bytes.
std::vector<std::vector<std::uint8_t>> split_at_ff_fe(const std::vector<std::uint8_t>& input) {
    std::vector<std::vector<std::uint8_t>> units(1);
    for (std::size_t i = 0; i < input.size(); ++i) {
        // The bound is tested before the second byte is read, so an FF at the very end is kept as
        // data.
        if (i + 1 < input.size() && input[i] == 0xFF && input[i + 1] == 0xFE) {
            units.emplace_back();
            // Steps over the FE; the loop's own increment then moves on to the byte after it.
            ++i;
        } else {
            units.back().push_back(input[i]);
        }
    }
    return units;
}

// One way of cutting the found input into units. Entry i of outcomes belongs to entry i of units,
// so the two lists must have the same length.
struct Layout {
    const char* what;
    std::vector<std::vector<std::uint8_t>> units;
    std::vector<Outcome> outcomes;
    const char* refusal = nullptr;  // a part of the first unit's error, when the guard refuses it
};

// Only the first layout has the set change inside a unit, so only it names a refusal text. In the
// others the first unit holds a single set and is expected to fail with its broken-off slice. The
// unit with the P slice is expected to fail in all three, as no complete picture came before it.
std::vector<Layout> layouts_of_the_found_input() {
    return {
        {"as found: the wider set after the unfinished picture, in its unit",
         split_at_ff_fe(from_hex(found_input)),
         {Outcome::Error, Outcome::Error},
         "sequence parameter set 0 changes (to 912x16) after a picture of the same unit"},
        {"the wider set in a unit of its own",
         {unit_of({found_sps, found_pps, found_idr, found_idr_cut}), unit_of({found_sps_wide}), unit_of({found_p})},
         {Outcome::Error, Outcome::Nothing, Outcome::Error}},
        {"the wider set in front of the P slice",
         {unit_of({found_sps, found_pps, found_idr, found_idr_cut}), unit_of({found_sps_wide, found_p})},
         {Outcome::Error, Outcome::Error}},
    };
}

TEST(VideoDecoderParameterSets, TheFoundInputFailsCleanlyHoweverItsUnitsAreCut) {
    for (const Layout& layout : layouts_of_the_found_input()) {
        // Stops before the loop below could index past the end of outcomes.
        ASSERT_EQ(layout.units.size(), layout.outcomes.size()) << layout.what;
        // A new decoder for each layout keeps the sets and the unfinished picture of one from
        // affecting the next.
        auto decoder = session::VideoDecoder::create();
        ASSERT_TRUE(decoder.has_value()) << decoder.error();
        for (std::size_t i = 0; i < layout.units.size(); ++i) {
            const auto decoded = decoder->decode(layout.units[i]);
            EXPECT_EQ(outcome_of(decoded), layout.outcomes[i]) << layout.what << ", unit " << i;
            // The text is checked as well as the outcome, because a plain Error could also come
            // from the broken-off slice and wouldn't show that the changed set was the reason.
            if (i == 0 && layout.refusal != nullptr) {
                ASSERT_FALSE(decoded.has_value()) << layout.what;
                EXPECT_NE(decoded.error().find(layout.refusal), std::string::npos) << decoded.error();
            }
        }
    }
}

// Runs the same layouts one layer up, then checks that the same receiver recovers with a good
// keyframe.
TEST(VideoDecoderParameterSets, AfterTheFoundInputTheReceiverAsksForKeyframesAndTheNextOneDecodes) {
    for (const Layout& layout : layouts_of_the_found_input()) {
        auto receiver = session::VideoReceiver::create();
        ASSERT_TRUE(receiver.has_value()) << receiver.error();
        recording::Recorder recorder;
        for (std::size_t i = 0; i < layout.units.size(); ++i) {
            const auto step = receiver->handle({0, 0, false, layout.units[i]}, recorder);
            EXPECT_FALSE(step.frame.has_value()) << layout.what << ", unit " << i;
            // A keyframe must be requested exactly where the decoder's outcome is Error. With the
            // wider set in a unit of its own, the three steps give yes, no, yes: a unit with only
            // a set yields no frame, but that is no reason to ask.
            EXPECT_EQ(step.request_keyframe, layout.outcomes[i] == Outcome::Error) << layout.what << ", unit " << i;
        }
        // 64x48 is neither 48x32 nor 912x16, so the keyframe also brings a new size to whatever
        // the failed units left behind.
        const auto keyframe = h264_stream::encode_test_stream(64, 48, 1);
        ASSERT_TRUE(keyframe.has_value()) << keyframe.error();
        const auto step = receiver->handle({64, 48, true, (*keyframe)[0].data}, recorder);
        ASSERT_TRUE(step.frame.has_value()) << layout.what;
        EXPECT_EQ(step.frame->width, 64u);
        // The request must not linger from the failed steps once a picture has come out.
        EXPECT_FALSE(step.request_keyframe);
    }
}

using session_support::luma_of;

// One decoder runs through all the parts, while each part also gets a decoder that has seen
// nothing else. Equal pictures show that nothing of the former size carries over.
TEST(VideoDecoderParameterSets, ANewSizeAtAKeyframeDecodesAsANewDecoderWould) {
    struct Part {
        std::uint32_t width, height, count;
        int intra_period;  // keyframes after the first, whose sets OpenH264 gives ids in turn
    };
    // The sizes grow, shrink back to one used before, and end at 200x120, which isn't a whole
    // number of 16-pixel macroblocks in either direction, so the cropped size has to be reported
    // there.
    const Part parts[] = {{64, 48, 3, 0}, {320, 240, 5, 2}, {64, 48, 2, 0}, {200, 120, 4, 3}};
    auto decoder = session::VideoDecoder::create();
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    for (const Part& part : parts) {
        h264_stream::EncoderOptions options;
        options.intra_period = part.intra_period;
        const auto units = h264_stream::encode_test_stream(part.width, part.height, part.count, options);
        ASSERT_TRUE(units.has_value()) << units.error();
        // Made once for each part and not for each unit, since later pictures may refer to earlier
        // ones of the same part.
        auto fresh = session::VideoDecoder::create();
        ASSERT_TRUE(fresh.has_value());
        for (std::size_t i = 0; i < units->size(); ++i) {
            const auto picture = decoder->decode((*units)[i].data);
            const auto expected = fresh->decode((*units)[i].data);
            // Both layers are checked, the call and then the optional, because the lines below
            // dereference both.
            ASSERT_TRUE(picture && picture->has_value()) << part.width << "x" << part.height << " unit " << i;
            ASSERT_TRUE(expected && expected->has_value());
            EXPECT_EQ((*picture)->width, part.width);
            EXPECT_EQ((*picture)->height, part.height);
            EXPECT_EQ(luma_of(**picture), luma_of(**expected)) << part.width << "x" << part.height << " unit " << i;
        }
    }
}

// Repeating unchanged sets must not start the decoder over: that would drop the reference
// pictures, and the P picture behind the sets could no longer decode to the same result.
TEST(VideoDecoderParameterSets, TheHeldSetsSentAgainInFrontOfAPPictureKeepItsReferences) {
    const auto units = h264_stream::encode_test_stream(96, 64, 3);
    ASSERT_TRUE(units.has_value()) << units.error();
    // The keyframe's sequence and picture parameter sets, as the keyframe sent them.
    std::vector<std::uint8_t> sets;
    for (const session::NalUnit& nal : session::nal_units((*units)[0].data)) {
        // Type 7 is a sequence parameter set and type 8 a picture parameter set. The slices are
        // left out, so the keyframe's picture isn't sent again with them.
        if (nal.type == 7 || nal.type == 8) {
            sets.insert(sets.end(), {0, 0, 0, 1});
            sets.insert(sets.end(), nal.bytes.begin(), nal.bytes.end());
        }
    }
    auto decoder = session::VideoDecoder::create();
    auto plain = session::VideoDecoder::create();
    ASSERT_TRUE(decoder.has_value() && plain.has_value());
    for (std::size_t i = 0; i < units->size(); ++i) {
        // The keyframe already carries its sets and goes in as it is; units 1 and 2 get the copy
        // in front.
        std::vector<std::uint8_t> unit = i == 0 ? std::vector<std::uint8_t>{} : sets;
        unit.insert(unit.end(), (*units)[i].data.begin(), (*units)[i].data.end());
        const auto picture = decoder->decode(unit);
        // The second decoder gets the stream without the repeated sets and so supplies the
        // expected pictures.
        const auto expected = plain->decode((*units)[i].data);
        ASSERT_TRUE(picture && picture->has_value()) << "unit " << i << (picture ? "" : ": " + picture.error());
        ASSERT_TRUE(expected && expected->has_value());
        EXPECT_EQ(luma_of(**picture), luma_of(**expected)) << "unit " << i;
    }
}

}  // namespace
