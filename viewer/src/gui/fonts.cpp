#include "gui/fonts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <imgui_internal.h>
#include <stb/stb_truetype.h>

#include <fmt/format.h>

#include "applog.h"
#include "error.h"
#include "gui/bidi.h"
#include "gui/font_cache.h"
#include "gui/shown_text.h"
#include "gui/stand_ins.h"
#include "threads.h"
#include "unicode.h"

namespace gui {

namespace {

constexpr std::array<float, 10> text_sizes{11, 12, 13, 14, 15, 16, 17, 18, 20, 24};
constexpr std::array<float, 4> mono_sizes{11, 12, 13, 14};

// Characters the pages' own texts use, baked at every size: Latin, general punctuation, and the
// arrows and symbols of the fixed texts.
const ImWchar page_ranges[] = {
    0x0020, 0x017F, 0x2010, 0x2027, 0x2030, 0x203A, 0x2190, 0x2193, 0x2212, 0x2212, 0x2248, 0x2248,
    0x2264, 0x2265, 0x2318, 0x2318, 0x2328, 0x2328, 0x25B6, 0x25B6, 0x25CE, 0x25CE, 0x2605, 0x2606,
    0x2699, 0x2699, 0x26A0, 0x26A0, 0x2714, 0x2714, 0x2716, 0x2716, 0x27A1, 0x27A1, 0x2B06, 0x2B07,
    0xFFFD, 0xFFFD, 0,
};
// Outside texts (names, chat, log lines, file names) are shown at the body size and the monospace
// sizes, which also carry Greek, Cyrillic, the other Latin letters and the common symbol blocks.
const ImWchar body_ranges[] = {
    0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x1E00, 0x1EFF, 0x2000, 0x206F, 0x20A0, 0x20CF,
    0x2100, 0x214F, 0x2190, 0x21FF, 0x25A0, 0x25FF, 0x2600, 0x27BF,
    0xFFFD, 0xFFFD, 0,
};

// Icons drawn from the icon font: characters above U+FFFF and the few that DejaVu lacks.
struct IconGlyph {
    char32_t character;
    char32_t glyph;
};
constexpr IconGlyph icon_glyphs[] = {
    {0x23F8, 0xF04C},   // ⏸ pause
    {0x23F9, 0xF04D},   // ⏹ stop
    {0x23FA, 0xF111},   // ⏺ record (a filled circle)
    {0x26F6, 0xF065},   // ⛶ full screen
    {0x2728, 0xF0D0},   // ✨ magic
    {0x2753, 0xF059},   // ❓ question
    {0x1F3A4, 0xF130},  // 🎤 microphone
    {0x1F3E0, 0xF015},  // 🏠 home
    {0x1F441, 0xF06E},  // 👁 eye
    {0x1F4AC, 0xF075},  // 💬 speech balloon
    {0x1F4BB, 0xF109},  // 💻 laptop
    {0x1F4C1, 0xF07B},  // 📁 folder
    {0x1F4C2, 0xF07C},  // 📂 open folder
    {0x1F4C3, 0xF0F6},  // 📃 page with text
    {0x1F4C4, 0xF016},  // 📄 page
    {0x1F507, 0xF026},  // 🔇 speaker off
    {0x1F50A, 0xF028},  // 🔊 speaker on
    {0x1F50D, 0xF002},  // 🔍 search
    {0x1F512, 0xF023},  // 🔒 lock
    {0x1F553, 0xF017},  // 🕓 clock
    {0x1F5A5, 0xF108},  // 🖥 desktop computer
};

// Each font keeps the icons and the replacement character U+FFFD under codes of the C1 control
// block, which no text draws (they reach the fonts as stand-ins): the toolkit sizes a font's lookup
// tables by its highest code, and the icon font's private-use codes or U+FFFD would make every
// font's tables span the whole 16-bit range, about 380 KiB each.
constexpr char32_t first_icon_code = 0x80;
constexpr char32_t replacement_code = 0x9F;
static_assert(std::size(icon_glyphs) <= replacement_code - first_icon_code);

// The code a font keeps the glyph of `glyph` under (the icon font's code, or U+FFFD); 0 for a glyph
// kept under its own.
char32_t code_of_glyph(char32_t glyph) {
    if (glyph == 0xFFFD) return replacement_code;
    for (std::size_t i = 0; i < std::size(icon_glyphs); ++i) {
        if (icon_glyphs[i].glyph == glyph) return first_icon_code + static_cast<char32_t>(i);
    }
    return 0;
}

// Moves the icons and the replacement character of each font of the built atlas to their codes,
// the replacement character becoming the glyph drawn for every character a font lacks (U+FFFD
// itself included), and rebuilds the fonts' lookup tables.
void move_to_codes(ImFontAtlas& atlas) {
    for (ImFont* font : atlas.Fonts) {
        bool moved = false;
        for (ImFontGlyph& glyph : font->Glyphs) {
            if (const char32_t code = code_of_glyph(glyph.Codepoint)) {
                glyph.Codepoint = code;
                moved = true;
            }
        }
        if (!moved) continue;
        if (font->FallbackChar == 0xFFFD) font->FallbackChar = static_cast<ImWchar>(replacement_code);
        font->BuildLookupTable();
    }
}

// The icon font's glyphs that the table uses, as glyph ranges (Font Awesome keeps them in the
// private-use area).
const ImWchar* icon_ranges() {
    static const std::vector<ImWchar> ranges = [] {
        std::vector<ImWchar> out;
        for (const IconGlyph& icon : icon_glyphs) {
            out.push_back(static_cast<ImWchar>(icon.glyph));
            out.push_back(static_cast<ImWchar>(icon.glyph));
        }
        out.push_back(0);
        return out;
    }();
    return ranges.data();
}

// A font of the table: a style at one of its sizes.
struct Face {
    FontStyle style;
    float size;
};

// What the home window's first page (the connect page with its side navigation) draws with, in
// two groups of about as many glyphs, baked at the same time at start: the first into the
// toolkit's atlas (its first face is the toolkit's default font), the second into one of its own.
constexpr Face first_page_faces[] = {
    {FontStyle::Regular, body_size}, {FontStyle::Regular, 12}, {FontStyle::Regular, 13},
    {FontStyle::Regular, 16},        {FontStyle::Regular, 18}, {FontStyle::Strong, 12},
};
constexpr Face first_page_faces_too[] = {
    {FontStyle::Mono, 13},    {FontStyle::Strong, 13}, {FontStyle::Strong, 14},
    {FontStyle::Strong, 16},  {FontStyle::Strong, 17}, {FontStyle::Strong, 20},
};

std::span<const float> sizes_of(FontStyle style) {
    if (style == FontStyle::Mono) return mono_sizes;
    return text_sizes;
}

// Outside texts come at the body size and the monospace size of 13; the rest are the pages' own.
const ImWchar* ranges_of(const Face& face) {
    const float outside_size = face.style == FontStyle::Mono ? 13.0f : body_size;
    return face.size == outside_size ? body_ranges : page_ranges;
}

// A font file, mapped once and kept for the fonts baked later. The atlases copy what they use
// while they are built; between builds its pages are handed back, so they don't stay resident.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile() {
        if (bytes_) ::munmap(bytes_, size_);
    }
    MappedFile(MappedFile&& other) noexcept
        : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)),
          identity_(std::exchange(other.identity_, {})) {}
    MappedFile& operator=(MappedFile&& other) noexcept {
        std::swap(bytes_, other.bytes_);
        std::swap(size_, other.size_);
        std::swap(identity_, other.identity_);
        return *this;
    }

    // The system's error when the file can't be opened or mapped; an error of its own when it is no
    // file or an empty one.
    protocol::Result<void> map(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return protocol::fail_last_os();
        struct stat info{};
        if (::fstat(fd, &info) != 0) {
            const int error = errno;
            ::close(fd);
            return protocol::fail_os(error);
        }
        if (!S_ISREG(info.st_mode) || info.st_size <= 0) {
            ::close(fd);
            return protocol::fail(protocol::ErrorKind::InvalidData, S_ISREG(info.st_mode) ? "the file is empty" : "not a file");
        }
        void* mapped = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        const int error = errno;
        ::close(fd);
        if (mapped == MAP_FAILED) return protocol::fail_os(error);
        bytes_ = mapped;
        size_ = static_cast<std::size_t>(info.st_size);
        identity_ = {bytes_, path, size_, std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec, info.st_ino};
        return {};
    }
    // What the font cache knows the file by.
    const font_cache::FontFile& identity() const { return identity_; }
    bool empty() const { return bytes_ == nullptr; }
    void* data() const { return bytes_; }
    std::size_t size() const { return size_; }
    // The pages are read again from the file when they are used next.
    void release() const {
        if (bytes_) ::madvise(bytes_, size_, MADV_DONTNEED);
    }

