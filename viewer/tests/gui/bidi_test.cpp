// Right-to-left text as it is drawn: each case reordered (and its Arabic joined) by the display step
// and by ICU's own reordering of the whole paragraph, which must agree, with the visual order
// written out by hand where it shows what a reader sees; the lines of a wrapped paragraph, each in
// visual order and top to bottom in reading order; and the forms kept while the text is unchanged.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <unicode/ubidi.h>
#include <unicode/ushape.h>
#include <unicode/ustring.h>

#include "gui/bidi.h"
#include "gui/fonts.h"
#include "gui/glyph_checks.h"
#include "gui/look.h"
#include "gui/shown_text.h"
#include "gui/widgets.h"
#include "ui_harness.h"
#include "unicode.h"

namespace {

// ICU on the whole paragraph: Arabic shaped in stored order, then the paragraph (its level from
// its first strong character) written in visual order with brackets mirrored and the direction
// controls left out.
std::string icu_visual(std::string_view text) {
    std::u16string units(text.size() + 1, u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &length, text.data(), static_cast<int32_t>(text.size()),
                  &status);
    units.resize(static_cast<std::size_t>(length));
    std::u16string shaped(units.size(), u'\0');
    length = u_shapeArabic(units.data(), static_cast<int32_t>(units.size()), shaped.data(),
                           static_cast<int32_t>(shaped.size()),
                           U_SHAPE_LETTERS_SHAPE | U_SHAPE_TEXT_DIRECTION_LOGICAL | U_SHAPE_LENGTH_GROW_SHRINK, &status);
    shaped.resize(static_cast<std::size_t>(length));
    UBiDi* paragraph = ubidi_open();
    ubidi_setPara(paragraph, shaped.data(), static_cast<int32_t>(shaped.size()), UBIDI_DEFAULT_LTR, nullptr, &status);
    std::u16string visual(shaped.size(), u'\0');
    length = ubidi_writeReordered(paragraph, visual.data(), static_cast<int32_t>(visual.size()),
                                  UBIDI_DO_MIRRORING | UBIDI_REMOVE_BIDI_CONTROLS, &status);
    ubidi_close(paragraph);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    visual.resize(static_cast<std::size_t>(length));
    std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, visual.data(), static_cast<int32_t>(visual.size()),
                &status);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::vector<char32_t> characters(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(unicode::decode_at(text, pos).value_or(0xFFFD));
    return out;
}

std::string from_characters(const std::vector<char32_t>& chars) {
    std::string out;
    for (char32_t c : chars) unicode::append(out, c);
    return out;
}

// The characters of a text from the last to the first: the visual order of a line of right-to-left
// letters and blanks only.
std::string reversed(std::string_view text) {
    std::vector<char32_t> chars = characters(text);
    std::reverse(chars.begin(), chars.end());
    return from_characters(chars);
}

struct Case {
    const char* what;
    std::string text;
    std::string seen;  // what the reader sees, left to right; empty: ICU's form alone is checked
    bool right_to_left;
};

const Case cases[] = {
    {"pure Hebrew", "שלום, המדפסת לא עובדת. תודה רבה", "הבר הדות .תדבוע אל תספדמה ,םולש", true},
    // Seen, lam with alef as one ligature (final, as the seen joins it), meem alone: the seen's
    // initial form at the right.
    {"pure Arabic, joined", "سلام", "\uFEE1\uFEFC\uFEB3", true},
    {"Arabic words", "مرحبا بالعالم", "", true},
    {"Hebrew with numbers", "חדר 12 קומה 3", "3 המוק 12 רדח", true},
    {"Hebrew with a Latin word and an e-mail address", "שלחו את report לכתובת dana@example.com בבקשה",
     "השקבב dana@example.com תבותכל report תא וחלש", true},
    {"trailing punctuation", "האם זה עובד?", "?דבוע הז םאה", true},
    {"brackets mirrored", "(שלום)", "(םולש)", true},
    {"a Latin line with one Hebrew word", "Open the folder שלום now", "Open the folder םולש now", false},
    {"a Hebrew path and a Latin folder", "C:\\Users\\דנה\\Documents", "", false},
    {"a direction mark leads the paragraph and is drawn as nothing", "\u200Fabc def", "abc def", true},
    {"Latin only", "Grüße aus Köln", "Grüße aus Köln", false},
};

TEST(Bidi, EachParagraphIsDrawnInTheOrderIcuReordersIt) {
    std::string table = "stored -> drawn, left to right\n";
    for (const Case& c : cases) table += fmt::format("{:<48} {} -> {}\n", c.what, c.text, gui::bidi::visual_text(c.text));
    std::fputs(table.c_str(), stdout);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string visual = gui::bidi::visual_text(c.text);
        EXPECT_EQ(visual, icu_visual(c.text));
        if (!c.seen.empty()) {
            EXPECT_EQ(visual, c.seen);
        }
        const gui::bidi::Paragraphs paragraphs(c.text);
        EXPECT_EQ(paragraphs.right_to_left_at(0), c.right_to_left);
        // The drawn form is the same, in the fonts' codes (none of these needs a stand-in).
        EXPECT_EQ(gui::display_text(c.text), visual);
    }
}

