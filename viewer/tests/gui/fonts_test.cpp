// The window's fonts: the first page's baked at start, every other one once on first use into an
// atlas of its own whose texture text drawn with it uses, and the atlases' pixels let go of once
// they are on the GPU.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/app.h"
#include "gui/fonts.h"
#include "gui/glyph_checks.h"
#include "gui/stand_ins.h"
#include "messages/log.h"
#include "ui_harness.h"
#include "unicode.h"

namespace {

using gui_tests::shown_code;
using gui_tests::without_glyph;

// Stands in for the renderer: records each atlas it is given and hands out ids 1, 2, 3, ...
struct RecordedUploads {
    struct Upload {
        std::size_t index;
        std::uint32_t width, height;
        std::size_t bytes;
    };
    std::vector<Upload> uploads;

    gui::AtlasUpload upload() {
        return [this](std::size_t index, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> alpha) {
            uploads.push_back(Upload{index, width, height, alpha.size()});
            return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(uploads.size()));
        };
    }
};

ImTextureID id_of(std::size_t n) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(n)); }

// The toolkit's context on fonts built as the window builds them, with the uploads recorded.
class FontCache : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gui::build_fonts(atlas));
        context = ImGui::CreateContext(&atlas);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800, 600);
        io.DeltaTime = 1.0f / 60.0f;
        ASSERT_TRUE(gui::upload_atlas(atlas, 0, recorded.upload()));
        gui::set_atlas_upload(recorded.upload());
    }
    void TearDown() override {
        gui::set_atlas_upload(nullptr);
        ImGui::DestroyContext(context);
    }
    // Draws the home window's first `frames` frames, as the program does after its start.
    void draw_home(int frames) {
        app::App state;
        app::apply_style();
        messages::mark_seen();
        testing_support::FakeWindowControl window;
        gui::HeadlessTextures textures;
        auto repaint = std::make_shared<gui::CountingContext>();
        for (int i = 0; i < frames; ++i) {
            ImGui::NewFrame();
            gui::Frame frame{repaint, window, textures};
            app::home_window(state, frame);
            ImGui::Render();
        }
    }

    ImFontAtlas atlas;
    ImGuiContext* context = nullptr;
    RecordedUploads recorded;
};

TEST_F(FontCache, TheFirstPagesFontsAreUploadedAtStartAndAnotherOnceWhenFirstAskedFor) {
    // The toolkit's atlas and the second one of the first page, each with one byte per pixel.
    ASSERT_EQ(recorded.uploads.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(recorded.uploads[i].index, i);
        EXPECT_EQ(recorded.uploads[i].bytes, std::size_t(recorded.uploads[i].width) * recorded.uploads[i].height);
    }
    EXPECT_EQ(atlas.TexID, id_of(1));
    EXPECT_EQ(atlas.TexPixelsRGBA32, nullptr) << "the atlas was made RGBA";
    EXPECT_EQ(gui::font(gui::FontStyle::Mono, 13)->ContainerAtlas->TexPixelsAlpha8, nullptr)
        << "the second atlas kept its pixels after its upload";
    EXPECT_EQ(gui::font(gui::FontStyle::Regular, gui::body_size), atlas.Fonts[0]);

    ImFont* large = gui::font(gui::FontStyle::Strong, 24);
    ASSERT_EQ(recorded.uploads.size(), 3u);
    EXPECT_EQ(recorded.uploads[2].index, 2u);
    EXPECT_EQ(large->FontSize, 24);
    EXPECT_NE(large->ContainerAtlas, &atlas);
    EXPECT_EQ(large->ContainerAtlas->TexID, id_of(3));
    EXPECT_EQ(large->ContainerAtlas->TexPixelsAlpha8, nullptr);
    // Baked once: the same font again, and for a size that rounds to it.
    EXPECT_EQ(gui::font(gui::FontStyle::Strong, 24), large);
    EXPECT_EQ(gui::font(gui::FontStyle::Strong, 26), large);
    EXPECT_EQ(recorded.uploads.size(), 3u);
    // Its icons came along.
    EXPECT_NE(large->FindGlyphNoFallback(shown_code("🏠")), nullptr);
}