private:
    void* bytes_ = nullptr;
    std::size_t size_ = 0;
    font_cache::FontFile identity_;
};

enum FileIndex : std::size_t {
    regular_file,
    strong_file,
    mono_file,
    icons_file,
    // The fallbacks: mapped the first time a character is missing, never at start.
    symbols_file,
    cjk_file,
    cjk_strong_file,
    file_count
};
constexpr std::size_t start_files = icons_file + 1;

// The blocks of Chinese, Japanese and Korean writing (Hangul, CJK punctuation, kana, Bopomofo,
// ideographs, full-width forms), whose characters the CJK faces draw before the symbols' font: it
// has some of them (kana among them) in a design of its own that doesn't match their neighbours.
bool cjk_character(char32_t c) {
    static constexpr std::pair<char32_t, char32_t> blocks[] = {
        {0x1100, 0x11FF}, {0x2E80, 0x2FFF}, {0x3000, 0x4DBF}, {0x4E00, 0x9FFF}, {0xA960, 0xA97F}, {0xAC00, 0xD7FF},
        {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFFEF}, {0x20000, 0x3FFFF},
    };
    return std::any_of(std::begin(blocks), std::end(blocks),
                       [c](const auto& block) { return c >= block.first && c <= block.second; });
}

// The files asked, in order, for a character the face's own file lacks.
std::array<FileIndex, 2> fallbacks_of(FontStyle style, char32_t c) {
    const FileIndex cjk = style == FontStyle::Strong ? cjk_strong_file : cjk_file;
    if (cjk_character(c)) return {cjk, symbols_file};
    return {symbols_file, cjk};
}