TEST(Bidi, ArabicLettersAreDrawnInTheirJoinedForms) {
    const std::string visual = gui::bidi::visual_text("مرحبا بالعالم");
    for (char32_t c : characters(visual)) {
        if (c == U' ') continue;
        EXPECT_TRUE(c >= 0xFE70 && c <= 0xFEFF) << fmt::format("U+{:04X} is not a presentation form", static_cast<unsigned>(c));
    }
    // Beh at a word's start takes its initial form, and after hah its medial one.
    const std::vector<char32_t> chars = characters(visual);
    EXPECT_NE(std::find(chars.begin(), chars.end(), U'\uFE91'), chars.end());
    EXPECT_NE(std::find(chars.begin(), chars.end(), U'\uFE92'), chars.end());
}

TEST(Bidi, RightToLeftCharactersAreFoundAndNoOthers) {
    const std::pair<const char*, bool> texts[] = {
        {"", false},
        {"plain ASCII text", false},
        {"Ελληνικά καλημέρα, Привет", false},
        {"中文 日本語 한국어", false},
        {"Emoji 😀 👍 ✅ ⏺", false},
        {"Հայերեն", false},                // Armenian shares the lead byte 0xD6 with Hebrew
        {"٠١٢٣", false},                   // Arabic digits alone run left to right
        {"ﬀ ligature", false},             // U+FB00 among the presentation forms' lead bytes
        {"name: דנה", true},
        {"مرحبا", true},
        {"\uFEB3", true},                  // an Arabic presentation form
        {"\u200F", true},                  // right-to-left mark
        {"\u202Eabc", true},               // right-to-left override
        {"\xd7", false},                   // a lone lead byte
        {"𐤀", true},                       // Phoenician, above U+FFFF
    };
    for (const auto& [text, expected] : texts) EXPECT_EQ(gui::bidi::has_right_to_left(text), expected) << text;
}

TEST(Bidi, EachLineFeedStartsAParagraphOfItsOwnDirection) {
    EXPECT_EQ(gui::bidi::visual_text("שלום עולם\nHello שלום world\nאבג"), "םלוע םולש\nHello םולש world\nגבא");
    const gui::bidi::Paragraphs paragraphs("שלום\nHello");
    EXPECT_TRUE(paragraphs.right_to_left_at(0));
    EXPECT_FALSE(paragraphs.right_to_left_at(paragraphs.logical().find('H')));
    // A byte of no character is drawn as the replacement character, in its place.
    EXPECT_EQ(gui::bidi::visual_text("אב\xff"), "\uFFFDבא");
}