TEST_F(FontCache, TextInAFontOfAnotherAtlasIsDrawnWithThatAtlassTexture) {
    ImFont* large = gui::font(gui::FontStyle::Strong, 24);
    ImFont* body = gui::font(gui::FontStyle::Regular, gui::body_size);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
    ImDrawList& list = *ImGui::GetWindowDrawList();
    gui::add_text(list, large, large->FontSize, ImVec2(20, 20), IM_COL32_WHITE, "Connect");
    EXPECT_EQ(list._CmdHeader.TextureId, atlas.TexID) << "the list's own texture is back";
    gui::add_text(list, body, body->FontSize, ImVec2(20, 60), IM_COL32_WHITE, "to a computer");
    ImGui::End();
    ImGui::Render();

    // After the window's background, the text of each font went into a command of its own
    // atlas's texture.
    std::vector<ImTextureID> textures;
    for (const ImDrawCmd& command : list.CmdBuffer) {
        if (command.ElemCount > 0) textures.push_back(command.TextureId);
    }
    EXPECT_EQ(textures, (std::vector<ImTextureID>{atlas.TexID, large->ContainerAtlas->TexID, atlas.TexID}));
}

TEST_F(FontCache, FontsKeepTheirIconsAndReplacementCharacterBelowTheirOwnCharacters) {
    // The toolkit's lookup tables of a font reach to its highest code: with the first page's
    // characters (up to U+2B07) that is a few KiB, where U+FFFD or the icon font's private-use
    // codes would make it about 380 KiB for each font.
    std::vector<ImFont*> fonts(atlas.Fonts.begin(), atlas.Fonts.end());
    for (ImFont* font : gui::font(gui::FontStyle::Mono, 13)->ContainerAtlas->Fonts) fonts.push_back(font);
    fonts.push_back(gui::font(gui::FontStyle::Strong, 24));  // baked later
    for (const ImFont* font : fonts) {
        EXPECT_LE(font->IndexLookup.Size, 0x2B08) << font->FontSize;
        EXPECT_EQ(font->IndexAdvanceX.Size, font->IndexLookup.Size) << font->FontSize;
        // U+FFFD and a character no font has are drawn with the replacement character's glyph.
        ASSERT_NE(font->FallbackGlyph, nullptr);
        EXPECT_NE(font->FallbackGlyph, font->FindGlyphNoFallback('?')) << font->FontSize;
        EXPECT_TRUE(font->FallbackGlyph->Visible) << font->FontSize;
        EXPECT_EQ(font->FindGlyph(0xFFFD), font->FallbackGlyph) << font->FontSize;
        EXPECT_EQ(font->FindGlyph(0xABCD), font->FallbackGlyph) << font->FontSize;
    }
    // A text holding U+FFFD bakes nothing more.
    ImGui::NewFrame();
    ImFont* body = gui::font_for(gui::FontStyle::Regular, gui::body_size, gui::display_text("caf\xEF\xBF\xBD"));
    EXPECT_EQ(body, atlas.Fonts[0]);
    EXPECT_FALSE(gui::glyphs_waiting());
    ImGui::Render();
    EXPECT_EQ(recorded.uploads.size(), 3u) << "only the font of size 24 was baked after the start";
}

TEST_F(FontCache, TheHomePagesFirstFramesNeedNoFontBeyondThoseBakedAtStart) {
    draw_home(3);
    EXPECT_EQ(recorded.uploads.size(), 2u) << "a font of the home page was baked on first use";
}