std::size_t file_of(FontStyle style) {
    switch (style) {
    case FontStyle::Regular: return regular_file;
    case FontStyle::Strong: return strong_file;
    case FontStyle::Mono: return mono_file;
    }
    return regular_file;
}

// The font files: the faces' own, mapped at start, and the fallbacks, each mapped the first time a
// character needs it.
struct Files {
    std::array<std::string, file_count> paths;
    std::array<MappedFile, file_count> mapped;
    std::array<bool, file_count> unreadable{};  // couldn't be mapped: not tried again

    // The files mapped so far, as the font cache knows them: a cached atlas follows every file its
    // fonts read, the fallbacks included once they are mapped.
    std::vector<font_cache::FontFile> identities() const {
        std::vector<font_cache::FontFile> out;
        for (const MappedFile& file : mapped) {
            if (!file.empty()) out.push_back(file.identity());
        }
        return out;
    }
    void release() const {
        for (const MappedFile& file : mapped) file.release();
    }
};

// A font file's outlines (its first face, for a collection), for the glyphs baked under stand-ins
// and the fallbacks' sizes.
struct Outlines {
    bool read = false;
    bool ok = false;
    stbtt_fontinfo info{};
};

// What a bake reads the files through, with the outlines it has read from them. The fonts baked
// after start share one that maps a fallback the first time a character needs it; each of the two
// bakers at start, which run at once, has its own that reads only the files mapped before them.
class Reader {
public:
    static Reader mapping(Files& files) {
        Reader reader(files);
        reader.mappable_ = &files;
        return reader;
    }
    static Reader reading(const Files& files) { return Reader(files); }

    const Files& files() const { return *files_; }
    // The file, mapped now when it wasn't and this reader maps; null when it can't be.
    const MappedFile* file(FileIndex index) {
        if (mappable_ && mappable_->mapped[index].empty() && !mappable_->unreadable[index] &&
            !mappable_->paths[index].empty()) {
            if (auto mapped = mappable_->mapped[index].map(mappable_->paths[index]); !mapped) {
                mappable_->unreadable[index] = true;
                applog::warn("font file {} can't be read: {}", mappable_->paths[index], mapped.error().text);
            }
        }
        const MappedFile& mapped = files_->mapped[index];
        return mapped.empty() ? nullptr : &mapped;
    }
    // The file's outlines; null when it can't be read.
    const stbtt_fontinfo* outlines_of(FileIndex index) {
        Outlines& outlines = outlines_[index];
        if (!outlines.read) {
            const MappedFile* mapped = file(index);
            if (!mapped) return nullptr;
            outlines.read = true;
            const auto* data = static_cast<const unsigned char*>(mapped->data());
            const int offset = stbtt_GetFontOffsetForIndex(data, 0);
            outlines.ok = offset >= 0 && stbtt_InitFont(&outlines.info, data, offset) != 0;
        }
        return outlines.ok ? &outlines.info : nullptr;
    }
    // The pixel height to ask of `fallback` so that its em square is as large as that of `own` at
    // `size`: the toolkit sizes each file by its ascent and descent, which differ widely between
    // families (the CJK faces' em would come out a fifth smaller).
    float matched_size(FileIndex own, FileIndex fallback, float size) {
        const stbtt_fontinfo* a = outlines_of(own);
        const stbtt_fontinfo* b = outlines_of(fallback);
        if (!a || !b) return size;
        const float em = stbtt_ScaleForPixelHeight(a, size) / stbtt_ScaleForMappingEmToPixels(a, 1.0f);
        return em * stbtt_ScaleForMappingEmToPixels(b, 1.0f) / stbtt_ScaleForPixelHeight(b, 1.0f);
    }

private:
    explicit Reader(const Files& files) : files_(&files) {}
    const Files* files_;
    Files* mappable_ = nullptr;
    std::array<Outlines, file_count> outlines_{};
};

// What a face has been asked to draw beyond its ranges, and the atlases it was baked into since.
struct FaceState {
    std::vector<char32_t> extras;  // sorted: characters of the display form, stand-ins included
    bool waiting = false;          // extras that aren't baked yet
    // The face's own atlases (numbers), at most two: the one in use and the one before, which the
    // frame that replaced it may still draw with.
    std::vector<std::size_t> own;
    std::optional<std::size_t> current;  // the atlas of `own` the face's font is in
    int replaced_in_frame = -1;
};