// The fonts' lines of a paragraph, with the real fonts.
class ShownLines : public ::testing::Test {
protected:
    testing_support::UiHarness ui;
    std::vector<gui::ShownLine> lines_of(const std::string& text, float wrap) {
        std::vector<gui::ShownLine> out;
        ui.frame([&](gui::Frame&) {
            ImFont* font = gui::font_for(gui::FontStyle::Regular, 13, gui::display_text(text));
            out = gui::shown_lines(text, font, wrap).lines;
        });
        return out;
    }
};

// The Hebrew letters and the Arabic presentation forms a visual form draws are baked into the font
// that draws it on first sight, as other characters beyond its ranges are, in each style.
TEST_F(ShownLines, TheGlyphsOfAVisualFormAreBakedIntoItsFont) {
    const std::string text = "שלום עולם، مرحبا بالعالم، لا إله";
    for (const gui::FontStyle style : {gui::FontStyle::Regular, gui::FontStyle::Strong}) {
        for (const float size : {gui::body_size, 13.0f, 20.0f}) {
            const std::string shown = gui::display_text(text);
            ui.frame([&](gui::Frame&) { (void)gui::font_for(style, size, shown); });
            std::vector<char32_t> missing;
            ui.frame([&](gui::Frame&) { missing = gui_tests::without_glyph(gui::font_for(style, size, shown), shown); });
            EXPECT_EQ(missing, std::vector<char32_t>{}) << "size " << size;
        }
    }
}

TEST_F(ShownLines, AParagraphWrappedIntoThreeLinesHasEachLineInVisualOrderTopToBottomInReadingOrder) {
    const std::string words[] = {"שלום", "לכולם", "המדפסת", "בקומה", "השנייה", "לא", "עובדת", "היום", "תודה"};
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    // A third of the paragraph's width and a little more: three lines.
    float whole = 0;
    ui.frame([&](gui::Frame&) {
        ImFont* font = gui::font_for(gui::FontStyle::Regular, 13, gui::display_text(text));
        whole = gui::shown_lines(text, font, 0).size.x;
    });
    const std::vector<gui::ShownLine> lines = lines_of(text, whole / 3 + 12);
    ASSERT_EQ(lines.size(), 3u);
    // Read top to bottom, each line right to left, the words come in the order they were written.
    std::string read;
    for (const gui::ShownLine& line : lines) {
        EXPECT_TRUE(line.right_to_left);
        const std::string logical = reversed(line.shown);
        EXPECT_EQ(line.shown, icu_visual(logical)) << "each line reordered on its own";
        read += (read.empty() ? "" : " ") + logical;
    }
    EXPECT_EQ(read, text);
    EXPECT_EQ(lines_of(text, 0).size(), 1u);
}

TEST_F(ShownLines, AMixedParagraphWrapsInItsStoredOrderAndReordersEachLine) {
    const std::string text = "חדר 12 קומה 3, פנו אל dana@example.com או התקשרו 050-1234567 תודה";
    const std::vector<gui::ShownLine> lines = lines_of(text, 120);
    ASSERT_GE(lines.size(), 3u);
    // The e-mail address and the phone number each stay whole and left to right on their line.
    bool address = false, phone = false;
    for (const gui::ShownLine& line : lines) {
        EXPECT_TRUE(line.right_to_left);
        address = address || line.shown.find("dana@example.com") != std::string::npos;
        phone = phone || line.shown.find("050-1234567") != std::string::npos;
    }
    EXPECT_TRUE(address && phone);
    // The first line holds the paragraph's first words, "12" left of "חדר" as a reader sees it.
    EXPECT_NE(lines[0].shown.find("12 רדח"), std::string::npos) << lines[0].shown;
}

