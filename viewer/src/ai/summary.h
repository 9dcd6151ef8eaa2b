// The note a solved session leaves in the knowledge base: the session's chat and call transcript,
// always redacted, sent to the AI service with the instruction to write a short
// problem-and-solution note, or to answer SKIP when there is nothing worth keeping.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.h"
#include "ai/provider_settings.h"
#include "ai/voice.h"
#include "message.h"

namespace ai::assistant {

// What the service is told a session note is.
extern const std::string_view summary_instruction;

// The conversation as the service reads it: every chat line as "Supporter (chat): text" or
// "Customer (chat): text" (other viewers count as the customer), then every transcript line as
// "speaker (voice): text", each text redacted and each line ending in a line feed.
std::string summary_text(const std::vector<protocol::ChatLine>& chat, const std::vector<voice::TranscriptLine>& transcript);

// Whether the service's reply (trimmed) says there is nothing to keep: empty, "skip" in any
// letter case, or longer and beginning with an upper-case "SKIP".
bool is_skip(std::string_view reply);

// The session's note: absent when the other side said fewer than two lines (no request is made)
// or the service declined; the service's error text when the request fails. Blocks for the whole
// request.
std::expected<std::optional<std::string>, std::string> summarize(const provider::AiConfig& config,
                                                                 const std::vector<protocol::ChatLine>& chat,
                                                                 const std::vector<voice::TranscriptLine>& transcript,
                                                                 const provider::Endpoints& endpoints = {});

}  // namespace ai::assistant
