/*
 * Turns messages into bytes and back by recursing over their types at compile time. size_of,
 * write_value and read_value go through the same list of type cases and have to agree: encode
 * reserves what the first counts, and the reader must consume just what the writer appended.
 * Records come apart through fields(), variants through a leading u32 index. Reading moves a
 * Reader along the body; a failure stores its text there and returns false up through the
 * recursion, until an entry point turns it into an InvalidData error. FileChunk also has a path
 * that leaves its bytes in the caller's buffer.
 */
#include "codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace protocol {

namespace {

// A forged count never makes the decoder reserve more than this much storage up front.
constexpr std::size_t max_reservation = 1 << 20;

// A type that lists its fields through fields(). The reader calls it on a mutable value and
// assigns through the result, so there it has to give references to the fields, not copies.
template <class T>
concept Record = requires(const T& value) { value.fields(); };

// A struct that wraps a variant in a member named value. The wrapper adds no bytes of its own:
// size, writer and reader pass straight on to the variant.
template <class T>
concept Tagged = requires(const T& value) { value.value.index(); };

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_array : std::false_type {};
template <class T, std::size_t N>
struct is_array<std::array<T, N>> : std::true_type {};

template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};

// ---- size pass -------------------------------------------------------------------------------

template <class T>
std::size_t size_of(const T& value) {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint8_t>) {
        return 1;
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return 2;
    } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int32_t> ||
                         std::is_same_v<T, float> || std::is_same_v<T, MouseButton>) {
        return 4;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return 8;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> || std::is_same_v<T, ByteView>) {
        // The u64 count and then the bytes, so a text of 5 bytes takes 13.
        return 8 + value.size();
    } else if constexpr (is_vector<T>::value) {
        std::size_t size = 8;
        for (const auto& element : value) size += size_of(element);
        return size;
    } else if constexpr (is_optional<T>::value) {
        // An absent optional is its tag byte alone: an optional u32 takes 1 byte when empty and 5
        // when set.
        return value ? 1 + size_of(*value) : 1;
    } else if constexpr (is_array<T>::value) {
        // The length of an array is part of its type, so no count goes on the wire: four u16 take
        // 8 bytes.
        std::size_t size = 0;
        for (const auto& element : value) size += size_of(element);
        return size;
    } else if constexpr (Record<T>) {
        // The fold starts from zero, so a record without fields has size 0. A u32 and an empty
        // text give 0 + 4 + 8 = 12.
        return std::apply([](const auto&... field) { return (std::size_t{0} + ... + size_of(field)); },
                          value.fields());
    } else if constexpr (is_variant<T>::value) {
        return 4 + std::visit([](const auto& alternative) { return size_of(alternative); }, value);
    } else if constexpr (Tagged<T>) {
        return size_of(value.value);
    } else {
        // The condition depends on T, so it fires only when a type reaches this branch, not when
        // the template is merely parsed.
        static_assert(!sizeof(T*), "type without a wire form");
    }
}

// ---- writer ----------------------------------------------------------------------------------

template <class U>
void put_le(Bytes& out, U value) {
    std::uint8_t bytes[sizeof(U)];
    // Shifting, rather than copying memory, gives the same order on any machine: the u16 0x1234 is
    // written as 0x34, 0x12.
    for (std::size_t i = 0; i < sizeof(U); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    out.insert(out.end(), bytes, bytes + sizeof(U));
}

template <class T>
void write_value(Bytes& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        write_bool(out, value);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        write_u8(out, value);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        write_u16(out, value);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        write_u32(out, value);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        write_i32(out, value);
    } else if constexpr (std::is_same_v<T, float>) {
        write_f32(out, value);
    } else if constexpr (std::is_same_v<T, MouseButton>) {
        write_u32(out, static_cast<std::uint32_t>(value));
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        write_u64(out, value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        write_string(out, std::string_view(value));
    } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, ByteView>) {
        write_string(out, ByteView(value));
    } else if constexpr (is_vector<T>::value) {
        write_u64(out, value.size());
        for (const auto& element : value) write_value(out, element);
    } else if constexpr (is_optional<T>::value) {
        if (value) {
            write_u8(out, 1);
            write_value(out, *value);
        } else {
            write_none(out);
        }
    } else if constexpr (is_array<T>::value) {
        for (const auto& element : value) write_value(out, element);
    } else if constexpr (Record<T>) {
        // A comma fold runs left to right, so the order in fields() is the order on the wire.
        // Reordering that list changes the format.
        std::apply([&out](const auto&... field) { (write_value(out, field), ...); }, value.fields());
    } else if constexpr (is_variant<T>::value) {
        // The index is the alternative's position in the variant's type list. Inserting or moving
        // an alternative renumbers those after it, and a peer built with the old list would
        // misread them.
        write_u32(out, static_cast<std::uint32_t>(value.index()));
        std::visit([&out](const auto& alternative) { write_value(out, alternative); }, value);
    } else if constexpr (Tagged<T>) {
        write_value(out, value.value);
    } else {
        static_assert(!sizeof(T*), "type without a wire form");
    }
}