TEST_F(ShownLines, AFormIsWorkedOutOnceWhileItsTextIsDrawnUnchanged) {
    const std::string text = "שורה שחוזרת על עצמה בכל תמונה ותמונה של החלון";
    (void)lines_of(text, 80);
    (void)gui::display_text(text);
    const gui::ShownTextCounts before = gui::shown_text_counts();
    for (int i = 0; i < 20; ++i) {
        (void)lines_of(text, 80);
        (void)gui::display_text(text);
    }
    const gui::ShownTextCounts after = gui::shown_text_counts();
    EXPECT_EQ(after.layouts, before.layouts);
    EXPECT_EQ(after.labels, before.labels);
    // Another width is laid out once more; the text changed is worked out anew.
    (void)lines_of(text, 120);
    EXPECT_EQ(gui::shown_text_counts().layouts, after.layouts + 1);
    (void)gui::display_text(text + "!");
    EXPECT_EQ(gui::shown_text_counts().labels, after.labels + 1);
    // Text without a right-to-left character never comes here.
    const gui::ShownTextCounts now = gui::shown_text_counts();
    ui.frame([&](gui::Frame&) {
        gui::text_wrapped("Plain text, Ελληνικά, 中文 😀 that wraps in its column", gui::FontStyle::Regular, 13);
        gui::text("Grüße aus Köln");
    });
    EXPECT_EQ(gui::shown_text_counts().labels, now.labels);
    EXPECT_EQ(gui::shown_text_counts().layouts, now.layouts);
    EXPECT_EQ(gui::shown_text_counts().kept, now.kept);
}

// The characters `font` drew inside `area` in the last frame, left to right: the glyph quads of
// the draw lists, known by their corner in the font's atlas.
std::string drawn_characters(const ImFont* font, ImVec2 min, ImVec2 max) {
    std::vector<std::pair<float, char32_t>> found;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        for (int v = 0; v + 3 < list->VtxBuffer.Size; v += 4) {
            const ImDrawVert& corner = list->VtxBuffer[v];
            if (corner.pos.x < min.x || corner.pos.x >= max.x || corner.pos.y < min.y - 4 || corner.pos.y >= max.y) continue;
            for (const ImFontGlyph& glyph : font->Glyphs) {
                if (glyph.Visible && glyph.U0 == corner.uv.x && glyph.V0 == corner.uv.y && glyph.U1 == list->VtxBuffer[v + 2].uv.x) {
                    found.emplace_back(corner.pos.x - glyph.X0, glyph.Codepoint);
                    break;
                }
            }
        }
    }
    std::sort(found.begin(), found.end());
    std::string out;
    for (const auto& [x, c] : found) unicode::append(out, c);
    return out;
}

// The ink of each line drawn inside [top, bottom) in the last frame: its left and right edges by
// the line's top, from the glyph quads of the draw lists.
std::vector<std::pair<float, float>> line_edges(float top, float bottom) {
    std::vector<std::pair<float, std::pair<float, float>>> lines;  // top, (left, right)
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        for (const ImDrawCmd& command : list->CmdBuffer) {
            for (unsigned i = command.IdxOffset; i + 5 < command.IdxOffset + command.ElemCount; i += 6) {
                const ImDrawVert& a = list->VtxBuffer[command.VtxOffset + list->IdxBuffer[i]];
                const ImDrawVert& c = list->VtxBuffer[command.VtxOffset + list->IdxBuffer[i + 2]];
                // A glyph's quad: textured, not the atlas's white pixel that shapes use.
                if (a.uv.x == c.uv.x || a.pos.y < top || a.pos.y >= bottom) continue;
                auto at = std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return std::fabs(line.first - a.pos.y) < 8; });
                if (at == lines.end()) {
                    lines.push_back({a.pos.y, {a.pos.x, c.pos.x}});
                } else {
                    at->first = std::min(at->first, a.pos.y);
                    at->second.first = std::min(at->second.first, a.pos.x);
                    at->second.second = std::max(at->second.second, c.pos.x);
                }
            }
        }
    }
    std::sort(lines.begin(), lines.end());
    std::vector<std::pair<float, float>> out;
    for (const auto& line : lines) out.push_back(line.second);
    return out;
}

