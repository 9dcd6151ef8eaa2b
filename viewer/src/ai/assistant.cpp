/*
 * Turns a support session into one request to the AI service and the service's reply into
 * structured advice. ask runs the whole path: build_prompt gathers recent chat, transcript and
 * matching knowledge excerpts into a system and a user text, the provider sends them, and
 * parse_answer reads what comes back. The two halves are tied together by the excerpt numbers,
 * which the prompt hands out and the reply cites, and by the JSON keys the instructions name.
 * Parsing is lenient: a part of the wrong type is dropped, and a reply without readable JSON
 * becomes the advice itself.
 */
#include "ai/assistant.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/redact.h"
#include "unicode.h"

namespace ai::assistant {

// The keys named here are the ones parse_answer looks up, and the excerpt numbers are those
// build_prompt writes in brackets, so a change to either has to be made on both sides.
const std::string_view assistant_instruction =
    R"TEXT(You are the Varnholt support assistant. You help a human support agent ("the supporter") during a remote support session with a customer. You see the chat between them and excerpts from the company's knowledge base. Give short, practical, step-by-step help. Prefer the knowledge base; cite excerpts you used by their number, e.g. [1]. Never invent product facts that aren't in the excerpts; if you're not sure, say what to check. Never ask for or repeat passwords. Respond ONLY with a JSON object, no other text: {"answer": "advice for the supporter", "reply": "a friendly message the supporter can send to the customer, or empty", "sources": [numbers of excerpts used]})TEXT";

// Added to the text above only when a snapshot goes along. The box order and the 0 to 1000 scale
// are what parse_step expects, and a null box simply leaves the step without an area. The limit of
// 6 asked for here is below steps_read, so a reply that runs slightly over is still read.
const std::string_view screenshot_instruction =
    R"TEXT(A screenshot of the customer's screen is attached. Use it to understand where they are. Also add "steps" to the JSON: the clicks/typing needed from the CURRENT screen, at most 6, each {"instruction": "short action, e.g. Click 'Network & internet'", "type": "text to type, or empty", "box": [left, top, right, bottom]}. "box" is the exact element to click in THIS screenshot, as numbers from 0 to 1000 (0,0 = top-left corner, 1000,1000 = bottom-right corner of the screenshot); use null when the element is not visible yet (for example in later steps). Only give a box when you can see the element.)TEXT";

namespace {

using nlohmann::json;

// These two stand in for an empty block, so the heading above it in the prompt is not followed by
// nothing.
constexpr std::string_view no_messages = "(no messages yet)";
constexpr std::string_view no_excerpts = "(no matching excerpts in the knowledge base)";

// Applied to text on its way into the prompt; the knowledge search gets the unredacted text
// instead.
std::string maybe_redacted(const std::string& text, const provider::AiConfig& config) {
    return config.redact ? redact::redact(text) : text;
}

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
    return fmt::format("{}", fmt::join(parts, between));
}

// The last `count` items, oldest first.
template <class T>
std::span<const T> last(const std::vector<T>& items, std::size_t count) {
    // Capping at the size keeps the subtraction below from wrapping: 5 items with a count of 30
    // give offset 0 and all 5. The span points into the vector, which must outlive it.
    const std::size_t n = std::min(count, items.size());
    return std::span<const T>(items).subspan(items.size() - n);
}

// The local search looks for the question and the newest three chat and transcript texts, raw.
std::string knowledge_query(const std::vector<protocol::ChatLine>& chat,
                            const std::vector<voice::TranscriptLine>& transcript,
                            const std::optional<std::string>& question) {
    std::vector<std::string> texts;
    // Counts back from the end, so the newest text comes first: with 5 lines it takes indexes 4, 3
    // and 2. The loop bound keeps the index from going below zero.
    for (std::size_t i = 0; i < std::min<std::size_t>(3, chat.size()); ++i) texts.push_back(chat[chat.size() - 1 - i].text);
    for (std::size_t i = 0; i < std::min<std::size_t>(3, transcript.size()); ++i)
        texts.push_back(transcript[transcript.size() - 1 - i].text);
    return fmt::format("{} {}", question.value_or(std::string()), joined(texts, " "));
}

std::string language_line(const provider::AiConfig& config) {
    const std::string_view language = unicode::trim(config.language);
    // A blank setting leaves the choice of language to the conversation.
    if (language.empty()) return "Answer in the language the customer and supporter use in the conversation.";
    return fmt::format("Answer in {}.", language);
}

// A missing key and a value of another type both give an empty string, so callers need no type
// checks of their own. The type is tested first because get_ref throws on a mismatch.
std::string trimmed_string(const json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    return std::string(unicode::trim(found->get_ref<const std::string&>()));
}

// Clamped to 0..1000, then truncated toward zero.
std::uint16_t box_unit(double value) { return static_cast<std::uint16_t>(std::trunc(std::clamp(value, 0.0, 1000.0))); }

// Turns the cited numbers back into source names. Numbers that match no excerpt are skipped, and
// citations in a row that lead to the same source give one name: with excerpts from A, A and B,
// the list [1, 2, 3] becomes A, B.
std::vector<std::string> cited_sources(const json& object, const std::vector<std::string>& excerpt_sources) {
    std::vector<std::string> names;
    const auto found = object.find("sources");
    if (found == object.end() || !found->is_array()) return names;
    for (const json& entry : *found) {
        // Only a plain non-negative integer counts: no sign, fraction or exponent.
        if (!entry.is_number_unsigned()) continue;
        const auto n = entry.get<std::uint64_t>();
        // Excerpts are numbered from 1, so 0 has to be refused before 1 is subtracted for the
        // index.
        if (n < 1 || n > excerpt_sources.size()) continue;
        const std::string& name = excerpt_sources[n - 1];
        if (names.empty() || names.back() != name) names.push_back(name);
    }
    return names;
}

}  // namespace

