#include "gui/font_cache.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "applog.h"
#include "known_folders.h"
#include "storage.h"

namespace gui::font_cache {

namespace {

// The file: a header, the key, then the body (the atlas's texture coordinates, its fonts with their
// glyphs, and its pixels). Numbers are this machine's own: the file is read back only by a build
// whose key, which holds the toolkit's version and the sizes of its records, is the same.
constexpr char magic[8] = {'V', 'H', 'F', 'O', 'N', 'T', 'S', '\n'};
// Raised whenever the layout of the file, what the key holds or the codes its glyphs are kept
// under change (2: the icons and U+FFFD under C1 control codes).
constexpr std::uint32_t format_version = 2;
// The largest side of an atlas the toolkit makes.
constexpr std::int32_t max_side = 16384;

struct Header {
    char magic[8];
    std::uint32_t format;
    std::uint32_t key_size;
    std::uint64_t body_size;
    std::uint64_t body_checksum;
};
static_assert(sizeof(Header) == 32);

struct AtlasHead {
    std::int32_t width = 0, height = 0;
    ImVec2 uv_white;
    ImVec4 uv_lines[IM_DRAWLIST_TEX_LINES_WIDTH_MAX + 1];
    std::uint32_t font_count = 0;
};

struct FontHead {
    float size = 0, ascent = 0, descent = 0;
    std::int32_t surface = 0;  // the font's MetricsTotalSurface
    std::uint32_t glyph_count = 0;
    ImWchar fallback = 0, ellipsis = 0, dot = 0;
    std::uint16_t unused = 0;  // no padding: every byte of the file is written
};
static_assert(sizeof(FontHead) == 28 && sizeof(AtlasHead) == 20 + sizeof(ImVec4) * (IM_DRAWLIST_TEX_LINES_WIDTH_MAX + 1));

// Appends values byte for byte.
struct Writer {
    std::string bytes;

    template <class T>
    void put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void put_bytes(const void* data, std::size_t size) { bytes.append(static_cast<const char*>(data), size); }
    void put_text(std::string_view text) {
        put(std::uint64_t{text.size()});
        put_bytes(text.data(), text.size());
    }
};

// Takes values from the front of the bytes; `ok` turns false once the bytes run short.
struct Reader {
    std::string_view rest;
    bool ok = true;

    template <class T>
    T take() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value{};
        if (rest.size() < sizeof value) {
            ok = false;
            return value;
        }
        std::memcpy(&value, rest.data(), sizeof value);
        rest.remove_prefix(sizeof value);
        return value;
    }
    std::string_view take_bytes(std::uint64_t size) {
        if (rest.size() < size) {
            ok = false;
            return {};
        }
        std::string_view taken = rest.substr(0, size);
        rest.remove_prefix(size);
        return taken;
    }
};

// Tells a damaged file from a whole one; it isn't made to stand up to someone who writes the cache
// on purpose (the folder is the user's own). Four lanes of 64-bit words keep it at memory speed.
std::uint64_t checksum(std::string_view bytes) {
    constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ull, prime2 = 0xC2B2AE3D27D4EB4Full;
    std::uint64_t lanes[4] = {prime1 + prime2, prime2, 0, ~prime1};
    std::size_t i = 0;
    for (; i + 32 <= bytes.size(); i += 32) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i + lane * 8, 8);
            lanes[lane] = std::rotl(lanes[lane] + word * prime2, 31) * prime1;
        }
    }
    std::uint64_t sum = bytes.size();
    for (std::uint64_t lane : lanes) sum = std::rotl(sum ^ (std::rotl(lane * prime2, 31) * prime1), 27) * prime1 + prime2;
    for (; i < bytes.size(); ++i) sum = std::rotl(sum ^ (static_cast<unsigned char>(bytes[i]) * prime1), 11) * prime2;
    sum ^= sum >> 33;
    sum *= prime2;
    sum ^= sum >> 29;
    return sum;
}

bool finite(std::initializer_list<float> values) {
    for (float value : values) {
        if (!std::isfinite(value)) return false;
    }
    return true;
}

// One font of a file, checked but not yet given to the atlas.
struct ReadFont {
    FontHead head;
    std::string_view glyphs;  // head.glyph_count records
};

// The body of a file, checked: every count within what the bytes hold and the toolkit takes.
struct ReadAtlas {
    AtlasHead head;
    std::vector<ReadFont> fonts;
    std::string_view pixels;
};

bool glyph_ok(const ImFontGlyph& glyph) {
    return glyph.Codepoint <= IM_UNICODE_CODEPOINT_MAX &&
           finite({glyph.AdvanceX, glyph.X0, glyph.Y0, glyph.X1, glyph.Y1, glyph.U0, glyph.V0, glyph.U1, glyph.V1});
}

