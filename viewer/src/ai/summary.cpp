/*
 * Turns a finished session's chat and call transcript into a short note with one blocking AI
 * request. summarize first counts the other side's lines, then sends the redacted conversation
 * from summary_text with the fixed instruction, and lets is_skip decide whether the reply is a
 * note. Its result keeps a failed request (error text) apart from having nothing to note (absent
 * value).
 */
#include "ai/summary.h"

#include <algorithm>

#include <fmt/format.h>

#include "ai/redact.h"
#include "unicode.h"
#include "viewer.h"

namespace ai::assistant {

// The closing word SKIP is what is_skip looks for, so the two must change together.
const std::string_view summary_instruction =
    "You write short knowledge-base notes from remote support sessions. From the chat and call transcript, write: a "
    "one-line title naming the product and problem; then 'Problem:' (1-2 sentences); 'Solution:' (what fixed it); "
    "'Steps:' (numbered, short). No customer names, passwords or personal data. If no problem was solved or there is "
    "too little information, reply with exactly: SKIP";

namespace {

// Fewer lines than this from the other side leave nothing to learn from.
constexpr std::size_t fewest_other_lines = 2;

}  // namespace

std::string summary_text(const std::vector<protocol::ChatLine>& chat, const std::vector<voice::TranscriptLine>& transcript) {
    // Session notes are kept for good, so they are redacted whatever the assistant's setting.
    std::string text;
    // Chat comes first as a block and voice after it, so the text doesn't follow the order in
    // which things were said across the two.
    for (const protocol::ChatLine& line : chat) {
        text += fmt::format("{} (chat): {}\n", line.mine ? "Supporter" : "Customer", redact::redact(line.text));
    }
    for (const voice::TranscriptLine& line : transcript) {
        text += fmt::format("{} (voice): {}\n", line.speaker, redact::redact(line.text));
    }
    return text;
}

bool is_skip(std::string_view reply) {
    const std::string_view trimmed = unicode::trim(reply);
    if (trimmed.empty()) return true;
    // Exactly four bytes are compared in any letter case, so "Skip" and "skip" both decline.
    if (trimmed.size() == 4) {
        return std::ranges::equal(trimmed, std::string_view("skip"),
                                  [](char a, char b) { return viewer::ascii_lower(a) == b; });
    }
    // Longer replies need the capitals: "SKIP: too little information" declines, while a note
    // titled "Skipped update repaired" is kept.
    return trimmed.size() > 4 && trimmed.starts_with("SKIP");
}

std::expected<std::optional<std::string>, std::string> summarize(const provider::AiConfig& config,
                                                                 const std::vector<protocol::ChatLine>& chat,
                                                                 const std::vector<voice::TranscriptLine>& transcript,
                                                                 const provider::Endpoints& endpoints) {
    // Chat and voice count together: one chat line and one spoken line from the other side make 2,
    // which is enough.
    const auto others = static_cast<std::size_t>(std::ranges::count(chat, false, &protocol::ChatLine::mine) +
                                                 std::ranges::count(transcript, false, &voice::TranscriptLine::mine));
    if (others < fewest_other_lines) return std::optional<std::string>();
    // The message pair holds the text first and the role second.
    const std::expected<std::string, std::string> reply =
        provider::chat(config, summary_instruction, {{summary_text(chat, transcript), "user"}}, std::nullopt, endpoints);
    if (!reply) return std::unexpected(reply.error());
    if (is_skip(*reply)) return std::optional<std::string>();
    // is_skip has already caught blank replies, so a note returned here is never empty.
    return std::optional<std::string>(std::string(unicode::trim(*reply)));
}

}  // namespace ai::assistant