std::vector<std::string> chat_lines(const std::vector<protocol::ChatLine>& chat, const provider::AiConfig& config) {
    std::vector<std::string> lines;
    for (const protocol::ChatLine& line : last(chat, chat_lines_sent))
        lines.push_back(fmt::format("{}: {}", line.mine ? "Supporter" : line.from, maybe_redacted(line.text, config)));
    return lines;
}

std::vector<std::string> transcript_lines(const std::vector<voice::TranscriptLine>& transcript,
                                          const provider::AiConfig& config) {
    std::vector<std::string> lines;
    for (const voice::TranscriptLine& line : last(transcript, transcript_lines_sent))
        lines.push_back(fmt::format("{} ({}): {}", line.speaker, line.time, maybe_redacted(line.text, config)));
    return lines;
}

Prompt build_prompt(const provider::AiConfig& config, const knowledge::Knowledge& knowledge,
                    const std::vector<protocol::ChatLine>& chat, const std::vector<voice::TranscriptLine>& transcript,
                    const std::optional<std::string>& question, bool with_snapshot) {
    Prompt prompt;
    std::string chat_block = joined(chat_lines(chat, config), "\n");
    if (chat_block.empty()) chat_block = no_messages;
    const std::string transcript_block = joined(transcript_lines(transcript, config), "\n");

    std::vector<std::string> excerpts;
    for (const knowledge::Excerpt& found : knowledge.search(knowledge_query(chat, transcript, question), excerpts_sent)) {
        // The number is taken before the push, so the first excerpt is [1] and its source lands at
        // index 0. Both lists must grow together, or cited_sources would name the wrong source.
        excerpts.push_back(fmt::format("[{}] ({})\n{}", excerpts.size() + 1, found.source_name, found.text));
        prompt.excerpt_sources.push_back(found.source_name);
    }
    const std::string excerpt_block = excerpts.empty() ? std::string(no_excerpts) : joined(excerpts, "\n\n");

    const std::string ask_line = question ? fmt::format("The supporter asks: {}", maybe_redacted(*question, config))
                                          : std::string("Suggest what the supporter should do or say next.");
    // Unlike the chat, an empty transcript leaves its heading out altogether.
    const std::string transcript_section =
        transcript_block.empty() ? std::string()
                                 : fmt::format("\n\nCall transcript (speech to text, oldest first):\n{}", transcript_block);
    prompt.user = fmt::format("Knowledge base excerpts:\n{}\n\nChat so far (oldest first):\n{}{}\n\n{}\n{}", excerpt_block,
                              chat_block, transcript_section, ask_line, language_line(config));
    prompt.system = with_snapshot ? fmt::format("{}\n{}", assistant_instruction, screenshot_instruction)
                                  : std::string(assistant_instruction);
    return prompt;
}