// The fonts the window draws with, from the bake at start on; UI thread only.
struct Registry {
    ImFontAtlas* atlas = nullptr;  // the toolkit's, once built from the files
    // The start's files, handed over by its bake; the later fonts are baked through `reader`.
    std::unique_ptr<Files> files = std::make_unique<Files>();
    Reader reader = Reader::mapping(*files);
    // Baked fonts by style and size index; null until asked for.
    std::array<std::array<ImFont*, text_sizes.size()>, 3> fonts{};
    std::array<std::array<FaceState, text_sizes.size()>, 3> faces{};
    // Which face a font given out is.
    std::unordered_map<const ImFont*, std::pair<FontStyle, std::size_t>> face_of;
    // The atlases of the fonts baked after start, one font each (atlas number i + 1).
    std::vector<std::unique_ptr<ImFontAtlas>> later;
    AtlasUpload upload;
};
Registry registry;

ImFont*& slot_of(FontStyle style, std::size_t index) { return registry.fonts[static_cast<std::size_t>(style)][index]; }
FaceState& state_of(FontStyle style, std::size_t index) { return registry.faces[static_cast<std::size_t>(style)][index]; }

std::size_t nearest_index(FontStyle style, float size) {
    const std::span<const float> sizes = sizes_of(style);
    std::size_t best = 0;
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        if (std::fabs(sizes[i] - size) < std::fabs(sizes[best] - size)) best = i;
    }
    return best;
}

// The atlas reads the mapped file itself. It would copy bytes it doesn't own (megabytes for the
// faces of one build), so it is handed them as its own and then told they aren't, which keeps it
// from freeing the mapping when it lets its input go.
ImFont* add_from_memory(ImFontAtlas& atlas, const MappedFile& file, float size, ImFontConfig config,
                        const ImWchar* ranges) {
    config.FontDataOwnedByAtlas = true;
    ImFont* font = atlas.AddFontFromMemoryTTF(file.data(), static_cast<int>(file.size()), size, &config, ranges);
    if (!atlas.ConfigData.empty() && atlas.ConfigData.back().FontData == file.data()) {
        atlas.ConfigData.back().FontDataOwnedByAtlas = false;
    }
    return font;
}

// The face's glyph ranges with `extra` characters added, as the toolkit takes them.
std::vector<ImWchar> with_extras(const ImWchar* base, const std::vector<char32_t>& extra) {
    std::vector<ImWchar> ranges;
    for (const ImWchar* r = base; r && *r; ++r) ranges.push_back(*r);
    for (char32_t c : extra) {
        ranges.push_back(static_cast<ImWchar>(c));
        ranges.push_back(static_cast<ImWchar>(c));
    }
    ranges.push_back(0);
    return ranges;
}

// A glyph drawn under a stand-in: reserved in the atlas before it is built, rasterised after.
struct StandInGlyph {
    char32_t stand_in;
    const stbtt_fontinfo* outlines;
    int glyph;
    float scale;
    int rect;
};

// What an atlas being built reads until its Build: the ranges given to the toolkit and the glyphs
// it draws itself.
struct BuildInput {
    std::vector<std::vector<ImWchar>> ranges;
    std::vector<StandInGlyph> stand_ins;
};

// Reserves the glyph of the character behind `stand_in` from the first file that has it.
void reserve_stand_in(ImFontAtlas& atlas, Reader& reader, ImFont* font, const Face& face, char32_t stand_in,
                      BuildInput& input) {
    const char32_t original = original_of(stand_in);
    const FileIndex own = static_cast<FileIndex>(file_of(face.style));
    const std::array<FileIndex, 2> fallbacks = fallbacks_of(face.style, original);
    for (FileIndex file : {own, fallbacks[0], fallbacks[1]}) {
        const stbtt_fontinfo* outlines = reader.outlines_of(file);
        if (!outlines) continue;
        const int glyph = stbtt_FindGlyphIndex(outlines, static_cast<int>(original));
        if (glyph == 0) continue;
        const float scale = stbtt_ScaleForPixelHeight(outlines, reader.matched_size(own, file, face.size));
        int advance = 0, bearing = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        stbtt_GetGlyphHMetrics(outlines, glyph, &advance, &bearing);
        stbtt_GetGlyphBitmapBox(outlines, glyph, scale, scale, &x0, &y0, &x1, &y1);
        // A glyph some font gives no advance of its own (drawn over the next) takes its ink's.
        const float advance_px = std::max(std::round(advance * scale), static_cast<float>(std::max(0, x1)) + 1);
        // The offset is from the line's top: the ascent is added once the atlas knows it.
        const int rect = atlas.AddCustomRectFontGlyph(font, static_cast<ImWchar>(stand_in), std::max(1, x1 - x0),
                                                      std::max(1, y1 - y0), advance_px,
                                                      ImVec2(static_cast<float>(x0), static_cast<float>(y0)));
        input.stand_ins.push_back(StandInGlyph{stand_in, outlines, glyph, scale, rect});
        return;
    }
}