std::optional<ReadAtlas> read_body(std::string_view body) {
    Reader reader{body};
    ReadAtlas atlas;
    atlas.head = reader.take<AtlasHead>();
    const AtlasHead& head = atlas.head;
    if (!reader.ok || head.width <= 0 || head.height <= 0 || head.width > max_side || head.height > max_side) {
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < head.font_count && reader.ok; ++i) {
        ReadFont font;
        font.head = reader.take<FontHead>();
        // A font has at least its fallback glyph; the toolkit's tables index glyphs with 16 bits.
        if (!reader.ok || font.head.glyph_count == 0 || font.head.glyph_count >= 0xFFFF) return std::nullopt;
        if (!finite({font.head.size, font.head.ascent, font.head.descent})) return std::nullopt;
        font.glyphs = reader.take_bytes(std::uint64_t{font.head.glyph_count} * sizeof(ImFontGlyph));
        for (std::size_t offset = 0; reader.ok && offset < font.glyphs.size(); offset += sizeof(ImFontGlyph)) {
            ImFontGlyph glyph;
            std::memcpy(&glyph, font.glyphs.data() + offset, sizeof glyph);
            if (!glyph_ok(glyph)) return std::nullopt;
        }
        atlas.fonts.push_back(font);
    }
    atlas.pixels = reader.take_bytes(std::uint64_t(head.width) * std::uint64_t(head.height));
    if (!reader.ok || !reader.rest.empty()) return std::nullopt;
    return atlas;
}

void give(ImFontAtlas& atlas, const ReadAtlas& read) {
    atlas.ClearTexData();
    for (std::size_t i = 0; i < read.fonts.size(); ++i) {
        ImFont* font = atlas.Fonts[static_cast<int>(i)];
        const FontHead& head = read.fonts[i].head;
        font->ContainerAtlas = &atlas;
        font->FontSize = head.size;
        font->Ascent = head.ascent;
        font->Descent = head.descent;
        font->MetricsTotalSurface = head.surface;
        font->FallbackChar = head.fallback;
        font->EllipsisChar = head.ellipsis;
        font->DotChar = head.dot;
        font->Glyphs.resize(static_cast<int>(head.glyph_count));
        std::memcpy(font->Glyphs.Data, read.fonts[i].glyphs.data(), read.fonts[i].glyphs.size());
        // The lookup tables follow from the glyphs and the three characters above, as in a build.
        font->BuildLookupTable();
    }
    const AtlasHead& head = read.head;
    atlas.TexWidth = head.width;
    atlas.TexHeight = head.height;
    atlas.TexUvScale = ImVec2(1.0f / float(head.width), 1.0f / float(head.height));
    atlas.TexUvWhitePixel = head.uv_white;
    std::memcpy(atlas.TexUvLines, head.uv_lines, sizeof atlas.TexUvLines);
    atlas.TexPixelsAlpha8 = static_cast<unsigned char*>(IM_ALLOC(read.pixels.size()));
    std::memcpy(atlas.TexPixelsAlpha8, read.pixels.data(), read.pixels.size());
    atlas.TexReady = true;
}

}  // namespace

std::filesystem::path default_folder() {
    std::optional<std::filesystem::path> cache = platform::cache_folder();
    return cache ? *cache / "Varnholt" : std::filesystem::path();
}

std::optional<Key> key(const ImFontAtlas& atlas, std::span<const FontFile> files) {
    // Rectangles added before the build are glyphs its caller draws itself once it is built, which
    // the cache wouldn't hold.
    if (!atlas.CustomRects.empty()) return std::nullopt;
    Writer key;
    key.put(format_version);
    key.put(std::int32_t{IMGUI_VERSION_NUM});
    key.put(std::uint32_t{sizeof(ImWchar)});
    key.put(std::uint32_t{sizeof(ImFontGlyph)});
    key.put(atlas.Flags);
    key.put(atlas.TexDesiredWidth);
    key.put(atlas.TexGlyphPadding);
    key.put(atlas.FontBuilderFlags);
    key.put(atlas.FontBuilderIO != nullptr);
    key.put(atlas.Fonts.Size);
    for (const ImFontConfig& config : atlas.ConfigData) {
        const FontFile* file = nullptr;
        for (const FontFile& candidate : files) {
            if (candidate.data == config.FontData) file = &candidate;
        }
        if (!file) return std::nullopt;
        key.put_text(file->path);
        key.put(file->size);
        key.put(file->modified_ns);
        key.put(file->inode);
        key.put(config.FontDataSize);
        key.put(config.FontNo);
        key.put(config.SizePixels);
        key.put(config.OversampleH);
        key.put(config.OversampleV);
        key.put(config.PixelSnapH);
        key.put(config.GlyphExtraSpacing);
        key.put(config.GlyphOffset);
        key.put(config.GlyphMinAdvanceX);
        key.put(config.GlyphMaxAdvanceX);
        key.put(config.MergeMode);
        key.put(config.FontBuilderFlags);
        key.put(config.RasterizerMultiply);
        key.put(config.EllipsisChar);
        key.put(static_cast<int>(std::find(atlas.Fonts.begin(), atlas.Fonts.end(), config.DstFont) - atlas.Fonts.begin()));
        // The glyph ranges with their end mark (none: the toolkit's default ranges of its version).
        for (const ImWchar* range = config.GlyphRanges; range && *range; ++range) key.put(*range);
        key.put(ImWchar{0});
    }
    return std::move(key.bytes);
}

