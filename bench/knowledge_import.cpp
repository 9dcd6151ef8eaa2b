// Importing documents into the knowledge base: a 300-page PDF and a 5 MB HTML page, each beside
// its anchor in the same run. The PDF's anchor is the bare text extraction (poppler loading the
// same bytes and giving every page's text); the HTML's anchor is a minimal one-pass tag stripper
// over the same page. "x_anchor" is the import's time per document over the anchor's, and
// "x_anchor_cpu" the same in CPU time.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "ai/knowledge_import.h"
#include "bench_timing.h"
#include "storage.h"
#include "temp_folder.h"

namespace {

constexpr const char* words[] = {"printer", "spooler", "restart",  "network", "adapter",  "driver", "update",
                                 "settings", "account", "password", "reset",   "router",   "cable",  "screen",
                                 "display",  "monitor", "keyboard", "battery", "firmware", "folder", "permission"};

// Deterministic text: `count` words picked by a small linear congruential sequence.
std::string sentence(std::uint32_t& seed, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        if (i > 0) text += ' ';
        text += words[(seed >> 16) % std::size(words)];
    }
    return text;
}

// A PDF of `pages` A4 pages, each 60 lines of about 90 characters in Helvetica.
std::string make_pdf(int pages) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;  // of objects 1..n
    const auto object = [&](const std::string& body) {
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", offsets.size(), body);
    };
    // 1 catalog, 2 page tree, 3 font, then a page and its content per page.
    std::string kids;
    for (int p = 0; p < pages; ++p) kids += fmt::format("{} 0 R ", 4 + 2 * p);
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::uint32_t seed = 7;
    for (int p = 0; p < pages; ++p) {
        object(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                           "/Contents {} 0 R >>",
                           5 + 2 * p));
        std::string content = "BT /F1 9 Tf 40 800 Td 12 TL\n";
        for (int line = 0; line < 60; ++line) content += fmt::format("({}) '\n", sentence(seed, 12));
        content += "ET";
        object(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
    }
    const std::size_t xref = pdf.size();
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
    for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets.size() + 1, xref);
    return pdf;
}

// A help page of about `bytes` bytes: sections of headings, paragraphs, lists, tables, entities,
// and the scripts and styles a real page carries.
std::string make_html(std::size_t bytes) {
    std::string html = "<!DOCTYPE html><html><head><title>Help centre</title><style>body{font:14px sans-serif}</style>"
                       "<script>window.analytics = {queue: []};</script></head><body>\n";
    std::uint32_t seed = 11;
    for (int section = 0; html.size() < bytes; ++section) {
        html += fmt::format("<div class=\"section\" id=\"s{}\"><h2>{}</h2>\n", section, sentence(seed, 4));
        for (int p = 0; p < 4; ++p) html += fmt::format("<p>{} &amp; {}.<br>{}</p>\n", sentence(seed, 30), sentence(seed, 5), sentence(seed, 20));
        html += "<ul>";
        for (int item = 0; item < 5; ++item) html += fmt::format("<li><a href=\"#s{}\">{}</a></li>", item, sentence(seed, 6));
        html += "</ul>\n<table><tr><td>Model</td><td>&quot;" + sentence(seed, 2) + "&quot;</td></tr></table>\n";
        html += "<script type=\"text/javascript\">document.querySelectorAll('.x').forEach(e => e.remove());</script>\n";
        html += "<noscript><p>Turn on scripts for the search.</p></noscript></div>\n";
    }
    html += "</body></html>\n";
    return html;
}

struct Fixtures {
    testing_support::TempFolder folder;
    std::filesystem::path pdf = folder / "manual.pdf";
    std::filesystem::path html = folder / "help.html";
    std::string html_text;
    Fixtures() {
        poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
        (void)protocol::write_file_atomic(pdf, make_pdf(300));
        html_text = make_html(5'000'000);
        (void)protocol::write_file_atomic(html, html_text);
    }
};

Fixtures& fixtures() {
    static Fixtures made;  // its folder is removed at exit
    return made;
}

// The anchors' times, measured in this run before the import beside each.
testing_support::RoundTimes pdf_anchor;
testing_support::RoundTimes html_anchor;

using testing_support::run_timed;

void BM_PdfTextAnchor(benchmark::State& state) {
    const std::string bytes = protocol::read_file(fixtures().pdf).value();
    pdf_anchor = run_timed(state, [&] {
        std::unique_ptr<poppler::document> document(
            poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
        std::size_t total = 0;
        for (int i = 0; i < document->pages(); ++i) {
            std::unique_ptr<poppler::page> page(document->create_page(i));
            total += page->text().to_utf8().size();
        }
        benchmark::DoNotOptimize(total);
    });
    state.counters["pages"] = 300;
}
BENCHMARK(BM_PdfTextAnchor)->Unit(benchmark::kMillisecond);

void BM_ImportPdf300Pages(benchmark::State& state) {
    std::size_t passages = 0;
    const testing_support::RoundTimes times = run_timed(state, [&] {
        auto document = ai::knowledge::read_document(fixtures().pdf);
        passages = document->passages.size();
        benchmark::DoNotOptimize(document);
    });
    state.counters["passages"] = static_cast<double>(passages);
    testing_support::report_ratio(state, times, pdf_anchor);
}
BENCHMARK(BM_ImportPdf300Pages)->Unit(benchmark::kMillisecond);

void BM_HtmlStripAnchor(benchmark::State& state) {
    const std::string& html = fixtures().html_text;
    html_anchor = run_timed(state, [&] {
        std::string out;
        out.reserve(html.size());
        bool inside = false;
        for (const char c : html) {
            if (c == '<') inside = true;
            else if (c == '>') inside = false;
            else if (!inside) out += c;
        }
        benchmark::DoNotOptimize(out);
    });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HtmlStripAnchor)->Unit(benchmark::kMillisecond);

void BM_ImportHtml5MB(benchmark::State& state) {
    std::size_t passages = 0;
    const testing_support::RoundTimes times = run_timed(state, [&] {
        auto document = ai::knowledge::read_document(fixtures().html);
        passages = document->passages.size();
        benchmark::DoNotOptimize(document);
    });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixtures().html_text.size()));
    state.counters["passages"] = static_cast<double>(passages);
    testing_support::report_ratio(state, times, html_anchor);
}
BENCHMARK(BM_ImportHtml5MB)->Unit(benchmark::kMillisecond);

}  // namespace