// Only an entry that isn't an object or has a blank instruction is rejected. An unusable box costs
// just the box, and the step is kept without it.
std::optional<GuideStepDraft> parse_step(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    GuideStepDraft step;
    step.instruction = trimmed_string(entry, "instruction");
    if (step.instruction.empty()) return std::nullopt;
    step.type = trimmed_string(entry, "type");
    const auto box = entry.find("box");
    // All four values are checked up front because get<double> throws on anything but a number.
    if (box != entry.end() && box->is_array() && box->size() == 4 &&
        std::ranges::all_of(*box, [](const json& v) { return v.is_number(); })) {
        const double x0 = (*box)[0].get<double>();
        const double y0 = (*box)[1].get<double>();
        const double x1 = (*box)[2].get<double>();
        const double y1 = (*box)[3].get<double>();
        // Sorting each pair accepts corners given in either order: [700, 200.9, 300, 100] becomes
        // left 300, top 100, right 700, bottom 200.
        const GuideBox area{box_unit(std::min(x0, x1)), box_unit(std::min(y0, y1)), box_unit(std::max(x0, x1)),
                            box_unit(std::max(y0, y1))};
        // Compared after clamping and truncating, since different inputs can meet there: 10.2 and
        // 10.9 both become 10, and 1200 and 1500 both become 1000. Such an area has no width or
        // height and is dropped.
        if (area.left != area.right && area.top != area.bottom) step.box = area;
    }
    return step;
}

AssistantAnswer parse_answer(std::string_view reply, const std::vector<std::string>& excerpt_sources) {
    const auto plain = [&] { return AssistantAnswer{std::string(unicode::trim(reply)), {}, {}, {}}; };
    // Taking the outermost braces skips any prose or code fence around the object. If the text
    // between them isn't valid JSON, such as two separate objects, the parse throws and the whole
    // reply is used as plain advice.
    const std::size_t open = reply.find('{');
    const std::size_t close = reply.rfind('}');
    if (open == reply.npos || close == reply.npos || open > close) return plain();
    json object;
    try {
        object = json::parse(reply.substr(open, close - open + 1));
    } catch (const std::exception&) {
        return plain();
    }
    // A JSON value that isn't an object has none of the keys.
    if (!object.is_object()) return {};
    AssistantAnswer answer;
    answer.answer = trimmed_string(object, "answer");
    answer.reply = trimmed_string(object, "reply");
    answer.sources = cited_sources(object, excerpt_sources);
    const auto steps = object.find("steps");
    if (steps != object.end() && steps->is_array()) {
        // The cap counts entries looked at, not steps kept: of 10 entries where the first is
        // blank, entries 0 to 7 are read and 7 steps result.
        for (std::size_t i = 0; i < std::min(steps_read, steps->size()); ++i) {
            if (std::optional<GuideStepDraft> step = parse_step((*steps)[i])) answer.steps.push_back(std::move(*step));
        }
    }
    return answer;
}

std::expected<AssistantAnswer, std::string> ask(const provider::AiConfig& config, const knowledge::Knowledge& knowledge,
                                                const std::vector<protocol::ChatLine>& chat,
                                                const std::vector<voice::TranscriptLine>& transcript,
                                                const std::optional<std::string>& question,
                                                const std::optional<std::vector<std::uint8_t>>& snapshot,
                                                const provider::Endpoints& endpoints) {
    // The presence of the snapshot decides the instruction here, and the same snapshot goes to the
    // provider below, so the text mentions a screenshot exactly when one is passed on.
    const Prompt prompt = build_prompt(config, knowledge, chat, transcript, question, snapshot.has_value());
    const std::expected<std::string, std::string> reply =
        provider::chat(config, prompt.system, {{prompt.user, "user"}}, snapshot, endpoints);
    if (!reply) return std::unexpected(reply.error());
    // Only a failed request is an error; a reply in an unexpected form still yields an answer. The
    // sources must come from this same prompt, as the cited numbers mean nothing outside it.
    return parse_answer(*reply, prompt.excerpt_sources);
}

}  // namespace ai::assistant
