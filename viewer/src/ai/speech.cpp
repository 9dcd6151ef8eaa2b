/*
 * Turns recorded samples into text through one blocking HTTP request. transcribe drives the rest:
 * it wraps the samples as a WAV file, builds either a JSON body (Gemini) or a multipart body (the
 * other services), sends it, and passes the text found in the answer through filter_non_speech.
 * Failures come back as error text at the stage where they occur, while silence is a success with
 * an empty string. The functions share only constant tables, so calls don't depend on one another.
 */
#include "ai/speech.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/http.h"
#include "ai/request_parts.h"
#include "secret.h"
#include "unicode.h"
#include "viewer.h"

namespace ai::speech {

namespace {

using nlohmann::json;
using provider::AiConfig;
using provider::Provider;

// Multipart delimiters and part headers end in CRLF rather than a bare line feed.
constexpr std::string_view crlf = "\r\n";

// Asking for nothing when no one speaks makes silence arrive as an empty answer, which
// filter_non_speech leaves empty.
constexpr std::string_view gemini_instruction =
    "Transcribe this audio exactly, in its original language. Reply with only the transcript, or with nothing "
    "if no one speaks.";

// WAV numbers are little-endian, so the low byte goes first whatever the byte order of the
// machine.
void put_u16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

// Low byte first as well: 16000 is 0x3E80 and is written as 80 3E 00 00.
void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

struct LanguageName {
    std::string_view name;  // lower-cased
    std::string_view hint;
};
// language_hint compares these names with the lower-cased setting as whole strings, so an entry
// containing a capital letter would never match.
constexpr std::array<LanguageName, 10> language_names = {{
    {"english", "en"},
    {"russian", "ru"},
    {"spanish", "es"},
    {"hebrew", "he"},
    {"arabic", "ar"},
    {"french", "fr"},
    {"german", "de"},
    {"\xd7\xa2\xd7\x91\xd7\xa8\xd7\x99\xd7\xaa", "he"},                        // Hebrew, in Hebrew
    {"\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a", "ar"},                                // Arabic, in Arabic
    {"\xd8\xa7\xd9\x84\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a\xd8\xa9", "ar"},        // Arabic (the language), in Arabic
}};

// What speech models write for silence or noise; such a text with at most two bytes after it is
// no speech.
constexpr std::array<std::string_view, 7> non_speech = {
    "thank you for watching", "thanks for watching", "subtitles by", "[silence]", "(silence)", "[music]", "you",
};

// Names a provider that can_transcribe has refused. Everything but Claude gets the local name, so
// another refused provider needs its own case here.
std::string_view provider_name(Provider provider) {
    return provider == Provider::Claude ? "Anthropic Claude" : "Local (Ollama)";
}

// The text of an answer: Gemini's parts of the first candidate joined, or the "text" member.
std::string text_of(Provider provider, const json& reply) {
    if (provider == Provider::Gemini) return provider::gemini_text(reply).value_or(std::string());
    const json* text = provider::member(&reply, "text");
    return text && text->is_string() ? text->get<std::string>() : std::string();
}

}  // namespace

std::string wav_file(std::span<const std::int16_t> samples) {
    // Counts bytes, two per sample: one second is 16000 samples, so 32000 bytes of data and a file
    // of 32044.
    const auto data_length = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out;
    out.reserve(wav_header_size + data_length);
    out += "RIFF";
    // The RIFF length leaves out its own 8 bytes of tag and length: 44 - 8 = 36 header bytes
    // remain, plus the data.
    put_u32(out, data_length + 36);
    out += "WAVE";
    out += "fmt ";
    put_u32(out, 16);               // format chunk length
    put_u16(out, 1);                // PCM
    put_u16(out, 1);                // channels
    put_u32(out, sample_rate);      // samples per second
    put_u32(out, sample_rate * 2);  // bytes per second
    put_u16(out, 2);                // bytes per sample frame
    put_u16(out, 16);               // bits per sample
    out += "data";
    put_u32(out, data_length);
    // The cast keeps the two's complement bits, so -2 becomes 0xFFFE and is written as FE FF.
    for (const std::int16_t sample : samples) put_u16(out, static_cast<std::uint16_t>(sample));
    return out;
}

std::string boundary(std::chrono::system_clock::time_point now) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return fmt::format("----Varnholt{}", since_epoch < 0 ? 0 : since_epoch);
}

std::string multipart_body(std::string_view boundary, std::string_view model,
                           const std::optional<std::string>& language, std::string_view wav) {
    std::string out;
    // The 512 spare bytes are for the delimiters and part headers around the audio; a longer body
    // only costs a reallocation.
    out.reserve(wav.size() + 512);
    // Appends one text part: delimiter, header line, blank line, value. The closing CRLF is needed
    // because the next delimiter must start on its own line.
    auto field = [&](std::string_view name, std::string_view value) {
        out += fmt::format("--{}{}Content-Disposition: form-data; name=\"{}\"{}{}{}{}", boundary, crlf, name, crlf,
                           crlf, value, crlf);
    };
    field("model", model);
    if (language) field("language", *language);
    out += fmt::format("--{}{}Content-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"{}", boundary,
                       crlf, crlf);
    out += fmt::format("Content-Type: audio/wav{}{}", crlf, crlf);
    out += wav;
    // The first CRLF ends the audio, and the two dashes after the boundary mark the end of the
    // whole body.
    out += fmt::format("{}--{}--{}", crlf, boundary, crlf);
    return out;
}