template <class T>
Bytes encode(const T& value) {
    Bytes out;
    // The size pass comes first so that appending doesn't have to reallocate, even for a message
    // with large byte strings.
    out.reserve(size_of(value));
    write_value(out, value);
    return out;
}

// ---- reader ----------------------------------------------------------------------------------

struct Reader {
    // The unread bytes are those from at up to end, borrowed from the caller. Each advance follows
    // a check against remaining(), so at never passes end.
    const std::uint8_t* at;
    const std::uint8_t* end;
    std::string error;

    std::size_t remaining() const { return static_cast<std::size_t>(end - at); }

    // Returns false so that a reading step can record its error and stop in one return statement.
    bool fail(std::string text) {
        error = std::move(text);
        return false;
    }
    bool end_of_input() { return fail("io error: unexpected end of file"); }

    template <class U>
    bool get_le(U& value) {
        // A short read consumes nothing and leaves value as it was, so a caller must not use value
        // after false.
        if (remaining() < sizeof(U)) return end_of_input();
        U result = 0;
        // The byte is widened to U before the shift, since a plain int can't be shifted by the 32
        // to 56 bits a u64 needs. The bytes 0x34, 0x12 give 0x34 | 0x1200 = 0x1234.
        for (std::size_t i = 0; i < sizeof(U); ++i) result |= static_cast<U>(static_cast<U>(at[i]) << (8 * i));
        at += sizeof(U);
        value = result;
        return true;
    }
};

// The index is unsigned, so only the upper bound needs a test: with a count of 3, index 2 passes
// and 3 fails. It has to run before the index picks a reader or becomes a MouseButton.
bool index_in_range(Reader& reader, std::uint32_t index, std::size_t count) {
    if (index < count) return true;
    return reader.fail(
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count));
}

// Declared ahead because read_alternative and read_value call each other for nested variants.
template <class T>
bool read_value(Reader& reader, T& value);

template <class V, std::size_t... I>
bool read_alternative(Reader& reader, V& value, std::size_t index, std::index_sequence<I...>) {
    using Reading = bool (*)(Reader&, V&);
    // Builds a table with one function per alternative, which lets an index known only at run time
    // choose a type fixed at compile time. Each function first emplaces a default alternative and
    // then reads into it. There is no range check here: the caller must have made sure that index
    // is below the number of alternatives.
    static constexpr Reading readers[] = {
        [](Reader& r, V& v) { return read_value(r, v.template emplace<I>()); }...};
    return readers[index](reader, value);
}

