/*
 * Pins the exact bytes that messages take on the wire, so a layout change that encoder and decoder
 * share still fails. Hand-written hex goes through from_hex and is checked both ways: encoding a
 * value must give those bytes, and decoding them must give an equal value. In these layouts
 * integers are little-endian with a fixed width, a text, byte block or list starts with a 64-bit
 * count, and an optional value starts with a one-byte tag. Malformed bodies are matched against
 * complete error texts, so rewording an error in the codec breaks tests here. The tests share no
 * mutable state and can run in any order.
 */
#include "codec.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hex.h"

namespace protocol {
namespace {

using testing_support::from_hex;
using testing_support::to_hex;

// Pairs a message with its wire form. The spaces in the hex only separate fields for the reader;
// they are not part of the bytes.
struct Golden {
    Message message;
    const char* hex;
};

// One value of every variant with its exact bytes.
std::vector<Golden> golden_messages() {
    // Each entry starts with the variant's index in four bytes, then its fields in order. Video
    // shows the pattern: 02000000 is index 2, 80070000 is 0x780 = 1920, 38040000 is 0x438 = 1080,
    // 01 is true, then the count 2 in eight bytes and the data aa bb. Field widths differ by type:
    // the guide's step numbers take one byte each, its box coordinates two (0a00 is 10), and a
    // file size eight. Negative numbers are two's complement, so a scroll of -3 is fdffffff.
    return {
        {Message::Hello{17, "PC"}, "00000000 11000000 0200000000000000 5043"},
        {Message::HelloReply{true, "ok"}, "01000000 01 0200000000000000 6f6b"},
        {Message::Video{1920, 1080, true, {0xaa, 0xbb}},
         "02000000 80070000 38040000 01 0200000000000000 aabb"},
        {Message::KeyframeRequest{}, "03000000"},
        {Message::SessionEnded{"bye"}, "04000000 0300000000000000 627965"},
        {Message::MouseMove{0.5f, 0.25f}, "05000000 0000003f 0000803e"},
        {Message::MouseButton{MouseButton::Secondary, true}, "06000000 01000000 01"},
        {Message::Scroll{-3}, "07000000 fdffffff"},
        {Message::Key{"A", true}, "08000000 0100000000000000 41 01"},
        {Message::Clipboard{"hi"}, "09000000 0200000000000000 6869"},
        {Message::ListDir{"C:\\"}, "0a000000 0300000000000000 433a5c"},
        {Message::DirListing{"/a", "/", {DirEntry{"b", "/a/b", true, 5}}, std::nullopt},
         "0b000000 0200000000000000 2f61 01 0100000000000000 2f 0100000000000000"
         " 0100000000000000 62 0400000000000000 2f612f62 01 0500000000000000 00"},
        {Message::FileStart{7, "f.txt", 300, "D"},
         "0c000000 07000000 0500000000000000 662e747874 2c01000000000000 01 0100000000000000 44"},
        {Message::FileChunk{7, {1, 2, 3}}, "0d000000 07000000 0300000000000000 010203"},
        {Message::FileEnd{7}, "0e000000 07000000"},
        {Message::FileStatus{7, false, "no"}, "0f000000 07000000 00 0200000000000000 6e6f"},
        {Message::FileRequest{9, "/x"}, "10000000 09000000 0200000000000000 2f78"},
        {Message::RemoteNotice{"n"}, "11000000 01 0100000000000000 6e"},
        {Message::ControlState{false, "Ann", 2}, "12000000 00 01 0300000000000000 416e6e 02000000"},
        {Message::RequestControl{}, "13000000"},
        {Message::ReleaseControl{}, "14000000"},
        {Message::ControlRequest{4, "Bo"}, "15000000 04000000 0200000000000000 426f"},
        {Message::ControlAnswer{4, true}, "16000000 04000000 01"},
        {Message::ControlDeclined{"Bo"}, "17000000 0200000000000000 426f"},
        {Message::WithdrawControlRequest{}, "18000000"},
        {Message::ControlRequestWithdrawn{4}, "19000000 04000000"},
        {Message::Audio{0xffffffff, {9}}, "1a000000 ffffffff 0100000000000000 09"},
        {Message::Chat{"Me", "yo"}, "1b000000 0200000000000000 4d65 0200000000000000 796f"},
        {Message::AiStatus{true, "x", {"chat", "screen"}},
         "1c000000 01 0100000000000000 78 0200000000000000 0400000000000000 63686174"
         " 0600000000000000 73637265656e"},
        {Message::AiPermission{true, "ok"}, "1d000000 01 0200000000000000 6f6b"},
        {Message::Guide{GuideStep{1, 3, "Click", "", GuideBox{10, 20, 30, 40}}},
         "1e000000 01 01 03 0500000000000000 436c69636b 0000000000000000 01 0a00 1400 1e00 2800"},
        {Message::GuideHidden{}, "1f000000"},
        {Message::Monitors{{MonitorInfo{0, "M", 800, 600, true}}, 0},
         "20000000 0100000000000000 00 0100000000000000 4d 20030000 58020000 01 00"},
        {Message::SelectMonitor{1}, "21000000 01"},
        {Message::HostInfo{true, "W"}, "22000000 01 0100000000000000 57"},
        {Message::CtrlAltDel{}, "23000000"},
        {Message::SetPrivacy{true, false}, "24000000 01 00"},
        {Message::PrivacyState{true, true, "e"}, "25000000 01 01 01 0100000000000000 65"},
        {Message::RecordingState{true}, "26000000 01"},
    };
}

// Walks the golden table once in each direction and also proves that the table is complete, so a
// new variant needs an entry in golden_messages before this passes.
TEST(MessageCodec, GoldenBytesOfEveryVariant) {
    const auto table = golden_messages();
    // A set, so that a variant listed twice counts once and can't hide one that has no entry.
    std::set<std::size_t> indexes;
    for (const Golden& g : table) {
        SCOPED_TRACE(g.hex);
        const Bytes expected = from_hex(g.hex);
        const Bytes encoded = encode_message(g.message);
        EXPECT_EQ(to_hex(encoded), to_hex(expected));
        // The size pass is exact and the buffer was reserved once at that size.
        EXPECT_EQ(encoded_size(g.message), expected.size());
        EXPECT_EQ(encoded.capacity(), expected.size());
        // The index is a little-endian 32-bit number, so its lowest byte comes first. Comparing
        // that one byte is enough while indexes stay below 256; the highest in the table is 0x26 =
        // 38.
        EXPECT_EQ(expected[0], g.message.index());
        indexes.insert(g.message.index());

        auto decoded = read_message(expected);
        // Has to be fatal, because the next check dereferences the result. A failure here ends the
        // test, leaving the later entries unchecked.
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
        EXPECT_EQ(*decoded, g.message);
    }
    // With indexes 0 to 38 in the table the set holds 39 entries, the same limit that the decoder
    // quotes in its error for an index out of range.
    EXPECT_EQ(indexes.size(), message_variant_count);
}

// Covers layouts that the golden table doesn't show: absent optionals, empty lists and texts, and
// other values of an enumeration. An absent optional is a single 00 with nothing after it, while
// an empty text or list still has its eight-byte count of zero.
TEST(MessageCodec, ExamplesAndEdgeLayouts) {
    struct Case {
        const char* name;
        Message message;
        const char* hex;
    };
    // Two entries are worth tracing. The text "h\xc3\xa9llo" has five characters but a count of 6,
    // since \xc3\xa9 is one character in two bytes. The listing with an error has 00 for the
    // absent parent, eight zero bytes for no entries, then tag 01, the count 6 and "denied".
    const Case cases[] = {
        {"guide without step", Message::Guide{}, "1e000000 00"},
        {"monitors with an empty list", Message::Monitors{{}, 2}, "20000000 0000000000000000 02"},
        {"guide step without box", Message::Guide{GuideStep{2, 2, "x", "y", std::nullopt}},
         "1e000000 01 02 02 0100000000000000 78 0100000000000000 79 00"},
        {"notice cleared", Message::RemoteNotice{}, "11000000 00"},
        {"text count is of bytes", Message::Clipboard{"h\xc3\xa9llo"}, "09000000 0600000000000000 68c3a96c6c6f"},
        {"empty hello", Message::Hello{0, ""}, "00000000 00000000 0000000000000000"},
        {"middle button up", Message::MouseButton{MouseButton::Middle, false}, "06000000 02000000 00"},
        {"negative float", Message::MouseMove{-1.0f, 1.0f}, "05000000 000080bf 0000803f"},
        {"file start without folder", Message::FileStart{1, "a", 0, std::nullopt},
         "0c000000 01000000 0100000000000000 61 0000000000000000 00"},
        {"listing with error and no parent", Message::DirListing{"p", std::nullopt, {}, "denied"},
         "0b000000 0100000000000000 70 00 0000000000000000 01 0600000000000000 64656e696564"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes expected = from_hex(c.hex);
        EXPECT_EQ(to_hex(encode_message(c.message)), to_hex(expected));
        auto decoded = read_message(expected);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
        EXPECT_EQ(*decoded, c.message);
    }
}

// The notice itself ends after 4 + 1 + 8 + 1 = 14 bytes, and the reader has to stop there without
// treating the four extra ones as an error.
TEST(MessageCodec, BytesAfterACompleteMessageAreIgnored) {
    Bytes body = from_hex("11000000 01 0100000000000000 6e");
    body.insert(body.end(), {0xde, 0xad, 0xbe, 0xef});
    auto decoded = read_message(body);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, Message(Message::RemoteNotice{"n"}));
}

// Checks only that values survive encoding and decoding; the bytes themselves are pinned by the
// tests with hex tables. Floats are compared for equality, which works because none of them is
// NaN.
TEST(MessageCodec, RoundTripOfLargeAndUnusualValues) {
    Bytes chunk(65536);
    // The cast keeps the low eight bits, so i = 37 gives 259 - 256 = 3. As 7 is odd, each run of
    // 256 positions holds every byte value once.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<DirEntry> entries;
    // The size 2^40 doesn't fit in 32 bits, so a length cut to that width would come back as 0 and
    // fail the comparison.
    for (int i = 0; i < 100; ++i) entries.push_back({fmt::format("n{}", i), fmt::format("/p/{}", i), i % 2 == 0, 1ull << 40});
    // These sit at the limits of their types. The FileStart carries a folder that is present but
    // empty, which must not come back as absent: it is written as tag 01 and a zero count, against
    // a lone 00 for no folder.
    const Message messages[] = {
        Message::FileChunk{0xffffffff, chunk},
        Message::DirListing{"/p", "/", entries, std::nullopt},
        Message::Scroll{INT32_MIN},
        Message::Video{0, 0, false, {}},
        Message::Chat{"\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80 smile"},
        Message::FileStart{1, "big", UINT64_MAX, std::string()},
        Message::MouseMove{1e-30f, 3.4e38f},
    };
    for (const Message& m : messages) {
        const Bytes encoded = encode_message(m);
        EXPECT_EQ(encoded.size(), encoded_size(m));
        auto decoded = read_message(encoded);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
        EXPECT_EQ(*decoded, m);
    }
}

// Each body is broken in one place, and the decoder must report the first fault it meets, with the
// kind InvalidData and exactly the given text.
TEST(MessageCodec, DecodeErrorTexts) {
    struct Case {
        const char* name;
        const char* hex;
        const char* text;
    };
    // A text count larger than the rest gives "io error: " with nothing after it, unlike a byte
    // block in the same state. The forged counts, 2^40 and 2^64 - 1, must end as a plain end of
    // file, so a count can't be used to reserve memory before elements are read. For bad UTF-8 the
    // index is where the faulty sequence starts and the length is its valid prefix: in 41 f0 9f 98
    // 78 the sequence starts at 1 and three bytes fit before 78 breaks it. A sequence that merely
    // runs out is called incomplete instead.
    const Case cases[] = {
        {"empty body", "", "io error: unexpected end of file"},
        {"index cut short", "030000", "io error: unexpected end of file"},
        {"index beyond the enumeration", "27000000", "invalid value: integer `39`, expected variant index 0 <= i < 39"},
        {"largest index", "ffffffff",
         "invalid value: integer `4294967295`, expected variant index 0 <= i < 39"},
        {"bool of 2", "01000000 02 0000000000000000", "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        {"bool of 255", "26000000 ff", "invalid u8 while decoding bool, expected 0 or 1, found 255"},
        {"optional tag of 2", "11000000 02", "tag for enum is not valid, found 2"},
        {"nested optional tag", "1e000000 01 01 01 0000000000000000 0000000000000000 07",
         "tag for enum is not valid, found 7"},
        {"mouse button index 3", "06000000 03000000 01",
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"text longer than the rest", "09000000 0a00000000000000 616263", "io error: "},
        {"bytes longer than the rest", "0d000000 07000000 0a00000000000000 010203", "io error: unexpected end of file"},
        {"count cut short", "09000000 0a0000", "io error: unexpected end of file"},
        {"missing field", "02000000 80070000", "io error: unexpected end of file"},
        {"missing bool", "08000000 0100000000000000 41", "io error: unexpected end of file"},
        {"forged list count", "1c000000 01 0100000000000000 78 0000000000010000 0100000000000000 61",
         "io error: unexpected end of file"},
        {"forged list of records", "20000000 ffffffffffffffff 00", "io error: unexpected end of file"},
        {"stray continuation byte", "09000000 0200000000000000 61ff",
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"text ends inside a sequence", "09000000 0400000000000000 6162e282",
         "string is not valid utf8: incomplete utf-8 byte sequence from index 2"},
        {"three-byte sequence broken at its third byte", "09000000 0300000000000000 e28278",
         "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
        {"four-byte sequence broken at its fourth byte", "09000000 0500000000000000 41f09f9878",
         "string is not valid utf8: invalid utf-8 sequence of 3 bytes from index 1"},
        {"four-byte sequence cut short", "09000000 0300000000000000 f09f98",
         "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
        {"surrogate", "09000000 0300000000000000 eda080",
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"overlong form", "09000000 0200000000000000 c080",
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"above U+10FFFF", "09000000 0400000000000000 f4908080",
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"bad text inside a list", "1c000000 00 0000000000000000 0100000000000000 0100000000000000 80",
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = read_message(from_hex(c.hex));
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind, ErrorKind::InvalidData);
        EXPECT_EQ(decoded.error().text, c.text);
    }
}

TEST(FileChunkView, HasTheWireFormOfFileChunk) {
    // Written from a view, as a head before bytes put in place, or read back as a view: the same
    // bytes as the FileChunk message, the view pointing into the body it was read from.
    auto bytes = [](std::size_t size) {
        // Gives a repeatable pattern starting 5, 18, 31 that wraps at 256, so bytes that are
        // shifted or dropped show up as a mismatch.
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 5);
        return data;
    };
    // The sizes include an empty chunk, a single byte, both sides of the 16-bit limit (65,535 and
    // 65,536) and one well above it.
    const Message::FileChunk chunks[] = {
        {7, {1, 2, 3}}, {0, {}}, {0xffffffff, bytes(1)}, {41, bytes(65'535)}, {42, bytes(65'536)}, {43, bytes(200'001)},
    };
    for (const Message::FileChunk& chunk : chunks) {
        SCOPED_TRACE(chunk.data.size());
        const Bytes expected = encode_message(chunk);
        // The view borrows the chunk's bytes, so the chunk has to outlive it; here both last for
        // the whole pass of the loop.
        const FileChunkView view{chunk.id, chunk.data};
        EXPECT_EQ(encoded_size(view), expected.size());
        Bytes written;
        write_message(written, view);
        EXPECT_EQ(written, expected);

        Bytes head;
        // The head needs only the id and the data's size, not the data. It is 16 bytes: the index
        // (4), the id (4) and the count (8). Appending the data right behind it must complete the
        // message.
        write_file_chunk_head(head, chunk.id, chunk.data.size());
        EXPECT_EQ(head.size(), file_chunk_head_size);
        head.insert(head.end(), chunk.data.begin(), chunk.data.end());
        EXPECT_EQ(head, expected);

        Bytes body = expected;
        // The extra bytes have to go in before the read. Growing the vector afterwards could move
        // its storage and leave the view pointing at freed memory.
        body.insert(body.end(), {0xde, 0xad});  // bytes after the message are ignored
        auto read = read_file_chunk(body);
        ASSERT_TRUE(read) << read.error().text;
        // The result has two layers: the outer one says whether reading failed, the inner one
        // whether the body was a FileChunk at all. Both must hold before the view is used.
        ASSERT_TRUE(*read);
        EXPECT_EQ((*read)->id, chunk.id);
        // Comparing addresses proves that the data was not copied. A caller must therefore keep
        // the body alive and unchanged for as long as it uses the view.
        EXPECT_EQ((*read)->data.data(), body.data() + file_chunk_head_size);
        EXPECT_TRUE(std::equal((*read)->data.begin(), (*read)->data.end(), chunk.data.begin(), chunk.data.end()));
    }
}

TEST(FileChunkView, OtherMessagesAreLeftToReadMessageAndFaultsFailAlike) {
    // Every other variant, and a body without a valid index, is absent (read_message decodes or
    // refuses it); a FileChunk cut anywhere fails with read_message's error.
    for (const Golden& golden : golden_messages()) {
        if (golden.message.is<Message::FileChunk>()) continue;
        SCOPED_TRACE(golden.hex);
        // The body is a temporary that is gone after this statement, so a view into it would
        // dangle. That does no harm here, as only the presence of a view is checked.
        auto read = read_file_chunk(from_hex(golden.hex));
        ASSERT_TRUE(read);
        EXPECT_FALSE(*read);
    }
    // The first two are too short to hold an index, even though 0d00 starts like a FileChunk; the
    // others are 39 and the largest 32-bit value, both beyond the last variant. All four are
    // absent for read_file_chunk but errors for read_message.
    for (const char* hex : {"", "0d00", "27000000", "ffffffff"}) {
        SCOPED_TRACE(hex);
        auto read = read_file_chunk(from_hex(hex));
        ASSERT_TRUE(read);
        EXPECT_FALSE(*read);
        EXPECT_FALSE(read_message(from_hex(hex)));
    }
    const Bytes whole = from_hex("0d000000 07000000 0300000000000000 010203");
    // Starts at 4 so that the index is always whole; with less, the result is absence and not an
    // error. The cuts run from 4 to 18 of the 19 bytes and so end in the id, the count and the
    // data in turn.
    for (std::size_t cut = 4; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::span<const std::uint8_t> body(whole.data(), cut);
        auto read = read_file_chunk(body);
        auto full = read_message(body);
        ASSERT_FALSE(read);
        ASSERT_FALSE(full);
        // Compares the whole error, not just its text, so a caller sees the same failure whichever
        // of the two readers it tries first.
        EXPECT_EQ(read.error(), full.error());
    }
}

TEST(ServerMsgCodec, GoldenBytes) {
    struct Case {
        ServerMsg message;
        const char* hex;
    };
    // Server messages have their own index space: 08000000 is ConnectTo here but Key in a Message.
    // ConnectTo flattens the nested DeviceAuth, so its three texts simply follow the target text,
    // with no tag or length for the group.
    const Case cases[] = {
        {ServerMsg::ConnectTo{17, "123456789", DeviceAuth{"987654321", "s", "fp"}, true},
         "08000000 11000000 0900000000000000 313233343536373839 0900000000000000 393837363534333231"
         " 0100000000000000 73 0200000000000000 6670 01"},
        {ServerMsg::ConnectTo{17, "", DeviceAuth{"", "", ""}, false},
         "08000000 11000000 0000000000000000 0000000000000000 0000000000000000 0000000000000000 00"},
        {ServerMsg::HostJoined{}, "09000000"},
        {ServerMsg::Error{"no"}, "0a000000 0200000000000000 6e6f"},
        {ServerMsg::Error{""}, "0a000000 0000000000000000"},
        {ServerMsg::RegisterHost{17, "1", "s"}, "00000000 11000000 0100000000000000 31 0100000000000000 73"},
        {ServerMsg::HostSide2{"x"}, "02000000 0100000000000000 78"},
        {ServerMsg::DeclineSession{"t", "r"}, "06000000 0100000000000000 74 0100000000000000 72"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        const Bytes expected = from_hex(c.hex);
        const Bytes encoded = encode_server_msg(c.message);
        EXPECT_EQ(to_hex(encoded), to_hex(expected));
        EXPECT_EQ(encoded_size(c.message), expected.size());
        EXPECT_EQ(encoded.capacity(), expected.size());
        // The full decoder reads every field, which the comparison needs; decode_server_msg leaves
        // most payloads unread.
        auto full = decode_server_msg_full(expected);
        ASSERT_TRUE(full.has_value()) << full.error().text;
        EXPECT_EQ(*full, c.message);
    }
    // ConnectTo's body is 41 bytes plus its four texts.
    const ServerMsg connect = ServerMsg::ConnectTo{17, "ab", DeviceAuth{"cde", "f", "ghij"}, false};
    // The 41 bytes are the index (4), the number (4), four text counts (4 x 8) and the flag (1).
    // The texts add 10, which makes 51.
    EXPECT_EQ(encode_server_msg(connect).size(), 41u + 2 + 3 + 1 + 4);
}

// decode_server_msg looks at the index and reads a payload only for Error. Other variants come
// back with default fields, so a caller may rely on which variant it got but not on its contents.
TEST(ServerMsgCodec, ViewerDecoderReadsOnlyWhatItNeeds) {
    struct Case {
        const char* name;
        const char* hex;
        ServerMsg expected;
    };
    const Case cases[] = {
        {"go-ahead", "09000000", ServerMsg::HostJoined{}},
        {"go-ahead with further bytes", "09000000 ffff01", ServerMsg::HostJoined{}},
        {"error", "0a000000 0300000000000000 626164", ServerMsg::Error{"bad"}},
        {"empty error", "0a000000 0000000000000000", ServerMsg::Error{""}},
        {"echoed connect, payload unread", "08000000 ff", ServerMsg::ConnectTo{}},
        {"registration, payload unread", "00000000", ServerMsg::RegisterHost{}},
        {"decline, payload unread", "06000000 01", ServerMsg::DeclineSession{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_server_msg(from_hex(c.hex));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
        EXPECT_EQ(*decoded, c.expected);
    }
    // Indexes 0 to 8 must decode from the four index bytes alone, with no payload behind them.
    // HostJoined (9) is covered in the table above, and Error (10) would fail here because its
    // text is read.
    for (std::uint32_t index = 0; index <= 8; ++index) {
        auto decoded = decode_server_msg(Bytes{static_cast<std::uint8_t>(index), 0, 0, 0});
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->index(), index);
    }
}

TEST(ServerMsgCodec, DecodeErrorTexts) {
    struct Case {
        const char* name;
        const char* hex;
        const char* text;
        // Marks a fault that lies in a payload which only the full decoder reads.
        bool full_only;
    };
    const Case cases[] = {
        {"three-byte reply", "090000", "io error: unexpected end of file", false},
        {"empty reply", "", "io error: unexpected end of file", false},
        {"index beyond the enumeration", "0b000000",
         "invalid value: integer `11`, expected variant index 0 <= i < 11", false},
        {"error text longer than the rest", "0a000000 0500000000000000 6162", "io error: ", false},
        {"error text count cut short", "0a000000 0500", "io error: unexpected end of file", false},
        {"error text not utf-8", "0a000000 0100000000000000 ff",
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0", false},
        {"connect with bool of 2",
         "08000000 11000000 0000000000000000 0000000000000000 0000000000000000 0000000000000000 02",
         "invalid u8 while decoding bool, expected 0 or 1, found 2", true},
        {"connect cut short", "08000000 11000000 0000000000000000", "io error: unexpected end of file", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto full = decode_server_msg_full(from_hex(c.hex));
        ASSERT_FALSE(full.has_value());
        EXPECT_EQ(full.error().kind, ErrorKind::InvalidData);
        EXPECT_EQ(full.error().text, c.text);
        auto viewer = decode_server_msg(from_hex(c.hex));
        // The viewer decoder accepts a ConnectTo with a bad flag or a missing end, since it stops
        // after the index. For faults in the index or in an Error's text, both decoders must
        // return the same error.
        if (c.full_only) {
            EXPECT_TRUE(viewer.has_value());
        } else {
            ASSERT_FALSE(viewer.has_value());
            EXPECT_EQ(viewer.error(), full.error());
        }
    }
}

// Writes everything into one buffer, which shows that each writer appends and adds no padding or
// alignment between values.
TEST(WritingPrimitives, SharedWriters) {
    Bytes out;
    write_string(out, std::string_view("ab"));
    write_u8(out, 7);
    write_bool(out, true);
    // An absent optional is the single byte 00, the same byte that write_bool gives for false.
    write_none(out);
    write_u16(out, 0x1234);
    write_i32(out, -2);
    write_u64(out, 1);
    write_f32(out, 2.0f);
    const Bytes raw{9, 8};
    // The overload for raw bytes uses the same form as the one for text, the eight-byte count and
    // then the data, and so gives 0200000000000000 0908.
    write_string(out, std::span<const std::uint8_t>(raw));
    EXPECT_EQ(to_hex(out), "020000000000000061620701003412feffffff0100000000000000000000400200000000000000"
                           "0908");
}

}  // namespace
}  // namespace protocol