TEST(FontFiles, AMissingFileGivesTheBuiltInFontOrNoIcons) {
    const std::string missing = "/nonexistent/font.ttf";
    struct Case {
        const char* what;
        gui::FontFiles files;
        bool icons;          // what build_fonts says
        bool dejavu;         // the body font is DejaVu at the body size
    };
    gui::FontFiles no_regular, no_mono, no_icons;
    no_regular.regular = missing;
    no_mono.mono = missing;
    no_icons.icons = missing;
    const Case cases[] = {
        {"all there", gui::FontFiles{}, true, true},
        {"no icon font", no_icons, false, true},
        {"no regular font", no_regular, false, false},
        {"no monospace font", no_mono, false, false},
    };
    for (const Case& c : cases) {
        ImFontAtlas atlas;
        EXPECT_EQ(gui::build_fonts(atlas, c.files), c.icons) << c.what;
        ImGuiContext* context = ImGui::CreateContext(&atlas);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800, 600);
        io.DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImFont* body = gui::font(gui::FontStyle::Regular, gui::body_size);
        EXPECT_EQ(body, atlas.Fonts[0]) << c.what;
        EXPECT_EQ(body->FontSize, c.dejavu ? gui::body_size : 13.0f) << c.what;
        // A face asked for later is baked from the same files, or is the built-in font too.
        ImFont* later = gui::font(gui::FontStyle::Strong, 24);
        EXPECT_EQ(later->FontSize, c.dejavu ? 24.0f : 13.0f) << c.what;
        EXPECT_EQ(later->FindGlyphNoFallback(shown_code("🏠")) != nullptr, c.icons) << c.what;
        ImGui::Render();
        ImGui::DestroyContext(context);
    }
}

// A font file that can't be read is named in the log with the reason: the system's text when it
// can't be opened, a text of its own when it is no file or an empty one; a fallback's when the
// first character that needs it comes.
TEST(FontFiles, AFileThatCantBeReadIsLoggedWithItsReason) {
    const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "font_files";
    std::filesystem::create_directories(folder);
    const std::string empty = (folder / "empty.ttf").string();
    std::ofstream{empty};
    struct Case {
        const char* what;
        gui::FontFiles files;
        std::string logged;
    };
    Case cases[] = {
        {"missing", {}, "font file /nonexistent/font.ttf can't be read: No such file or directory (os error 2)"},
        {"a folder", {}, "font file " + folder.string() + " can't be read: not a file"},
        {"empty", {}, "font file " + empty + " can't be read: the file is empty"},
        {"missing fallback", {}, "font file /nonexistent/cjk.ttc can't be read: No such file or directory (os error 2)"},
    };
    cases[0].files.regular = "/nonexistent/font.ttf";
    cases[1].files.mono = folder.string();
    cases[2].files.icons = empty;
    cases[3].files.cjk = "/nonexistent/cjk.ttc";
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        ImFontAtlas atlas;
        (void)gui::build_fonts(atlas, c.files, {});
        ImGuiContext* context = ImGui::CreateContext(&atlas);
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::GetIO().DisplaySize = ImVec2(800, 600);
        ImGui::NewFrame();
        (void)gui::font_for(gui::FontStyle::Regular, gui::body_size, gui::display_text("会議室"));
        ImGui::Render();
        ImGui::DestroyContext(context);
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(logged.find(c.logged), std::string::npos) << c.what << ":\n" << logged;
    }
}

// The font files the process has mapped whose names hold `part`.
bool mapped(std::string_view part) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(part) != std::string::npos) return true;
    }
    return false;
}


TEST_F(FontCache, FallbackFontsAreOpenedOnlyForACharacterThatNeedsThem) {
    // The first page draws with DejaVu and the icons alone.
    draw_home(2);
    EXPECT_FALSE(mapped("Symbola")) << "the symbols' font was opened at start";
    EXPECT_FALSE(mapped("NotoSansCJK")) << "the CJK font was opened at start";
    // A Chinese character opens the CJK font, and the face keeps its glyph.
    ImGui::NewFrame();
    const std::string shown = gui::display_text("会議室");
    ImFont* font = gui::font_for(gui::FontStyle::Regular, 13, shown);
    EXPECT_TRUE(mapped("NotoSansCJK"));
    EXPECT_EQ(without_glyph(font, shown), std::vector<char32_t>{});
    ImGui::Render();
}