template <class T>
bool read_value(Reader& reader, T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        std::uint8_t byte;
        if (!reader.get_le(byte)) return false;
        // Any byte above 1 is refused instead of counting as true, so each bool has a single
        // encoding.
        if (byte > 1)
            return reader.fail(fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", byte));
        value = byte == 1;
        return true;
    } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                         std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
        return reader.get_le(value);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        std::uint32_t bits;
        if (!reader.get_le(bits)) return false;
        // Keeps the bit pattern, undoing the cast in write_i32: 0xFFFFFFFF becomes -1.
        value = static_cast<std::int32_t>(bits);
        return true;
    } else if constexpr (std::is_same_v<T, float>) {
        std::uint32_t bits;
        if (!reader.get_le(bits)) return false;
        value = std::bit_cast<float>(bits);
        return true;
    } else if constexpr (std::is_same_v<T, MouseButton>) {
        std::uint32_t index;
        // The range check runs only if the read succeeded; otherwise index would be used without a
        // value.
        if (!reader.get_le(index) || !index_in_range(reader, index, mouse_button_count)) return false;
        value = static_cast<MouseButton>(index);
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        std::uint64_t length;
        if (!reader.get_le(length)) return false;
        // A text longer than what remains reports the end of input without a description.
        if (length > reader.remaining()) return reader.fail("io error: ");
        // The length was compared as a full u64 above, so neither this narrowing cast nor the
        // later step of at can go wrong on a huge count.
        std::string_view text(reinterpret_cast<const char*>(reader.at), static_cast<std::size_t>(length));
        // Checked before the text is copied, so a malformed text leaves value unchanged.
        if (std::string fault = utf8_error(text); !fault.empty())
            return reader.fail("string is not valid utf8: " + fault);
        value.assign(text);
        reader.at += length;
        return true;
    } else if constexpr (std::is_same_v<T, Bytes>) {
        std::uint64_t length;
        if (!reader.get_le(length)) return false;
        if (length > reader.remaining()) return reader.end_of_input();
        value.assign(reader.at, reader.at + length);
        reader.at += length;
        return true;
    } else if constexpr (std::is_same_v<T, ByteView>) {
        // As Bytes, with the bytes left where they are.
        std::uint64_t length;
        if (!reader.get_le(length)) return false;
        if (length > reader.remaining()) return reader.end_of_input();
        // The view borrows from the body being decoded and is valid only while that buffer lives
        // and stays unmoved.
        value = ByteView(reader.at, static_cast<std::size_t>(length));
        reader.at += length;
        return true;
    } else if constexpr (is_vector<T>::value) {
        using Element = typename T::value_type;
        std::uint64_t count;
        if (!reader.get_le(count)) return false;
        // The count comes from the input, so it only hints at the reservation. With 8-byte
        // elements at most 1048576 / 8 = 131072 are reserved up front; a longer list grows as its
        // elements are actually read.
        value.clear();
        value.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(count, max_reservation / sizeof(Element))));
        for (std::uint64_t i = 0; i < count; ++i) {
            if (!read_value(reader, value.emplace_back())) return false;
        }
        return true;
    } else if constexpr (is_optional<T>::value) {
        std::uint8_t tag = 0;
        if (!reader.get_le(tag)) return false;
        if (tag == 0) {
            value.reset();
            return true;
        }
        if (tag != 1) return reader.fail(fmt::format("tag for enum is not valid, found {}", tag));
        // The optional is filled with a default value first, to give the reader something to write
        // into; if that read fails, it stays set with whatever was read.
        return read_value(reader, value.emplace());
    } else if constexpr (is_array<T>::value) {
        for (auto& element : value) {
            if (!read_value(reader, element)) return false;
        }
        return true;
    } else if constexpr (Record<T>) {
        // The fold over && reads the fields in order and stops at the first failure, leaving the
        // later fields as they were.
        return std::apply([&reader](auto&... field) { return (read_value(reader, field) && ...); },
                          value.fields());
    } else if constexpr (is_variant<T>::value) {
        constexpr std::size_t count = std::variant_size_v<T>;
        std::uint32_t index;
        if (!reader.get_le(index) || !index_in_range(reader, index, count)) return false;
        return read_alternative(reader, value, index, std::make_index_sequence<count>{});
    } else if constexpr (Tagged<T>) {
        return read_value(reader, value.value);
    } else {
        static_assert(!sizeof(T*), "type without a wire form");
    }
}

template <class T>
Result<T> decode(std::span<const std::uint8_t> body) {
    Reader reader{body.data(), body.data() + body.size(), {}};
    T value;
    // A partly read value is dropped here, so callers get either a whole T or the error text.
    if (!read_value(reader, value)) return fail(ErrorKind::InvalidData, std::move(reader.error));
    return value;
}

// The wire index of alternative T of variant V.
template <class T, class V>
struct index_of;
template <class T, class... A>
struct index_of<T, std::variant<A...>> {
    // Counts the types ahead of T, so the third alternative gives 2. If T isn't in the list the
    // loop runs past the array, which a constant expression doesn't allow, and the build stops.
    static constexpr std::uint32_t value = [] {
        constexpr bool match[] = {std::is_same_v<T, A>...};
        std::uint32_t index = 0;
        while (!match[index]) ++index;
        return index;
    }();
};

// Derived from the variant itself, so the view functions follow if FileChunk moves within it.
constexpr std::uint32_t file_chunk_index = index_of<Message::FileChunk, Message::Variant>::value;