// Draws the reserved glyphs into the built atlas and puts them on the font's baseline.
void draw_stand_ins(ImFontAtlas& atlas, ImFont* font, const BuildInput& input) {
    if (input.stand_ins.empty()) return;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    if (!pixels) return;
    const float baseline = std::round(font->Ascent);
    for (const StandInGlyph& wanted : input.stand_ins) {
        const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(wanted.rect);
        if (!rect || !rect->IsPacked()) continue;
        stbtt_MakeGlyphBitmap(wanted.outlines, pixels + std::size_t(rect->Y) * std::size_t(width) + rect->X, rect->Width,
                              rect->Height, width, wanted.scale, wanted.scale, wanted.glyph);
        if (auto* glyph = const_cast<ImFontGlyph*>(font->FindGlyphNoFallback(static_cast<ImWchar>(wanted.stand_in)))) {
            glyph->Y0 += baseline;
            glyph->Y1 += baseline;
        }
    }
}

// Adds the face to `atlas`, with the icon glyphs merged in for the proportional styles, and the
// characters of `extras` from the first file that has each: the face's own, then its fallbacks.
ImFont* add(ImFontAtlas& atlas, Reader& reader, const Face& face, const std::vector<char32_t>& extras, BuildInput& input) {
    std::vector<char32_t> direct, behind;
    for (char32_t c : extras) (original_of(c) != c ? behind : direct).push_back(c);
    ImFontConfig config;
    config.OversampleH = 1;
    config.OversampleV = 1;
    const FileIndex own = static_cast<FileIndex>(file_of(face.style));
    const std::vector<ImWchar>& ranges = input.ranges.emplace_back(with_extras(ranges_of(face), direct));
    ImFont* font = add_from_memory(atlas, reader.files().mapped[own], face.size, config, ranges.data());
    if (!font) return nullptr;
    const MappedFile& icons = reader.files().mapped[icons_file];
    if (face.style != FontStyle::Mono && !icons.empty()) {
        ImFontConfig merge;
        merge.MergeMode = true;
        merge.OversampleH = 2;
        merge.OversampleV = 1;
        merge.GlyphMinAdvanceX = face.size;
        merge.PixelSnapH = true;
        add_from_memory(atlas, icons, face.size * 0.9f, merge, icon_ranges());
    }
    // The toolkit takes each character from the first source that has it: the characters of each
    // script are merged from the fallbacks in the order that script needs.
    std::vector<char32_t> cjk_first, symbols_first;
    for (char32_t c : direct) (cjk_character(c) ? cjk_first : symbols_first).push_back(c);
    for (const std::vector<char32_t>* group : {&cjk_first, &symbols_first}) {
        if (group->empty()) continue;
        const std::vector<ImWchar>& wanted = input.ranges.emplace_back(with_extras(nullptr, *group));
        for (FileIndex file : fallbacks_of(face.style, group->front())) {
            const MappedFile* fallback = reader.file(file);
            if (!fallback) continue;
            ImFontConfig merge;
            merge.MergeMode = true;
            merge.OversampleH = 1;
            merge.OversampleV = 1;
            add_from_memory(atlas, *fallback, reader.matched_size(own, file, face.size), merge, wanted.data());
        }
    }
    for (char32_t stand_in : behind) reserve_stand_in(atlas, reader, font, face, stand_in, input);
    return font;
}

std::atomic<std::uint64_t> bakes{0};

// Adds the faces to `atlas`, each with the characters of `extras`, and builds it (or loads it from
// the cache file `cached`, when given), reading the files through `reader`. Gives the faces' fonts
// in their order; none when one can't be added or the atlas can't be built.
std::optional<std::vector<ImFont*>> bake(ImFontAtlas& atlas, Reader& reader, std::span<const Face> faces,
                                         const std::vector<char32_t>& extras = {},
                                         const std::filesystem::path& cached = {}) {
    ++bakes;
    // The atlas as high as its glyphs need, not the next power of two (the first page's second
    // atlas would be half empty).
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    bool ok = true;
    BuildInput input;
    std::vector<ImFont*> fonts;
    std::vector<std::size_t> first_stand_in;
    for (const Face& face : faces) {
        first_stand_in.push_back(input.stand_ins.size());
        fonts.push_back(add(atlas, reader, face, extras, input));
        ok = ok && fonts.back();
    }
    if (!ok || !font_cache::build(atlas, cached, reader.files().identities(), move_to_codes)) return std::nullopt;
    for (std::size_t f = 0; f < fonts.size(); ++f) {
        BuildInput own;
        for (std::size_t i = first_stand_in[f]; i < input.stand_ins.size(); ++i) {
            if (atlas.GetCustomRectByIndex(input.stand_ins[i].rect)->Font == fonts[f]) own.stand_ins.push_back(input.stand_ins[i]);
        }
        draw_stand_ins(atlas, fonts[f], own);
    }
    // The atlas never builds again (new faces go into new atlases): its input goes.
    atlas.ClearInputData();
    return fonts;
}

