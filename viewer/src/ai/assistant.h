// The assistant's request: the session's chat and call transcript, the supporter's question and
// the knowledge base's best passages made into a prompt, sent with an optional screen snapshot,
// and the service's reply read into advice, a reply for the customer, sources and guide steps.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/knowledge.h"
#include "ai/provider.h"
#include "ai/provider_settings.h"
#include "ai/voice.h"
#include "message.h"

namespace ai::assistant {

// A screen area in screenshot units, 0..1000 on both axes from the top-left corner; always
// left < right and top < bottom.
struct GuideBox {
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint16_t right = 0;
    std::uint16_t bottom = 0;
    bool operator==(const GuideBox&) const = default;
};

struct GuideStepDraft {
    std::string instruction;  // trimmed, never empty
    std::string type;         // text to type in this step; may be empty
    std::optional<GuideBox> box;
    bool operator==(const GuideStepDraft&) const = default;
};

struct AssistantAnswer {
    std::string answer;                // advice for the supporter
    std::string reply;                 // a message for the customer; may be empty
    std::vector<std::string> sources;  // names of the cited excerpts' sources, in the order cited
    std::vector<GuideStepDraft> steps;
    bool operator==(const AssistantAnswer&) const = default;
};

// What the service is told to do, always; and what is added when a screenshot goes with it.
extern const std::string_view assistant_instruction;
extern const std::string_view screenshot_instruction;

inline constexpr std::size_t chat_lines_sent = 30;
inline constexpr std::size_t transcript_lines_sent = 20;
inline constexpr std::size_t excerpts_sent = 4;
inline constexpr std::size_t steps_read = 8;

// The last 30 chat lines, oldest first, as "speaker: text" ("Supporter" for the supporter's own
// lines), the text redacted when the settings ask for it.
std::vector<std::string> chat_lines(const std::vector<protocol::ChatLine>& chat, const provider::AiConfig& config);
// The last 20 transcript lines, oldest first, as "speaker (time): text", redacted likewise.
std::vector<std::string> transcript_lines(const std::vector<voice::TranscriptLine>& transcript,
                                          const provider::AiConfig& config);

// The texts one request sends, and the source name of every excerpt in it, by its number - 1.
struct Prompt {
    std::string system;
    std::string user;
    std::vector<std::string> excerpt_sources;
};
Prompt build_prompt(const provider::AiConfig& config, const knowledge::Knowledge& knowledge,
                    const std::vector<protocol::ChatLine>& chat, const std::vector<voice::TranscriptLine>& transcript,
                    const std::optional<std::string>& question, bool with_snapshot);

// One entry of the reply's "steps": a step when it has a non-blank instruction.
std::optional<GuideStepDraft> parse_step(const nlohmann::json& entry);
// The service's reply: the JSON object it holds (from its first "{" to its last "}"), or the
// whole reply, trimmed, as the advice when there is none. Never fails.
AssistantAnswer parse_answer(std::string_view reply, const std::vector<std::string>& excerpt_sources);

// Builds the prompt, sends it through the provider with the snapshot, and reads the reply; the
// provider's error text when the request fails. Blocks for the whole request; reads only its
// arguments, which are the caller's own copies.
std::expected<AssistantAnswer, std::string> ask(const provider::AiConfig& config, const knowledge::Knowledge& knowledge,
                                                const std::vector<protocol::ChatLine>& chat,
                                                const std::vector<voice::TranscriptLine>& transcript,
                                                const std::optional<std::string>& question,
                                                const std::optional<std::vector<std::uint8_t>>& snapshot,
                                                const provider::Endpoints& endpoints = {});

}  // namespace ai::assistant
