#include "gui/fonts.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "applog.h"
#include "gui/font_cache.h"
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

    // False when the file can't be opened or mapped, or is empty.
    bool map(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat info{};
        void* mapped = MAP_FAILED;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            mapped = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        }
        ::close(fd);
        if (mapped == MAP_FAILED) return false;
        bytes_ = mapped;
        size_ = static_cast<std::size_t>(info.st_size);
        identity_ = {bytes_, path, size_, std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec, info.st_ino};
        return true;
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

enum FileIndex : std::size_t { regular_file, strong_file, mono_file, icons_file, file_count };

std::size_t file_of(FontStyle style) {
    switch (style) {
    case FontStyle::Regular: return regular_file;
    case FontStyle::Strong: return strong_file;
    case FontStyle::Mono: return mono_file;
    }
    return regular_file;
}

struct Registry {
    ImFontAtlas* atlas = nullptr;  // the toolkit's, once built from the files
    std::array<MappedFile, file_count> files;
    std::vector<font_cache::FontFile> identities;  // of the files mapped
    // Baked fonts by style and size index; null until asked for.
    std::array<std::array<ImFont*, text_sizes.size()>, 3> fonts{};
    // The atlases of the fonts baked after start, one font each (atlas number i + 1).
    std::vector<std::unique_ptr<ImFontAtlas>> later;
    AtlasUpload upload;
};
Registry registry;

ImFont*& slot_of(FontStyle style, std::size_t index) { return registry.fonts[static_cast<std::size_t>(style)][index]; }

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

void release_files() {
    for (const MappedFile& file : registry.files) file.release();
}

// Adds the face to `atlas`, with the icon glyphs merged in for the proportional styles.
ImFont* add(ImFontAtlas& atlas, const Face& face) {
    ImFontConfig config;
    config.OversampleH = 1;
    config.OversampleV = 1;
    ImFont* font = add_from_memory(atlas, registry.files[file_of(face.style)], face.size, config, ranges_of(face));
    const MappedFile& icons = registry.files[icons_file];
    if (font && face.style != FontStyle::Mono && !icons.empty()) {
        ImFontConfig merge;
        merge.MergeMode = true;
        merge.OversampleH = 2;
        merge.OversampleV = 1;
        merge.GlyphMinAdvanceX = face.size;
        merge.PixelSnapH = true;
        add_from_memory(atlas, icons, face.size * 0.9f, merge, icon_ranges());
    }
    return font;
}

// Adds the faces to `atlas` and builds it (or loads it from the cache file `cached`, when given);
// each face's slot gets its font. False when one can't be added or the atlas can't be built.
bool bake(ImFontAtlas& atlas, std::span<const Face> faces, const std::filesystem::path& cached = {}) {
    bool ok = true;
    for (const Face& face : faces) {
        ImFont*& slot = slot_of(face.style, nearest_index(face.style, face.size));
        slot = add(atlas, face);
        ok = ok && slot;
    }
    if (!ok || !font_cache::build(atlas, cached, registry.identities)) return false;
    // The atlas never builds again (new faces go into new atlases): its input goes.
    atlas.ClearInputData();
    return true;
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
    auto atlas = std::make_unique<ImFontAtlas>();
    const bool baked = bake(*atlas, {&face, 1});
    release_files();
    if (!baked) {
        applog::warn("the font of size {} couldn't be built", face.size);
        return nullptr;
    }
    ImFont* font = slot_of(face.style, nearest_index(face.style, face.size));
    keep(std::move(atlas));
    return font;
}

bool fall_back(ImFontAtlas& atlas) {
    registry = Registry{};
    atlas.Clear();
    atlas.AddFontDefault();
    atlas.Build();
    return false;
}

}  // namespace

bool build_fonts(ImFontAtlas& atlas, const FontFiles& files, const std::filesystem::path& cache_folder) {
    registry = Registry{};
    atlas.Clear();
    const std::string* paths[file_count] = {&files.regular, &files.strong, &files.mono, &files.icons};
    for (std::size_t i = 0; i < file_count; ++i) {
        if (!registry.files[i].map(*paths[i]) && i != icons_file) return fall_back(atlas);
        if (!registry.files[i].empty()) registry.identities.push_back(registry.files[i].identity());
    }
    auto cache_file = [&](int index) {
        return cache_folder.empty() ? cache_folder : cache_folder / fmt::format("fonts-{}.atlas", index);
    };
    // The two groups fill different slots and only read the files, so they can be baked at once.
    auto second = std::make_unique<ImFontAtlas>();
    bool second_ok = false;
    auto bake_second = [&] { second_ok = bake(*second, first_page_faces_too, cache_file(1)); };
    std::optional<std::thread> worker = protocol::try_spawn("fonts", bake_second);
    const bool first_ok = bake(atlas, first_page_faces, cache_file(0));
    if (worker) {
        worker->join();
    } else {
        bake_second();
    }
    release_files();
    if (!first_ok || !second_ok) return fall_back(atlas);
    registry.atlas = &atlas;
    keep(std::move(second));
    return !registry.files[icons_file].empty();
}

ImFont* font(FontStyle style, float size) {
    if (ImGui::GetCurrentContext() == nullptr || registry.atlas != ImGui::GetIO().Fonts) return ImGui::GetFont();
    const std::size_t index = nearest_index(style, size);
    ImFont*& slot = slot_of(style, index);
    // A face that can't be built draws with the default font from then on, without trying again.
    if (!slot) slot = bake_later(Face{style, sizes_of(style)[index]});
    if (!slot) slot = ImGui::GetIO().Fonts->Fonts[0];
    return slot;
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

std::string display_text(std::string_view text) {
    // Fast path: only three- and four-byte sequences can hold a mapped character.
    bool plain = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0xE2) {
            plain = false;
            break;
        }
    }
    if (plain) return std::string(text);

    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
        if (length == 1 || i + length > text.size()) {
            out += text[i++];
            continue;
        }
        char32_t c = length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
        bool valid = true;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            c = (c << 6) | (next & 0x3F);
        }
        if (!valid) {
            out += text[i++];
            continue;
        }
        i += length;
        if (c == 0xFE0F || c == 0xFE0E) continue;  // emoji presentation selectors draw nothing
        char32_t shown = c;
        bool mapped = false;
        for (const IconGlyph& icon : icon_glyphs) {
            if (icon.character == c) {
                shown = icon.glyph;
                mapped = true;
                break;
            }
        }
        if (!mapped && c > 0xFFFF) shown = 0xFFFD;
        unicode::append(out, shown);
    }
    return out;
}

}  // namespace gui