std::string gemini_body(std::string_view wav) {
    // Raw audio can't go into a JSON string: dump throws on bytes that aren't valid UTF-8, and
    // Base64 is plain ASCII.
    const std::string audio =
        provider::base64(std::span(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()));
    // json::array is spelled out because nlohmann reads a braced list of string-keyed pairs as an
    // object, while "contents" and "parts" have to be lists.
    const json body = {
        {"contents",
         json::array({{{"role", "user"},
                       {"parts", json::array({{{"text", gemini_instruction}},
                                              {{"inline_data", {{"mime_type", "audio/wav"}, {"data", audio}}}}})}}})},
    };
    return body.dump();
}

std::optional<std::string> language_hint(std::string_view language) {
    const std::string lowered = viewer::lower_case(unicode::trim(language));
    // Two bytes count as a code already and skip the table: " DE " gives "de", "Hebrew" gives "he"
    // through the table, and an unlisted longer name gives no hint, so the language field is left
    // out.
    if (lowered.size() == 2) return lowered;
    for (const LanguageName& entry : language_names) {
        if (lowered == entry.name) return std::string(entry.hint);
    }
    return std::nullopt;
}

std::string model_field(const AiConfig& config) {
    const std::string_view model = unicode::trim(config.stt_model);
    if (!model.empty()) return std::string(model);
    // Azure has no default because the value also becomes the deployment name in the request's
    // path.
    return config.provider == Provider::Azure ? std::string() : std::string("whisper-1");
}

std::string filter_non_speech(std::string_view text) {
    std::string_view t = unicode::trim(text);
    while (t.starts_with('"')) t.remove_prefix(1);
    while (t.ends_with('"')) t.remove_suffix(1);
    // Blanks inside the quotes only come to light once the quotes are gone: "\" you. \"" becomes
    // "you." after this second trim.
    t = unicode::trim(t);
    if (t.empty()) return {};
    const std::string lowered = viewer::lower_case(t);
    for (const std::string_view phrase : non_speech) {
        // For "you" the limit is 6 bytes: "You." has 4 and is dropped, "you ok" has 6 and is kept.
        if (lowered.starts_with(phrase) && lowered.size() < phrase.size() + 3) return {};
    }
    return std::string(t);
}

std::expected<std::string, std::string> transcribe(const AiConfig& config, std::span<const std::int16_t> samples,
                                                   const Services& services) {
    if (!provider::can_transcribe(config.provider)) {
        return std::unexpected(fmt::format("{} can't transcribe speech.", provider_name(config.provider)));
    }
    std::string key;
    // Without a stored key, or when unprotect yields no value, the key stays empty and the request
    // is still sent.
    if (!config.api_key.empty()) key = secret::unprotect(config.api_key).value_or(std::string());
    const std::string wav = wav_file(samples);
    const std::string endpoint = provider::address_of(config);

    http::Request request;
    request.method = "POST";
    request.connect_timeout = services.connect_timeout;
    request.timeout = services.timeout;
    request.max_redirects = 0;  // a 3xx comes back as an error status
    request.cancelled = services.cancelled;
    if (config.provider == Provider::Gemini) {
        // Gemini uses config.model here; the other services take stt_model through model_field.
        request.url = fmt::format("{}/v1beta/models/{}:generateContent", services.gemini, unicode::trim(config.model));
        request.headers = {{"x-goog-api-key", key}};
        request.content_type = "application/json";
        request.body = gemini_body(wav);
    } else {
        const std::string model = model_field(config);
        // Stops before any request, since the deployment is part of Azure's path.
        if (config.provider == Provider::Azure && model.empty()) {
            return std::unexpected(
                std::string("Set the speech-to-text deployment name (Settings \xe2\x80\xba AI Assistant)."));
        }
        // The content type and the body must carry the same mark, so it is made once. The clock is
        // tested first because calling an empty std::function throws.
        const std::string mark = boundary(services.clock ? services.clock() : std::chrono::system_clock::now());
        // Gemini has taken the other branch. A provider newly accepted by can_transcribe but given
        // no case here would be handled as Compatible.
        switch (config.provider) {
            case Provider::OpenAi:
                request.url = services.openai + "/v1/audio/transcriptions";
                request.headers = {{"Authorization", "Bearer " + key}};
                break;
            case Provider::Azure:
                request.url = fmt::format("{}/openai/deployments/{}/audio/transcriptions?api-version=2024-06-01",
                                          endpoint, model);
                request.headers = {{"api-key", key}};
                break;
            default:  // Compatible
                request.url = endpoint + "/audio/transcriptions";
                request.headers = {{"Authorization", "Bearer " + key}};
                break;
        }
        // The header carries the bare mark; multipart_body puts the two extra dashes before it in
        // the body.
        request.content_type = "multipart/form-data; boundary=" + mark;
        request.body = multipart_body(mark, model, language_hint(config.language), wav);
    }

    const protocol::Result<http::Response> response = http::send(request);
    if (!response) {
        return std::unexpected(fmt::format("Couldn't reach the speech-to-text service: {}", response.error().text));
    }
    if (response->status < 200 || response->status > 299) {
        // A body that couldn't be read whole, or isn't text, counts as empty.
        const bool readable = !response->body_error && unicode::is_valid(response->body);
        return std::unexpected(fmt::format("Speech to text failed ({}): {}", response->status,
                                           readable ? viewer::first_chars(response->body, 200) : std::string()));
    }
    const std::expected<json, std::string> reply = provider::json_answer(*response, "speech to text");
    if (!reply) return std::unexpected(reply.error());
    // An answer without the expected text member also ends as an empty string, not an error; the
    // transcribing thread adds no line for it.
    return filter_non_speech(text_of(config.provider, *reply));
}

}  // namespace ai::speech