TEST_F(FontCache, CharactersAreBakedOnFirstSightFromTheFirstFontThatHasThem) {
    struct Case {
        const char* what;
        gui::FontStyle style;
        float size;
        std::string text;
    };
    const Case cases[] = {
        {"symbols", gui::FontStyle::Regular, 14, "✓ ❌ ⬇ ⬆ ⌘ ☎"},
        {"Greek at a page size", gui::FontStyle::Regular, 13, "Ελληνικά"},
        {"Hebrew", gui::FontStyle::Regular, 13, "עברית"},
        {"Chinese, bold", gui::FontStyle::Strong, 14, "中文 會議"},
        {"Japanese", gui::FontStyle::Regular, 13, "日本語 ひらがな カタカナ"},
        {"Korean, monospace", gui::FontStyle::Mono, 13, "한국어"},
        {"emoji above U+FFFF", gui::FontStyle::Regular, 13, "😀 👍 🙂"},
        {"a musical sign above U+FFFF", gui::FontStyle::Regular, 24, "𝄞"},
    };
    for (const Case& c : cases) {
        ImGui::NewFrame();
        const std::string shown = gui::display_text(c.text);
        ImFont* font = gui::font_for(c.style, c.size, shown);
        EXPECT_EQ(without_glyph(font, shown), std::vector<char32_t>{}) << c.what;
        // Drawn with it, no character falls back to the replacement glyph, and each has ink.
        std::size_t pos = 0;
        while (pos < shown.size()) {
            std::optional<char32_t> ch = unicode::decode_at(shown, pos);
            if (!ch || *ch == ' ') continue;
            const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(*ch));
            ASSERT_NE(glyph, nullptr) << c.what;
            EXPECT_NE(glyph, font->FallbackGlyph) << c.what;
            EXPECT_GT(glyph->X1 - glyph->X0, 0) << c.what;
            EXPECT_GT(glyph->AdvanceX, 0) << c.what;
        }
        // The same font again needs nothing more.
        const std::size_t uploads = recorded.uploads.size();
        EXPECT_EQ(gui::font_for(c.style, c.size, shown), font) << c.what;
        EXPECT_EQ(recorded.uploads.size(), uploads) << c.what;
        ImGui::Render();
    }
}

TEST_F(FontCache, ChineseJapaneseAndKoreanCharactersAreDrawnFromTheCjkFaceBeforeTheSymbolsFont) {
    // The CJK faces draw every ideograph, kana and CJK punctuation mark one em wide. The symbols'
    // font has kana too, of other widths: taken from it they would stand out among the ideographs
    // around them.
    struct Case {
        const char* what;
        gui::FontStyle style;
        float size;
    };
    const Case cases[] = {
        {"regular", gui::FontStyle::Regular, 13},
        {"bold", gui::FontStyle::Strong, 14},
        {"regular at a page size", gui::FontStyle::Regular, 16},
    };
    const std::string text = "日本語のひらがなとカタカナ、中文。「ゐヰゝヾ」";
    for (const Case& c : cases) {
        ImGui::NewFrame();
        const std::string shown = gui::display_text(text);
        ImFont* font = gui::font_for(c.style, c.size, shown);
        ASSERT_EQ(without_glyph(font, shown), std::vector<char32_t>{}) << c.what;
        const float em = font->FindGlyph(static_cast<ImWchar>(U'日'))->AdvanceX;
        std::size_t pos = 0;
        while (pos < shown.size()) {
            const std::size_t at = pos;
            const char32_t ch = unicode::decode_at(shown, pos).value_or(0);
            EXPECT_FLOAT_EQ(font->FindGlyph(static_cast<ImWchar>(ch))->AdvanceX, em)
                << c.what << ": " << shown.substr(at, pos - at);
        }
        ImGui::Render();
    }
}

TEST_F(FontCache, ACharacterNoFontHasIsAskedForOnce) {
    ImGui::NewFrame();
    const std::string shown = gui::display_text("\xef\xbf\xbe x");  // U+FFFE, a noncharacter
    ImFont* font = gui::font_for(gui::FontStyle::Regular, 14, shown);
    ImGui::Render();
    const std::size_t uploads = recorded.uploads.size();
    for (int i = 0; i < 3; ++i) {
        ImGui::NewFrame();
        EXPECT_EQ(gui::font_for(gui::FontStyle::Regular, 14, shown), font);
        EXPECT_FALSE(gui::glyphs_waiting());
        ImGui::Render();
    }
    EXPECT_EQ(recorded.uploads.size(), uploads);
}

