// Speech to text: a stretch of 16 kHz mono audio sent as a WAV file to the configured service
// (an OpenAI-style multipart upload, or Gemini's content generation with the file inline), and
// the text that comes back, with the texts speech models invent for silence filtered out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ai/provider.h"
#include "ai/provider_settings.h"

namespace ai::speech {

// Where the fixed public services are, how long a request may take, the clock the multipart
// boundary is made from, and whether the caller has given the request up. The defaults are the real ones; tests point the addresses at a local
// server and fix the clock.
struct Services {
    // The same public services as the chat requests.
    std::string openai = provider::Endpoints{}.openai;
    std::string gemini = provider::Endpoints{}.gemini;
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds timeout{60'000};
    std::function<std::chrono::system_clock::time_point()> clock;  // absent: the system clock
    // Asked while the request runs; true gives it up (absent: never).
    std::function<bool()> cancelled;
};

inline constexpr std::uint32_t sample_rate = 16'000;
inline constexpr std::size_t wav_header_size = 44;

// The samples as a 16-bit mono 16 kHz PCM WAV file: the 44-byte header, then the samples.
std::string wav_file(std::span<const std::int16_t> samples);

// "----Varnholt" and the nanoseconds since 1970 of `now` (0 before 1970).
std::string boundary(std::chrono::system_clock::time_point now);

// The multipart/form-data body: the "model" field, the "language" field when there is a hint,
// then the WAV file as "speech.wav".
std::string multipart_body(std::string_view boundary, std::string_view model,
                           const std::optional<std::string>& language, std::string_view wav);

// The Gemini request: the instruction and the WAV file inline as Base64.
std::string gemini_body(std::string_view wav);

// The two-letter language hint of the language setting, if it names one.
std::optional<std::string> language_hint(std::string_view language);

// The "model" field: the speech model setting trimmed, else "whisper-1" (OpenAI and compatible
// services) or empty (Azure, which then can't be asked).
std::string model_field(const provider::AiConfig& config);

// The answer with the service's inventions for silence and noise ("you", "[music]", "thanks for
// watching", ...) turned into the empty text; anything else trimmed of blanks and outer quotes.
std::string filter_non_speech(std::string_view text);

// Sends the samples to the configured service and waits for the text (possibly empty) or the
// user-facing error text. Redirects are not followed: they would carry the key's header to
// another address. Safe to call from several threads at once.
std::expected<std::string, std::string> transcribe(const provider::AiConfig& config,
                                                   std::span<const std::int16_t> samples,
                                                   const Services& services = {});

}  // namespace ai::speech