// A view record has the wire form of the record it mirrors: the same fields in the same order,
// each of the same type except that a view holds ByteView where the record holds Bytes.
template <class Field, class ViewField>
constexpr bool mirrors_field = std::is_same_v<Field, ViewField> ||
                               (std::is_same_v<Field, Bytes> && std::is_same_v<ViewField, ByteView>);

template <class Owning, class View>
constexpr bool mirrors() {
    using Fields = decltype(std::declval<const Owning&>().fields());
    using ViewFields = decltype(std::declval<const View&>().fields());
    // The counts are compared first because asking for a tuple element past the end wouldn't
    // compile; with this branch, unequal records simply give false.
    if constexpr (std::tuple_size_v<Fields> != std::tuple_size_v<ViewFields>) {
        return false;
    } else {
        return []<std::size_t... I>(std::index_sequence<I...>) {
            return (mirrors_field<std::remove_cvref_t<std::tuple_element_t<I, Fields>>,
                                  std::remove_cvref_t<std::tuple_element_t<I, ViewFields>>> &&
                    ...);
        }(std::make_index_sequence<std::tuple_size_v<Fields>>{});
    }
}

// The view functions write and read FileChunkView in place of a FileChunk, which is right only
// while the two match. A field added to just one of them stops the build here.
static_assert(mirrors<Message::FileChunk, FileChunkView>());