TEST_F(FontCache, AFaceBakedAgainInOneFrameWaitsForTheNext) {
    // Baked again once in a frame, the face's other atlas may still be drawn with in it: a second
    // new character waits for the next frame, which is asked for.
    ImGui::NewFrame();
    ImFont* first = gui::font_for(gui::FontStyle::Regular, 16, gui::display_text("中"));
    ImFont* second = gui::font_for(gui::FontStyle::Regular, 16, gui::display_text("文"));
    EXPECT_EQ(second, first);
    EXPECT_TRUE(gui::glyphs_waiting());
    ImGui::Render();
    ImGui::NewFrame();
    ImFont* next = gui::font(gui::FontStyle::Regular, 16);
    EXPECT_FALSE(gui::glyphs_waiting());
    EXPECT_NE(next->FindGlyphNoFallback(static_cast<ImWchar>(U'文')), nullptr);
    EXPECT_NE(next->FindGlyphNoFallback(static_cast<ImWchar>(U'中')), nullptr);
    ImGui::Render();
}

// The display form decodes with the one decoder: an overlong form, a surrogate, a value above
// U+10FFFF and a cut sequence stay the bytes they are, beside the characters around them.
TEST(DisplayText, BytesOfNoWellFormedSequenceStayAsTheyAre) {
    struct Case {
        const char* what;
        std::string text, shown;
    };
    const Case cases[] = {
        {"overlong slash", "a\xE0\x80\xAF\xE2\x9C\x93", "a\xE0\x80\xAF\xE2\x9C\x93"},
        {"overlong two bytes", "\xC0\xAF\xC2\xA0", "\xC0\xAF\xC2\xA0"},
        {"surrogate", "x\xED\xA0\x80y \xE2\x9C\x93", "x\xED\xA0\x80y \xE2\x9C\x93"},
        {"above U+10FFFF", "\xF4\x90\x80\x80 \xE2\x9C\x93", "\xF4\x90\x80\x80 \xE2\x9C\x93"},
        {"cut", "\xE2\x9C", "\xE2\x9C"},
        {"an icon after them", "\xC0\xAF \xF0\x9F\x8F\xA0", "\xC0\xAF " + gui::display_text("\xF0\x9F\x8F\xA0")},
    };
    for (const Case& c : cases) EXPECT_EQ(gui::display_text(c.text), c.shown) << c.what;
    EXPECT_NE(gui::display_text("\xF0\x9F\x8F\xA0"), "\xF0\x9F\x8F\xA0") << "the house is drawn from the icon font";
}

TEST(StandIns, TextGoesToTheToolkitAndComesBackUnchanged) {
    const std::string cases[] = {
        "plain", "Grüße", "中文", "😀👍🏽", "a\xf0\x9d\x84\x9e b", "\xee\x80\x80 private use",
        "broken \xff\xfe", "\xf0\x9f\x98", "",
    };
    for (const std::string& text : cases) {
        const std::string shown = gui::to_toolkit(text);
        // Nothing well-formed the toolkit gets lies above U+FFFF (ill-formed bytes stay as they are).
        if (unicode::is_valid(text)) {
            EXPECT_EQ(shown.find('\xf0'), std::string::npos) << text;
        }
        EXPECT_LE(shown.size(), text.size()) << text;
        EXPECT_EQ(gui::from_toolkit(shown), text) << text;
        EXPECT_EQ(gui::to_toolkit(text), shown) << "a character kept its stand-in: " << text;
    }
    // A C1 control (the code of an icon in the fonts) goes as a stand-in too, one byte longer.
    const std::string control = "tab\xc2\x87le";
    const std::string control_shown = gui::to_toolkit(control);
    EXPECT_EQ(control_shown.find("\xc2\x87"), std::string::npos);
    EXPECT_EQ(control_shown.size(), control.size() + 1);
    EXPECT_EQ(gui::from_toolkit(control_shown), control);
    // Text without stand-ins comes back as it went.
    EXPECT_EQ(gui::from_toolkit("abc \xef\x80\x95"), "abc \xef\x80\x95");
    EXPECT_EQ(gui::original_of(gui::stand_in_for(U'😀')), U'😀');
    EXPECT_EQ(gui::stand_in_for(U'a'), U'a');
}

}  // namespace