// Gives each face of `faces` its font of `fonts` (in the same order), and remembers which face
// each font is, for the fonts asked for by the font in use.
void take(std::span<const Face> faces, const std::vector<ImFont*>& fonts) {
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const std::size_t index = nearest_index(faces[i].style, faces[i].size);
        slot_of(faces[i].style, index) = fonts[i];
        registry.face_of[fonts[i]] = {faces[i].style, index};
    }
}

// Uploads one of the later atlases; its pixels go once they are on the GPU, and stay for another
// try when they couldn't be.
void give_texture(ImFontAtlas& atlas, std::size_t index) {
    if (upload_atlas(atlas, index, registry.upload)) {
        atlas.ClearTexData();
    } else {
        applog::warn("font atlas {} got no texture", index);
    }
}

// Keeps an atlas of its own and gives it its texture, now when the renderer is there, else once
// it comes.
void keep(std::unique_ptr<ImFontAtlas> atlas) {
    const std::size_t index = registry.later.size() + 1;
    if (registry.upload) give_texture(*atlas, index);
    registry.later.push_back(std::move(atlas));
}

// Bakes one face into an atlas of its own; null when it can't be built.
ImFont* bake_later(const Face& face) {
    const std::size_t index = nearest_index(face.style, face.size);
    FaceState& state = state_of(face.style, index);
    auto atlas = std::make_unique<ImFontAtlas>();
    const std::optional<std::vector<ImFont*>> baked = bake(*atlas, registry.reader, {&face, 1}, state.extras);
    registry.files->release();
    if (!baked) {
        applog::warn("the font of size {} couldn't be built", face.size);
        return nullptr;
    }
    take({&face, 1}, *baked);
    ImFont* font = baked->front();
    state.own.push_back(registry.later.size() + 1);
    state.current = state.own.size() - 1;
    keep(std::move(atlas));
    return font;
}

// Bakes the face again with its extras, into one of its own atlases that no draw of this frame
// uses: a new one, or the one it was in before the last time. Deferred while that one may still be
// drawn with (the face was baked already in this frame).
void bake_again(FontStyle style, std::size_t index) {
    FaceState& state = state_of(style, index);
    const int frame = ImGui::GetFrameCount();
    if (state.replaced_in_frame == frame) return;
    state.waiting = false;
    state.replaced_in_frame = frame;
    const Face face{style, sizes_of(style)[index]};
    auto atlas = std::make_unique<ImFontAtlas>();
    const std::optional<std::vector<ImFont*>> baked = bake(*atlas, registry.reader, {&face, 1}, state.extras);
    registry.files->release();
    if (!baked) {
        // The face keeps the font it had.
        applog::warn("the font of size {} couldn't be built with the characters it lacked", face.size);
        return;
    }
    take({&face, 1}, *baked);
    std::optional<std::size_t> reuse;
    for (std::size_t i = 0; i < state.own.size(); ++i) {
        if (!state.current || i != *state.current) reuse = i;
    }
    if (reuse && state.own.size() == 2) {
        const std::size_t number = state.own[*reuse];
        std::unique_ptr<ImFontAtlas>& old = registry.later[number - 1];
        for (ImFont* gone : old->Fonts) registry.face_of.erase(gone);
        old = std::move(atlas);
        if (registry.upload) give_texture(*old, number);
        state.current = *reuse;
    } else {
        state.own.push_back(registry.later.size() + 1);
        state.current = state.own.size() - 1;
        keep(std::move(atlas));
    }
}

// Notes the characters of `shown` that `font` (the face's current font) lacks and wasn't asked for
// before; true when there are new ones.
bool note_missing(FontStyle style, std::size_t index, const ImFont* font, std::string_view shown) {
    bool ascii = true;
    for (char c : shown) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return false;
    FaceState& state = state_of(style, index);
    bool any = false;
    std::size_t pos = 0;
    while (pos < shown.size()) {
        if (static_cast<unsigned char>(shown[pos]) < 0x80) {
            ++pos;  // every font has ASCII
            continue;
        }
        std::optional<char32_t> c = unicode::decode_at(shown, pos);
        // U+FFFD is drawn by the font's replacement glyph, and the codes below U+00A0 are controls.
        if (!c || *c < 0xA0 || *c == 0xFFFD || *c > 0xFFFF || font->FindGlyphNoFallback(static_cast<ImWchar>(*c))) {
            continue;
        }
        auto at = std::lower_bound(state.extras.begin(), state.extras.end(), *c);
        if (at != state.extras.end() && *at == *c) continue;  // asked for before: no installed font has it
        state.extras.insert(at, *c);
        any = true;
    }
    if (any) state.waiting = true;
    return any;
}

