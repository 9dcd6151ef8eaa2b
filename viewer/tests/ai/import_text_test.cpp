// The import's one-walk text rules against the pass-per-step forms they replace
// (text_import_reference.h): the same bytes for a table of documents chosen for the places where
// the walks could part (a step's bytes seen through another's, the edges of the 16-byte blocks)
// and for many made at random from the pieces such documents are built of.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/html_text.h"
#include "ai/knowledge_import.h"
#include "storage.h"
#include "text_import_reference.h"

namespace ai::knowledge {
namespace {

namespace reference = testing_support::reference;

// The folder is built from a macro that the build has to define as the root of the source tree, so
// the fixtures are read where they are kept.
const std::filesystem::path fixtures = std::filesystem::path(VARNHOLT_SOURCE_DIR) / "viewer/tests/ai/fixtures";

// Every conversion of the import against the reference, with `what` naming the document.
void expect_as_reference(const std::string& text, const std::string& what) {
    // The checks below are EXPECTs, so one document reports every conversion that differs, and the
    // trace adds the document's name to each failure.
    SCOPED_TRACE(what);
    EXPECT_EQ(html_to_text(text), reference::html_to_text(text));
    EXPECT_EQ(strip_tags(text), reference::strip_tags(text));
    EXPECT_EQ(decode_entities(text), reference::decode_entities(text));
    // The same variable serves both cuts, so the second check also holds cut_passages to setting
    // the count afresh: a count added to the first one would be too large.
    std::uint64_t chars = 0;
    EXPECT_EQ(cut_passages(text, chars), reference::cut_passages(text));
    EXPECT_EQ(chars, reference::count_chars(text));
    // The cutting is tried on the text as given and on the reference's conversion of it, not on
    // html_to_text's own result, so a difference there can't show up again as one in the cutting.
    const std::string converted = reference::html_to_text(text);
    EXPECT_EQ(cut_passages(converted, chars), reference::cut_passages(converted));
    EXPECT_EQ(chars, reference::count_chars(converted));
}

std::string repeat(std::string_view piece, std::size_t count) {
    // A count of zero gives an empty string. The piece may have several bytes, which the fill
    // constructor of std::string can't repeat.
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

TEST(ImportText, DocumentsGiveTheReferenceText) {
    // Counted from the start of the text, "<br>" after one pad takes bytes 13 to 16, so its ">" is
    // in the second block. After the next pad "&amp;" takes 30 to 34, across the edge at 32, and
    // after a third one "</p>" starts right on the edge at 48.
    const std::string pad = std::string(13, 'x');  // puts what follows across a 16-byte block
    // There is no expected text here, as the reference supplies it; a new case needs only a name
    // and a text. In the first script case, dropping the script leaves "a</div>b", whose closing
    // tag then ends a line. Literals are split where a letter from a to f follows an escape:
    // "\x85e" would be read as one number, since a hexadecimal escape takes every digit it can.
    const std::vector<std::pair<std::string, std::string>> documents = {
        {"empty", ""},
        {"a line-ending tag put together by dropping a script", "a</d<script>x</script>iv>b"},
        {"a line break put together by dropping a style", "a<<style>x</style>br>b"},
        {"a line break whose tag is a hidden element's opening", "a<b<noscript>x</noscript>r c>d"},
        {"hidden elements one after the other inside a tag", "<p<script></script><style></style>/p>x</p>"},
        {"an unclosed hidden element inside a closing tag", "a</di<script>v>"},
        {"an entity put together by dropping a script", "&l<script>x</script>t; &amp<style></style>;"},
        {"an entity split by tags", "&l<b>t; &<i>amp;</i> &q<br>uot;"},
        {"an entity split by a line-ending tag", "&amp</p>; &lt</li>;"},
        {"entities decoded once", "&amp;lt; &amp;amp; &&lt;&amp;&gt;&amp;quot; &amp;&amp;"},
        {"entities that aren't", "&lt &LT; &#60; &quot &nbsp &apos;&ap;os; &;; ;&"},
        {"an entity ending the text", "x &amp"},
        {"lone marks", "a > b < c > d & e ; f"},
        {"line tags in upper case and inside tags", "<P>one</P><a title='</div>'>x</a> <b </p> c>d <x <br> y>"},
        {"hidden elements in every case", "a<ScRiPt>1</sCrIpT>b<STYLE a=1>2</style >c</style>d<noscript>3</NOSCRIPT>e"},
        {"openings as prefixes", "a<scripts>b</script>c<styles>d</style>e<noscripty>f</noscript>g"},
        {"a closing tag without an opening", "a</script>b</style>c"},
        {"a tag at the very end", "text <br"},
        {"a line-ending tag cut short", "text </di"},
        {"marks at the edges of blocks", pad + "<br>" + pad + "&amp;" + pad + "</p>" + pad + "<script>" + pad + "</script>" + pad},
        {"white space of every kind", "  a\t\tb \r\n c\x0b\x0c d\xc2\x85" "e\xc2\xa0\xe1\x9a\x80" "f\xe2\x80\x80\xe2\x80\x8a" "g\xe2\x80\xa8\xe2\x80\xa9h"
                                     "\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80i \n\n\n"},
        {"white space that isn't", "a\xe2\x80\x8b" "b\x1c" "c\x7f" "d\xe2\x80\x8c" "e"},
        {"ill-formed bytes", "a\xff" "b \xc3 c\xe2\x80 d\xed\xa0\x80 e\xf4\x90\x80\x80 f\xc0\xaf g\xe2\x80\n\x80 h \xc3"},
        {"Windows line ends", "one\r\ntwo\r\n\r\nthree\r\n"},
        {"blanks at the edges of blocks", repeat("abcdefghijklmno ", 20) + repeat("abcdefghijklmn  ", 20) + repeat(" bcdefghijklmnop", 20)},
        {"lines around 900 characters", repeat("a", 450) + "\n" + repeat("b", 450) + "\n" + repeat("c", 900) + "\n" + repeat("d", 901) +
                                            "\n" + repeat("e ", 450) + "\n" + repeat("f", 899) + "\n\n" + repeat("g", 1)},
        {"a long line of two-byte characters between short ones", "x\n" + repeat("\xc3\xa9", 2000) + "\ny"},
        {"a long line of mixed characters", repeat("ab\xe2\x82\xac \xf0\x9f\x98\x80\t", 700)},
        {"a long line with ill-formed bytes", repeat("\xff\xc3", 1000)},
    };
    for (const auto& [what, text] : documents) expect_as_reference(text, what);
    expect_as_reference(protocol::read_file(fixtures / "page.html").value(), "the page fixture");
    expect_as_reference(protocol::read_file(fixtures / "invalid-utf8.txt").value(), "the ill-formed text fixture");
}

// Documents of up to a few thousand bytes drawn from pieces of markup, entities, white space,
// text in several scripts, ill-formed bytes and runs of letters long enough to fill blocks.
TEST(ImportText, RandomDocumentsGiveTheReferenceText) {
    // Some pieces are halves that become whole only side by side: "&l" and "t;" make an entity,
    // "<b", "r" and ">" a tag, "\xe2\x80" and "\x80" a Unicode space.
    const std::vector<std::string> pieces = {
        "<", ">", "&", ";", "/", "</", "<p>", "</p>", "</P>", "<div class=\"a\">", "</div>", "</li>", "<li>", "</h1>", "</h2>",
        "</h3>", "</tr>", "<br>", "<br/>", "<BR>", "<b", "r", "<script>", "</script>", "<SCRIPT src=x>", "</Script>", "<style>",
        "</style>", "<noscript>", "</noscript>", "<scripts>", "&lt;", "&gt;", "&quot;", "&#39;", "&apos;", "&nbsp;", "&amp;",
        "&amp", "&l", "t;", "amp;", "&copy;", " ", "  ", "\t", "\n", "\r\n", "\n\n", "\x0b", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8",
        "\xc2\x85", "caf\xc3\xa9", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xe2\x80", "\x80",
        "printer", "restart the router", "a", "abcdefghijklmnopqrstuvwxyz", "0123456789012345678901234567890123456789",
    };
    // The fixed seed makes a run repeatable with the same standard library; another library's
    // distributions may draw other documents. Changing the pieces or their order changes the
    // documents too.
    std::mt19937 random(29);
    // Both bounds are included, hence the size less one.
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> count(0, 600);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        // The count is drawn once, at the start of the loop. Zero is possible and gives an empty
        // document.
        for (int n = count(random); n > 0; --n) text += pieces[pick(random)];
        expect_as_reference(text, fmt::format("random document {}", round));
        // Stops at the first document that differs instead of reporting up to 2000. The generator
        // runs on from round to round, so the document of a given round comes back only by drawing
        // those before it.
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace ai::knowledge
