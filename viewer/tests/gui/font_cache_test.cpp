// The first page's font atlases kept in the cache folder: a later start loads exactly what a bake
// makes; a damaged, truncated or stale file is ignored, baked again and replaced; the key changes
// with every input of the bake; files are replaced whole.
#include "gui/font_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/fonts.h"
#include "gui/glyph_checks.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using gui::font_cache::Loaded;
using gui_tests::without_glyph;
using testing_support::TempFolder;

const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Everything of an atlas that drawing with it reads, in comparable form.
struct FontState {
    std::vector<float> metrics;  // size, ascent, descent, fallback advance, surface, the three characters
    std::vector<std::array<float, 12>> glyphs;
    std::vector<float> advances;
    std::vector<ImWchar> lookup;
    std::vector<int> pages;
    int fallback_glyph = -1;
    bool operator==(const FontState&) const = default;
};

struct AtlasState {
    std::vector<float> texture;  // width, height, the scale, the white pixel, the lines
    std::vector<unsigned char> pixels;
    std::vector<FontState> fonts;
    bool operator==(const AtlasState&) const = default;
};

AtlasState state_of(const ImFontAtlas& atlas) {
    AtlasState state;
    state.texture = {float(atlas.TexWidth), float(atlas.TexHeight), atlas.TexUvScale.x, atlas.TexUvScale.y,
                     atlas.TexUvWhitePixel.x, atlas.TexUvWhitePixel.y, float(atlas.TexReady)};
    for (const ImVec4& line : atlas.TexUvLines) state.texture.insert(state.texture.end(), {line.x, line.y, line.z, line.w});
    if (atlas.TexPixelsAlpha8) {
        state.pixels.assign(atlas.TexPixelsAlpha8, atlas.TexPixelsAlpha8 + std::size_t(atlas.TexWidth) * atlas.TexHeight);
    }
    for (const ImFont* font : atlas.Fonts) {
        FontState f;
        f.metrics = {font->FontSize,          font->Ascent,        font->Descent,
                     font->FallbackAdvanceX,  float(font->MetricsTotalSurface),
                     float(font->FallbackChar), float(font->EllipsisChar), float(font->DotChar),
                     float(font->DirtyLookupTables), font->Scale,  float(font->ContainerAtlas == &atlas)};
        for (const ImFontGlyph& g : font->Glyphs) {
            f.glyphs.push_back({float(g.Codepoint), float(g.Visible), float(g.Colored), g.AdvanceX, g.X0, g.Y0, g.X1,
                                g.Y1, g.U0, g.V0, g.U1, g.V1});
        }
        f.advances.assign(font->IndexAdvanceX.begin(), font->IndexAdvanceX.end());
        f.lookup.assign(font->IndexLookup.begin(), font->IndexLookup.end());
        f.pages.assign(std::begin(font->Used4kPagesMap), std::end(font->Used4kPagesMap));
        if (font->FallbackGlyph) f.fallback_glyph = int(font->FallbackGlyph - font->Glyphs.Data);
        state.fonts.push_back(std::move(f));
    }
    return state;
}

// The two atlases build_fonts makes (the toolkit's and the first page's second), taken while the
// toolkit's context on them exists.
struct FirstPage {
    AtlasState toolkit, second;
    bool operator==(const FirstPage&) const = default;
};

FirstPage build_first_page(const fs::path& cache) {
    ImFontAtlas atlas;
    EXPECT_TRUE(gui::build_fonts(atlas, {}, cache));
    ImGuiContext* context = ImGui::CreateContext(&atlas);
    FirstPage page{state_of(atlas), state_of(*gui::font(gui::FontStyle::Mono, 13)->ContainerAtlas)};
    ImGui::DestroyContext(context);
    return page;
}