// A wrapped right-to-left paragraph keeps to the right edge of its column (a message row's text),
// or of its widest line (a chat bubble's text, which the bubble hugs); a left-to-right one to the
// left edge, as before.
TEST_F(ShownLines, ARightToLeftParagraphKeepsToTheRightEdgeOfItsColumn) {
    const std::string hebrew = "המדפסת בקומה השנייה לא עובדת היום, נא לבדוק את החיבור לרשת ולהפעיל אותה מחדש";
    const std::string latin = "The printer on the second floor is not working today, please check its network cable";
    struct Drawn {
        float left = 0, right = 0, top = 0, bottom = 0;
    };
    auto draw = [&](const std::string& text, bool in_width) {
        Drawn drawn;
        ui.frame([&](gui::Frame&) {
            ImGui::SetNextWindowPos(ImVec2(20, 20));
            ImGui::SetNextWindowSize(ImVec2(220, 400));
            ImGui::Begin("column", nullptr, ImGuiWindowFlags_NoDecoration);
            drawn.left = ImGui::GetCursorScreenPos().x;
            drawn.right = drawn.left + ImGui::GetContentRegionAvail().x;
            drawn.top = ImGui::GetCursorScreenPos().y;
            if (in_width) gui::text_in_width(text, gui::FontStyle::Regular, 13, std::nullopt, 160);
            else gui::text_wrapped(text, gui::FontStyle::Regular, 13);
            drawn.bottom = ImGui::GetCursorScreenPos().y;
            ImGui::End();
        });
        return drawn;
    };
    for (const bool in_width : {false, true}) {
        const char* what = in_width ? "in a bubble's width" : "in a column";
        Drawn column = draw(hebrew, in_width);
        std::vector<std::pair<float, float>> lines = line_edges(column.top, column.bottom);
        ASSERT_GE(lines.size(), 3u) << what;
        float widest = 0;
        for (const auto& [left, right] : lines) widest = std::max(widest, right);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Each line ends within a blank's width and a glyph's bearing of the same edge.
            EXPECT_NEAR(lines[i].second, widest, 3.0f) << what << ", line " << i;
            EXPECT_GE(lines[i].first, column.left - 1) << what << ", line " << i;
        }
        if (!in_width) {
            EXPECT_NEAR(widest, column.right, 3.0f) << "the column's right edge";
        }
        EXPECT_GT(lines.back().first, lines.front().first + 10) << what << ": the last, shorter line starts further right";

        column = draw(latin, in_width);
        lines = line_edges(column.top, column.bottom);
        ASSERT_GE(lines.size(), 3u) << what;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NEAR(lines[i].first, column.left, 3.0f) << what << ", Latin line " << i;
        }
    }
}

TEST_F(ShownLines, AFieldShowsItsTextInVisualOrderExceptWhileItIsEdited) {
    std::string text = "שלום עולם";
    std::string other;
    auto draw = [&](gui::Frame&) {
        ImGui::Begin("fields");
        gui::text_field("hebrew", text, "Type…", 300, 36);
        gui::text_field("other", other, "", 300, 36);
        ImGui::End();
    };
    for (int i = 0; i < 3; ++i) ui.frame(draw);
    const gui::WidgetRecord field = *ui.widgets().find("hebrew");
    auto seen = [&] {
        const ImFont* font = gui::font_for(gui::FontStyle::Regular, gui::body_size, gui::display_text(text));
        std::string letters;
        for (char32_t c : characters(drawn_characters(font, field.min, field.max))) {
            if (c != U' ') unicode::append(letters, c);
        }
        return letters;
    };
    EXPECT_EQ(seen(), "םלועםולש");  // its letters from the left, as a reader sees them from the right
    // Clicked into, it is edited in stored order, from the frame of the click on.
    ASSERT_TRUE(ui.click("hebrew", draw));
    EXPECT_EQ(seen(), "שלוםעולם");
    ui.type("!", draw);
    ui.frame(draw);
    EXPECT_EQ(text, "שלום עולם!");
    EXPECT_EQ(seen(), "שלוםעולם!");
    // Let go of, it shows the text in visual order again; the text itself stays as typed.
    ASSERT_TRUE(ui.click("other", draw));
    ui.frame(draw);
    EXPECT_EQ(seen(), "!םלועםולש");
    EXPECT_EQ(text, "שלום עולם!");
}

}  // namespace