bool fall_back(ImFontAtlas& atlas) {
    registry = Registry{};
    atlas.Clear();
    // The built-in font has glyphs at the C1 controls' codes, which are the icons' here: it is
    // baked without them, and draws "..." for an ellipsis instead of its own at U+0085.
    static const ImWchar latin_without_controls[] = {0x0020, 0x007E, 0x00A0, 0x00FF, 0};
    ImFontConfig config;
    config.OversampleH = config.OversampleV = 1;
    config.PixelSnapH = true;
    config.GlyphRanges = latin_without_controls;
    ImFont* font = atlas.AddFontDefault(&config);
    atlas.Build();
    font->EllipsisChar = static_cast<ImWchar>(-1);
    font->BuildLookupTable();
    return false;
}

}  // namespace

// The bake at start: its files, mapped before the bakers begin, which each read them through a
// reader of their own and fill a result of their own; all of it goes to the registry once both
// are done.
struct FontBake::State {
    ImFontAtlas* atlas = nullptr;
    std::unique_ptr<ImFontAtlas> second = std::make_unique<ImFontAtlas>();
    std::filesystem::path cache_folder;
    std::unique_ptr<Files> files = std::make_unique<Files>();
    bool files_read = false;
    std::vector<std::string> unreadable;  // the files that couldn't be mapped, with why
    // The fonts of first_page_faces and of first_page_faces_too; none when their atlas failed.
    std::optional<std::vector<ImFont*>> first_fonts, second_fonts;
    std::optional<std::thread> first_worker, second_worker;

    std::filesystem::path cache_file(int index) const {
        return cache_folder.empty() ? cache_folder : cache_folder / fmt::format("fonts-{}.atlas", index);
    }
    void bake_first() {
        Reader reader = Reader::reading(*files);
        first_fonts = bake(*atlas, reader, first_page_faces, {}, cache_file(0));
    }
    void bake_second() {
        Reader reader = Reader::reading(*files);
        second_fonts = bake(*second, reader, first_page_faces_too, {}, cache_file(1));
    }
};

FontBake::FontBake() = default;
FontBake::FontBake(FontBake&&) noexcept = default;
FontBake::~FontBake() {
    if (state_) (void)finish_fonts(*this);
}

FontBake start_fonts(ImFontAtlas& atlas, const FontFiles& files, const std::filesystem::path& cache_folder) {
    FontBake started;
    started.state_ = std::make_unique<FontBake::State>();
    FontBake::State& state = *started.state_;
    state.atlas = &atlas;
    state.cache_folder = cache_folder;
    registry = Registry{};
    atlas.Clear();
    Files& mapped = *state.files;
    mapped.paths = {files.regular, files.strong, files.mono, files.icons, files.symbols, files.cjk, files.cjk_strong};
    // The fallbacks are left for the first character that needs them.
    for (std::size_t i = 0; i < start_files; ++i) {
        if (auto read = mapped.mapped[i].map(mapped.paths[i]); !read) {
            mapped.unreadable[i] = true;
            state.unreadable.push_back(fmt::format("font file {} can't be read: {}", mapped.paths[i], read.error().text));
            if (i != icons_file) return started;
        }
    }
    state.files_read = true;
    // The two groups only read the files and fill results of their own, so they are baked at
    // once, each on a thread of its own made here; one that can't be made bakes when the bake
    // finishes.
    state.first_worker = protocol::try_spawn("fonts", [&state] { state.bake_first(); });
    state.second_worker = protocol::try_spawn("fonts", [&state] { state.bake_second(); });
    return started;
}

bool finish_fonts(FontBake& baking) {
    if (!baking.state_) return false;
    const std::unique_ptr<FontBake::State> state = std::move(baking.state_);
    ImFontAtlas& atlas = *state->atlas;
    for (const std::string& line : state->unreadable) applog::warn("{}", line);
    if (!state->files_read) return fall_back(atlas);
    if (state->first_worker) state->first_worker->join();
    else state->bake_first();
    if (state->second_worker) state->second_worker->join();
    else state->bake_second();
    state->files->release();
    if (!state->first_fonts || !state->second_fonts) return fall_back(atlas);
    registry.files = std::move(state->files);
    registry.reader = Reader::mapping(*registry.files);
    registry.atlas = &atlas;
    take(first_page_faces, *state->first_fonts);
    take(first_page_faces_too, *state->second_fonts);
    keep(std::move(state->second));
    return !registry.files->mapped[icons_file].empty();
}

bool build_fonts(ImFontAtlas& atlas, const FontFiles& files, const std::filesystem::path& cache_folder) {
    FontBake baking = start_fonts(atlas, files, cache_folder);
    return finish_fonts(baking);
}