// A file's inode and modification time: a replaced file has another inode.
std::pair<ino_t, std::int64_t> identity(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return {info.st_ino, std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// The baked first page without any cache, once per test program.
const FirstPage& baked() {
    static const FirstPage page = build_first_page({});
    return page;
}

TEST(FontCacheFiles, ALaterStartLoadsWhatTheFirstBaked) {
    TempFolder cache;
    const FirstPage first = build_first_page(cache.path());
    EXPECT_EQ(first, baked());
    const fs::path files[] = {cache / "fonts-0.atlas", cache / "fonts-1.atlas"};
    const auto before = std::array{identity(files[0]), identity(files[1])};
    EXPECT_EQ(std::distance(fs::directory_iterator(cache.path()), fs::directory_iterator()), 2)
        << "a temporary file was left";

    testing_support::LogCapture log;
    const FirstPage second = build_first_page(cache.path());
    EXPECT_EQ(second, baked()) << "the loaded atlases differ from the baked ones";
    EXPECT_EQ(identity(files[0]), before[0]) << "loaded, so not written again";
    EXPECT_EQ(identity(files[1]), before[1]);
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

// A change made to a cache file between two starts, and what loading it then finds.
struct Damage {
    const char* what;
    std::function<void(std::string&)> change;
    Loaded found;
    bool whole_start = false;  // also tried through build_fonts, for each of the two files
};

std::uint32_t key_size(const std::string& file) {
    std::uint32_t size = 0;
    std::memcpy(&size, file.data() + 12, sizeof size);
    return size;
}

const Damage damages[] = {
    {"emptied", [](std::string& f) { f.clear(); }, Loaded::damaged},
    {"cut after the header", [](std::string& f) { f.resize(32); }, Loaded::damaged},
    {"cut in the key", [](std::string& f) { f.resize(32 + key_size(f) / 2); }, Loaded::damaged},
    {"its last byte cut", [](std::string& f) { f.pop_back(); }, Loaded::damaged, true},
    {"a byte appended", [](std::string& f) { f.push_back('x'); }, Loaded::damaged},
    {"a pixel changed", [](std::string& f) { f[f.size() - 100] ^= 0x40; }, Loaded::damaged, true},
    {"the atlas's width changed", [](std::string& f) { f[32 + key_size(f)] ^= 0x01; }, Loaded::damaged},
    {"not a cache file", [](std::string& f) { f = "some other file\n"; }, Loaded::damaged},
    {"another format", [](std::string& f) { f[8] ^= 0x02; }, Loaded::stale},
    {"another bake", [](std::string& f) { f[32 + key_size(f) - 1] ^= 0x01; }, Loaded::stale, true},
};

TEST(FontCacheFiles, ADamagedTruncatedOrStaleFileIsBakedAgainAndReplaced) {
    for (const Damage& damage : damages) {
        if (!damage.whole_start) continue;
        SCOPED_TRACE(damage.what);
        for (int index : {0, 1}) {
            TempFolder cache;
            build_first_page(cache.path());
            const fs::path file = cache / fmt::format("fonts-{}.atlas", index);
            std::string bytes = read_all(file);
            damage.change(bytes);
            write_all(file, bytes);

            testing_support::LogCapture log;
            EXPECT_EQ(build_first_page(cache.path()), baked());
            const char* said = damage.found == Loaded::damaged ? "damaged" : "of other fonts";
            EXPECT_TRUE(log.has("INFO ", fmt::format("the font cache {} is {}; the fonts are baked again", file.string(), said)))
                << log.text();
            // The file was written again, whole: the next start loads it.
            const auto rewritten = identity(file);
            EXPECT_EQ(build_first_page(cache.path()), baked());
            EXPECT_EQ(identity(file), rewritten);
        }
    }
}

TEST(FontCacheFiles, WithoutAWritableCacheTheFontsAreBakedAllTheSame) {
    TempFolder home;
    // A folder where the file would go, and a cache folder that is a file.
    fs::create_directories(home / "cache" / "fonts-0.atlas");
    write_all(home / "blocked", "a file");
    for (const fs::path& cache : {home / "cache", home / "blocked" / "Varnholt"}) {
        SCOPED_TRACE(cache.string());
        testing_support::LogCapture log;
        EXPECT_EQ(build_first_page(cache), baked());
        int warnings = 0;
        for (const auto& line : log.lines()) warnings += line.level == "WARN " && line.message.starts_with("couldn't write the font cache");
        EXPECT_GE(warnings, 1) << log.text();
    }
}

TEST(FontCacheFiles, TheFolderIsTheUsersCacheFolder) {
    struct Case {
        std::optional<std::string> home, xdg_cache;
        fs::path folder;
    };
    const Case cases[] = {
        {"/home/u", std::nullopt, "/home/u/.cache/Varnholt"},
        {"/home/u", "/var/cache/u", "/var/cache/u/Varnholt"},
        {"/home/u", "relative", "/home/u/.cache/Varnholt"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        testing_support::ScopedEnv home("HOME", c.home), cache("XDG_CACHE_HOME", c.xdg_cache);
        EXPECT_EQ(gui::font_cache::default_folder(), c.folder);
    }
}

// An atlas of one font from a file of the test's own, added but not built, for the cache's
// functions on their own.
class OneFont {
public:
    explicit OneFont(const fs::path& path) : bytes_(read_all(path)) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        file_ = {bytes_.data(), path.string(), std::uint64_t(info.st_size),
                 std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec, info.st_ino};
    }

    // A fresh atlas with the font added at `size` with `ranges`, changed by `adjust` first.
    std::unique_ptr<ImFontAtlas> atlas(float size = 14, const ImWchar* ranges = latin,
                                       const std::function<void(ImFontConfig&)>& adjust = nullptr) const {
        auto made = std::make_unique<ImFontAtlas>();
        ImFontConfig config;
        if (adjust) adjust(config);
        add(*made, config, size, ranges);
        return made;
    }
    // Adds the file's bytes themselves, as the fonts module does: the atlas would copy bytes it
    // isn't given as its own.
    void add(ImFontAtlas& atlas, ImFontConfig config, float size, const ImWchar* ranges) const {
        config.FontDataOwnedByAtlas = true;
        atlas.AddFontFromMemoryTTF(const_cast<char*>(bytes_.data()), int(bytes_.size()), size, &config, ranges);
        atlas.ConfigData.back().FontDataOwnedByAtlas = false;
    }
    std::span<const gui::font_cache::FontFile> files() const { return {&file_, 1}; }
    gui::font_cache::FontFile& file() { return file_; }

    static constexpr ImWchar latin[] = {0x20, 0x7E, 0};
    static constexpr ImWchar latin_and_greek[] = {0x20, 0x7E, 0x370, 0x3FF, 0};

private:
    std::string bytes_;
    gui::font_cache::FontFile file_;
};

TEST(FontCacheFiles, LoadTakesOnlyAWholeFileOfItsOwnKey) {
    TempFolder folder;
    const OneFont font(dejavu);
    auto built = font.atlas();
    const auto key = gui::font_cache::key(*built, font.files());
    ASSERT_TRUE(key);
    ASSERT_TRUE(built->Build());
    const fs::path file = folder / "one.atlas";
    ASSERT_TRUE(gui::font_cache::store(*built, file, *key));
    const std::string whole = read_all(file);

    auto loaded = font.atlas();
    ASSERT_EQ(gui::font_cache::load(*loaded, file, *key), Loaded::yes);
    EXPECT_EQ(state_of(*loaded), state_of(*built));
    EXPECT_TRUE(loaded->IsBuilt());

    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        std::string bytes = whole;
        damage.change(bytes);
        write_all(file, bytes);
        auto untouched = font.atlas();
        const AtlasState before = state_of(*untouched);
        EXPECT_EQ(gui::font_cache::load(*untouched, file, *key), damage.found);
        EXPECT_EQ(state_of(*untouched), before) << "a refused file changed the atlas";
    }
    fs::remove(file);
    EXPECT_EQ(gui::font_cache::load(*font.atlas(), file, *key), Loaded::absent);
    fs::create_directory(file);
    EXPECT_EQ(gui::font_cache::load(*font.atlas(), file, *key), Loaded::absent);
}

TEST(FontCacheFiles, TheKeyChangesWithEveryInputOfTheBake) {
    TempFolder folder;
    const fs::path copy = folder / "DejaVuSans.ttf";
    fs::copy_file(dejavu, copy);
    OneFont font(copy);
    const auto base = gui::font_cache::key(*font.atlas(), font.files());
    ASSERT_TRUE(base);
    EXPECT_EQ(gui::font_cache::key(*font.atlas(), font.files()), base) << "the same bake, the same key";

    struct Case {
        const char* what;
        std::function<std::optional<gui::font_cache::Key>()> key;
    };
    const Case cases[] = {
        {"another size", [&] { return gui::font_cache::key(*font.atlas(15), font.files()); }},
        {"more glyphs", [&] { return gui::font_cache::key(*font.atlas(14, OneFont::latin_and_greek), font.files()); }},
        {"another oversampling",
         [&] { return gui::font_cache::key(*font.atlas(14, OneFont::latin, [](ImFontConfig& c) { c.OversampleH = 1; }), font.files()); }},
        {"another texture width",
         [&] {
             auto atlas = font.atlas();
             atlas->TexDesiredWidth = 2048;
             return gui::font_cache::key(*atlas, font.files());
         }},
        {"a font merged in",
         [&] {
             auto atlas = font.atlas();
             ImFontConfig merge;
             merge.MergeMode = true;
             font.add(*atlas, merge, 14, OneFont::latin_and_greek);
             return gui::font_cache::key(*atlas, font.files());
         }},
        {"the file changed since",
         [&] {
             const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
             ::utimensat(AT_FDCWD, copy.c_str(), times, 0);
             OneFont touched(copy);
             return gui::font_cache::key(*touched.atlas(), touched.files());
         }},
        {"the file replaced",
         [&] {
             const fs::path moved = folder / "moved.ttf";
             fs::copy_file(copy, moved);
             fs::rename(moved, copy);
             OneFont replaced(copy);
             replaced.file().modified_ns = font.files()[0].modified_ns;
             return gui::font_cache::key(*replaced.atlas(), replaced.files());
         }},
        {"another path",
         [&] {
             OneFont other(dejavu);
             return gui::font_cache::key(*other.atlas(), other.files());
         }},
    };
    for (const Case& c : cases) {
        const auto changed = c.key();
        ASSERT_TRUE(changed) << c.what;
        EXPECT_NE(*changed, *base) << c.what;
    }

    // A fallback file merged in for characters the face lacks: the key follows that file too, and
    // there is none while the file isn't one of those known.
    OneFont fallback(dejavu);
    auto merged_key = [&] {
        auto atlas = font.atlas();
        ImFontConfig merge;
        merge.MergeMode = true;
        fallback.add(*atlas, merge, 14, OneFont::latin_and_greek);
        const gui::font_cache::FontFile both[] = {font.files()[0], fallback.files()[0]};
        return std::pair{gui::font_cache::key(*atlas, both), gui::font_cache::key(*atlas, font.files())};
    };
    const auto [merged, unknown] = merged_key();
    ASSERT_TRUE(merged);
    EXPECT_NE(*merged, *base);
    EXPECT_FALSE(unknown);
    fallback.file().modified_ns += 1;
    EXPECT_NE(merged_key().first, merged) << "the fallback file changed since";

    // Bytes of no known file, and glyphs the caller would draw itself: no key, so no cache.
    EXPECT_FALSE(gui::font_cache::key(*font.atlas(), {}));
    auto with_own_glyph = font.atlas();
    with_own_glyph->AddCustomRectFontGlyph(with_own_glyph->Fonts[0], 0xE000, 10, 10, 11);
    EXPECT_FALSE(gui::font_cache::key(*with_own_glyph, font.files()));
}

TEST(FontCacheFiles, ALoadedFirstPageStillBakesWhatItLacksAndTheCacheStaysAsItWas) {
    const FirstPage& expected = baked();  // made before this test's fonts, which it would replace
    TempFolder cache;
    build_first_page(cache.path());
    const fs::path files[] = {cache / "fonts-0.atlas", cache / "fonts-1.atlas"};
    const auto before = std::array{identity(files[0]), identity(files[1])};

    // A start that loads the first page, then meets characters of the fallback fonts and one above
    // U+FFFF in faces of both cached atlases (the body size is in the toolkit's, 20 bold in the
    // second).
    ImFontAtlas atlas;
    ASSERT_TRUE(gui::build_fonts(atlas, {}, cache.path()));
    ImGuiContext* context = ImGui::CreateContext(&atlas);
    ImGui::GetIO().DisplaySize = ImVec2(800, 600);
    ImGui::GetIO().IniFilename = nullptr;
    EXPECT_EQ(state_of(atlas), expected.toolkit);
    for (int i : {0, 1}) EXPECT_EQ(identity(files[i]), before[i]) << "loaded, so not written again";
    struct Case {
        gui::FontStyle style;
        float size;
        const char* text;
    };
    for (const Case& c : {Case{gui::FontStyle::Regular, gui::body_size, "会議室 ✓ 😀"},
                          Case{gui::FontStyle::Strong, 20, "中文 𝄞"}}) {
        ImGui::NewFrame();
        const std::string shown = gui::display_text(c.text);
        ImFont* font = gui::font_for(c.style, c.size, shown);
        EXPECT_EQ(without_glyph(font, shown), std::vector<char32_t>{}) << c.text;
        ImGui::Render();
    }
    ImGui::DestroyContext(context);
    // Those later bakes aren't kept: the files are the first start's, and the next start loads them.
    for (int i : {0, 1}) EXPECT_EQ(identity(files[i]), before[i]) << files[i];
    testing_support::LogCapture log;
    EXPECT_EQ(build_first_page(cache.path()), expected);
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST(FontCacheFiles, AStoreReplacesTheFileWhole) {
    TempFolder folder;
    const OneFont font(dejavu);
    const fs::path file = folder / "one.atlas";
    write_all(file, "the old content");
    // A reader that has the old file open keeps reading all of it.
    const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto atlas = font.atlas();
    const auto key = gui::font_cache::key(*atlas, font.files());
    ASSERT_TRUE(atlas->Build());
    ASSERT_TRUE(gui::font_cache::store(*atlas, file, *key));
    char old[64] = {};
    EXPECT_EQ(::pread(reader, old, sizeof old, 0), 15);
    EXPECT_STREQ(old, "the old content");
    ::close(reader);
    EXPECT_EQ(gui::font_cache::load(*font.atlas(), file, *key), Loaded::yes);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1)
        << "a temporary file was left";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