// Width of the UTF-8 sequence that `first` starts; 0 for a byte that can't start one.
int utf8_width(std::uint8_t first) {
    if (first < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII, and bytes
    // above 0xF4 because they would pass U+10FFFF. Continuation bytes, 0x80 to 0xBF, also fall
    // through to 0.
    if (first >= 0xC2 && first <= 0xDF) return 2;
    if (first >= 0xE0 && first <= 0xEF) return 3;
    if (first >= 0xF0 && first <= 0xF4) return 4;
    return 0;
}

bool continuation(std::uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

// Whether `second` may follow `first` in a well-formed sequence (excluding overlong forms,
// surrogates and values above U+10FFFF).
bool valid_second(std::uint8_t first, std::uint8_t second) {
    switch (first) {
    // After 0xE0 a lower second byte would encode a value below U+0800, which fits in two bytes;
    // 0xF0 has the same limit at U+10000. After 0xED a higher one would give a surrogate, and
    // after 0xF4 a value above U+10FFFF.
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return continuation(second);
    }
}

}  // namespace

// ---- primitives ------------------------------------------------------------------------------

void write_u8(Bytes& out, std::uint8_t value) {
    out.push_back(value);
}

void write_bool(Bytes& out, bool value) {
    write_u8(out, value ? 1 : 0);
}

void write_u16(Bytes& out, std::uint16_t value) {
    put_le(out, value);
}

void write_u32(Bytes& out, std::uint32_t value) {
    put_le(out, value);
}

void write_i32(Bytes& out, std::int32_t value) {
    // Written as its two's complement bits, so -1 becomes four bytes of 0xFF.
    put_le(out, static_cast<std::uint32_t>(value));
}

void write_u64(Bytes& out, std::uint64_t value) {
    put_le(out, value);
}

void write_f32(Bytes& out, float value) {
    // The float's bits travel unchanged: 1.0f is 0x3F800000, written as 00 00 80 3F.
    put_le(out, std::bit_cast<std::uint32_t>(value));
}

void write_string(Bytes& out, std::string_view text) {
    // The count is in bytes, not characters, as the reader uses it to find where the text ends.
    write_u64(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

void write_string(Bytes& out, std::span<const std::uint8_t> bytes) {
    write_u64(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_none(Bytes& out) {
    write_u8(out, 0);
}

// ---- messages --------------------------------------------------------------------------------

std::size_t encoded_size(const Message& message) {
    return size_of(message);
}

void write_message(Bytes& out, const Message& message) {
    write_value(out, message);
}

Bytes encode_message(const Message& message) {
    return encode(message);
}

Result<Message> read_message(std::span<const std::uint8_t> body) {
    return decode<Message>(body);
}

std::size_t encoded_size(const FileChunkView& chunk) {
    // The 4 is the variant index, which a bare view record lacks. With the id and the byte count
    // that makes 16 bytes before the data, so a chunk of 10 bytes takes 26.
    return 4 + size_of(chunk);
}

void write_message(Bytes& out, const FileChunkView& chunk) {
    write_u32(out, file_chunk_index);
    write_value(out, chunk);
}

void write_file_chunk_head(Bytes& out, std::uint32_t id, std::size_t count) {
    // Every field of the chunk but the bytes themselves, which end the message: their count
    // written, their place left to the caller.
    const FileChunkView chunk{id, {}};
    write_u32(out, file_chunk_index);
    const auto fields = chunk.fields();
    constexpr std::size_t last = std::tuple_size_v<decltype(fields)> - 1;
    // The head leaves out the last field, which is right only while that field is the byte string.
    // A field added after it would fail here instead of corrupting the frame.
    static_assert(std::is_same_v<std::remove_cvref_t<std::tuple_element_t<last, decltype(fields)>>, ByteView>);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (write_value(out, std::get<I>(fields)), ...);
    }(std::make_index_sequence<last>{});
    // Stands where write_string would put its count. The caller must place exactly this many bytes
    // next, or a reader will take the wrong range as the chunk's data.
    write_u64(out, count);
}

Result<std::optional<FileChunkView>> read_file_chunk(std::span<const std::uint8_t> body) {
    Reader reader{body.data(), body.data() + body.size(), {}};
    std::uint32_t index;
    // A body too short for an index, or one with another index, gives an absent value and not an
    // error. The reader's text is discarded, and index isn't looked at when the read failed.
    if (!reader.get_le(index) || index != file_chunk_index) return std::optional<FileChunkView>();
    FileChunkView chunk;
    if (!read_value(reader, chunk)) return fail(ErrorKind::InvalidData, std::move(reader.error));
    return chunk;
}

std::size_t encoded_size(const ServerMsg& message) {
    return size_of(message);
}

void write_server_msg(Bytes& out, const ServerMsg& message) {
    write_value(out, message);
}

Bytes encode_server_msg(const ServerMsg& message) {
    return encode(message);
}

Result<ServerMsg> decode_server_msg(std::span<const std::uint8_t> body) {
    Reader reader{body.data(), body.data() + body.size(), {}};
    constexpr std::size_t count = std::variant_size_v<ServerMsg::Variant>;
    std::uint32_t index;
    if (!reader.get_le(index) || !index_in_range(reader, index, count))
        return fail(ErrorKind::InvalidData, std::move(reader.error));
    ServerMsg message;
    // The literal is the position of Error in ServerMsg::Variant and has to change with it if the
    // alternatives are reordered.
    if (index == 10) {
        ServerMsg::Error error;
        if (!read_value(reader, error)) return fail(ErrorKind::InvalidData, std::move(reader.error));
        message.value = std::move(error);
        return message;
    }
    // The other replies are taken by their index alone; the viewer never reads their payloads.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((index == I ? (message.value.emplace<I>(), 0) : 0), ...);
    }(std::make_index_sequence<count>{});
    // The index was checked against the count, so exactly one step of the fold matched and message
    // holds that alternative with default fields.
    return message;
}

Result<ServerMsg> decode_server_msg_full(std::span<const std::uint8_t> body) {
    return decode<ServerMsg>(body);
}

std::string utf8_error(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t length = text.size();
    std::size_t index = 0;
    // At the top of each round index is at the start of a sequence and everything before it has
    // been accepted.
    while (index < length) {
        const std::size_t start = index;
        const std::uint8_t first = bytes[index];
        const int width = utf8_width(first);
        if (width == 1) {
            ++index;
            continue;
        }
        auto invalid = [start](int bad) {
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, start);
        };
        auto incomplete = [start] { return fmt::format("incomplete utf-8 byte sequence from index {}", start); };
        if (width == 0) return invalid(1);
        // Each following byte: the text ending first is an incomplete sequence; a wrong byte makes
        // the sequence read so far (without it) the invalid one.
        for (int k = 1; k < width; ++k) {
            // The end is tested before each byte is read, and the bytes are judged in order. E2 82
            // at the end of the text is therefore incomplete, while E2 28 at the end is invalid,
            // because its second byte is already wrong.
            if (start + k >= length) return incomplete();
            const std::uint8_t byte = bytes[start + k];
            const bool ok = k == 1 ? valid_second(first, byte) : continuation(byte);
            // k is the number of bytes accepted so far, including the first: E2 82 28 fails at k =
            // 2 and reports 2 bytes, E2 28 reports 1.
            if (!ok) return invalid(k);
        }
        index = start + static_cast<std::size_t>(width);
    }
    return {};
}

}  // namespace protocol