Loaded load(ImFontAtlas& atlas, const std::filesystem::path& path, const Key& key) {
    protocol::Result<std::string> bytes = protocol::read_file(path);
    if (!bytes) return Loaded::absent;
    Reader reader{*bytes};
    const Header header = reader.take<Header>();
    if (!reader.ok || std::memcmp(header.magic, magic, sizeof magic) != 0) return Loaded::damaged;
    if (header.format != format_version) return Loaded::stale;
    const std::string_view stored_key = reader.take_bytes(header.key_size);
    if (!reader.ok) return Loaded::damaged;
    if (stored_key != key) return Loaded::stale;
    if (header.body_size != reader.rest.size() || checksum(reader.rest) != header.body_checksum) return Loaded::damaged;
    std::optional<ReadAtlas> read = read_body(reader.rest);
    // The same key added the same fonts.
    if (!read || read->fonts.size() != static_cast<std::size_t>(atlas.Fonts.Size)) return Loaded::damaged;
    give(atlas, *read);
    return Loaded::yes;
}

protocol::Result<void> store(const ImFontAtlas& atlas, const std::filesystem::path& path, const Key& key) {
    if (!atlas.TexPixelsAlpha8 || atlas.TexWidth <= 0 || atlas.TexHeight <= 0) {
        return protocol::fail(protocol::ErrorKind::InvalidInput, "the atlas has no pixels");
    }
    const std::size_t pixels = std::size_t(atlas.TexWidth) * std::size_t(atlas.TexHeight);
    Writer file;
    file.bytes.reserve(sizeof(Header) + key.size() + sizeof(AtlasHead) + pixels + 64 * 1024);
    file.put(Header{});  // filled in once the body's checksum is known
    file.put_bytes(key.data(), key.size());
    const std::size_t body_start = file.bytes.size();

    AtlasHead head;
    head.width = atlas.TexWidth;
    head.height = atlas.TexHeight;
    head.uv_white = atlas.TexUvWhitePixel;
    std::memcpy(head.uv_lines, atlas.TexUvLines, sizeof head.uv_lines);
    head.font_count = static_cast<std::uint32_t>(atlas.Fonts.Size);
    file.put(head);
    for (const ImFont* font : atlas.Fonts) {
        FontHead font_head;
        font_head.size = font->FontSize;
        font_head.ascent = font->Ascent;
        font_head.descent = font->Descent;
        font_head.surface = font->MetricsTotalSurface;
        font_head.glyph_count = static_cast<std::uint32_t>(font->Glyphs.Size);
        font_head.fallback = font->FallbackChar;
        font_head.ellipsis = font->EllipsisChar;
        font_head.dot = font->DotChar;
        file.put(font_head);
        file.put_bytes(font->Glyphs.Data, std::size_t(font->Glyphs.Size) * sizeof(ImFontGlyph));
    }
    file.put_bytes(atlas.TexPixelsAlpha8, pixels);

    Header header{};
    std::memcpy(header.magic, magic, sizeof magic);
    header.format = format_version;
    header.key_size = static_cast<std::uint32_t>(key.size());
    const std::string_view body = std::string_view(file.bytes).substr(body_start);
    header.body_size = body.size();
    header.body_checksum = checksum(body);
    std::memcpy(file.bytes.data(), &header, sizeof header);
    protocol::remove_stale_temporaries(path);
    return protocol::write_file_atomic(path, file.bytes, 0600, protocol::Flush::Later);
}

bool build(ImFontAtlas& atlas, const std::filesystem::path& path, std::span<const FontFile> files,
           void (*finish)(ImFontAtlas&)) {
    const std::optional<Key> wanted = path.empty() ? std::nullopt : key(atlas, files);
    if (wanted) {
        const Loaded loaded = load(atlas, path, *wanted);
        if (loaded == Loaded::yes) return true;
        if (loaded != Loaded::absent) {
            applog::info("the font cache {} is {}; the fonts are baked again", applog::escaped(path.string()),
                         loaded == Loaded::damaged ? "damaged" : "of other fonts");
        }
    }
    if (!atlas.Build()) return false;
    if (finish) finish(atlas);
    if (wanted) {
        if (auto stored = store(atlas, path, *wanted); !stored) {
            applog::warn("couldn't write the font cache {}: {}", applog::escaped(path.string()), stored.error().text);
        }
    }
    return true;
}

}  // namespace gui::font_cache