ImFont* font(FontStyle style, float size) {
    if (ImGui::GetCurrentContext() == nullptr || registry.atlas != ImGui::GetIO().Fonts) return ImGui::GetFont();
    const std::size_t index = nearest_index(style, size);
    ImFont*& slot = slot_of(style, index);
    // A face that can't be built draws with the default font from then on, without trying again.
    if (!slot) slot = bake_later(Face{style, sizes_of(style)[index]});
    if (slot && state_of(style, index).waiting) bake_again(style, index);
    if (!slot) slot = ImGui::GetIO().Fonts->Fonts[0];
    return slot;
}

ImFont* font_for(FontStyle style, float size, std::string_view shown) {
    ImFont* current = font(style, size);
    if (registry.atlas == nullptr || registry.atlas != ImGui::GetIO().Fonts) return current;
    const std::size_t index = nearest_index(style, size);
    if (current != slot_of(style, index) || !note_missing(style, index, current, shown)) return current;
    bake_again(style, index);
    return slot_of(style, index);
}

ImFont* font_like(ImFont* current, std::string_view shown) {
    auto found = registry.face_of.find(current);
    if (found == registry.face_of.end()) return current;
    const auto [style, index] = found->second;
    return font_for(style, sizes_of(style)[index], shown);
}

std::uint64_t bake_count() { return bakes.load(); }

bool glyphs_waiting() {
    for (const auto& style : registry.faces) {
        for (const FaceState& face : style) {
            if (face.waiting) return true;
        }
    }
    return false;
}

namespace {
// The white pixel and line textures of the atlas `font` is in, for the shapes drawn with it.
void use_atlas_of(const ImFont* font) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (!font || !font->ContainerAtlas) return;
    g.DrawListSharedData.TexUvWhitePixel = font->ContainerAtlas->TexUvWhitePixel;
    g.DrawListSharedData.TexUvLines = font->ContainerAtlas->TexUvLines;
}
}  // namespace

void push_font(ImFont* font) {
    ImGui::PushFont(font);
    use_atlas_of(ImGui::GetFont());
}

void pop_font() {
    ImGui::PopFont();
    use_atlas_of(ImGui::GetFont());
}

void set_atlas_upload(AtlasUpload upload) {
    registry.upload = std::move(upload);
    if (!registry.upload) return;
    for (std::size_t i = 0; i < registry.later.size(); ++i) {
        if (registry.later[i]->TexID == nullptr) give_texture(*registry.later[i], i + 1);
    }
}

bool upload_atlas(ImFontAtlas& atlas, std::size_t index, const AtlasUpload& upload) {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    ImTextureID id = nullptr;
    if (upload && pixels && width > 0 && height > 0) {
        id = upload(index, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                    {pixels, std::size_t(width) * std::size_t(height)});
    }
    atlas.SetTexID(id);
    return id != nullptr;
}

void add_text(ImDrawList& list, const ImFont* font, float size, ImVec2 pos, ImU32 colour, std::string_view shown,
              float wrap_width) {
    const ImTextureID texture = font->ContainerAtlas->TexID;
    const bool other = texture != list._CmdHeader.TextureId;
    if (other) list.PushTextureID(texture);
    list.AddText(font, size, pos, colour, shown.data(), shown.data() + shown.size(), wrap_width);
    if (other) list.PopTextureID();
}

char32_t display_code(char32_t c) {
    if (c == 0xFE0F || c == 0xFE0E) return 0;  // emoji presentation selectors draw nothing
    for (std::size_t k = 0; k < std::size(icon_glyphs); ++k) {
        if (icon_glyphs[k].character == c) return first_icon_code + static_cast<char32_t>(k);
    }
    return stand_in_for(c);
}

std::string display_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            out += text[pos++];  // ASCII draws as itself
            continue;
        }
        const std::size_t start = pos;
        const std::optional<char32_t> c = unicode::decode_at(text, pos);
        if (!c) {
            out += text[start];  // a byte of no well-formed sequence stays as it is
            continue;
        }
        if (const char32_t shown = display_code(*c)) unicode::append(out, shown);
    }
    return out;
}

std::string display_text(std::string_view text) {
    // Fast path: only three- and four-byte sequences can hold an icon's character, and those and
    // the C1 controls (led by 0xC2) the characters that need stand-ins. Right-to-left characters
    // are led by 0xD6 to 0xE0 (U+0580 to U+0FFF: Hebrew, Arabic and their neighbours), 0xE2 (the
    // direction marks), 0xEF (the presentation forms) and 0xF0 (the blocks above U+FFFF).
    bool mapped = false, maybe_right_to_left = false;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        mapped = mapped || byte >= 0xE2 || byte == 0xC2;
        maybe_right_to_left = maybe_right_to_left || (byte >= 0xD6 && byte <= 0xE0) || byte == 0xE2 || byte == 0xEF ||
                              byte == 0xF0;
    }
    if (maybe_right_to_left && bidi::has_right_to_left(text)) return shown_label(text);
    if (!mapped) return std::string(text);
    return display_characters(text);
}

}  // namespace gui
