/*
 * Carries one chat request from settings to answer text. The provider is mapped to one of three
 * body layouts, while the address and the headers are chosen by the provider itself, since
 * services that share a layout still differ in both. The chat function opens the stored key,
 * builds the URL, headers and JSON body, sends them in one blocking call, then picks the answer
 * out of the reply by the same layout. Each failure on the way ends the call with one error text.
 * The functions keep no state between calls.
 */
#include "ai/provider.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/http.h"
#include "ai/request_parts.h"
#include "secret.h"
#include "storage.h"
#include "unicode.h"
#include "viewer.h"

namespace ai::provider {

namespace {

using nlohmann::json;

// The three body layouts: the OpenAI style (also Azure, Ollama and compatible services),
// Anthropic's and Gemini's.
enum class Style { OpenAi, Anthropic, Gemini };

// Four providers share the default case, so an enumerator added later would get the OpenAI layout
// without a compiler warning here.
Style style_of(Provider provider) {
    switch (provider) {
        case Provider::Claude:
            return Style::Anthropic;
        case Provider::Gemini:
            return Style::Gemini;
        default:
            return Style::OpenAi;
    }
}

// The model is part of the path for Azure, where it stands as the deployment name, and for Gemini.
// The other services learn it from the body alone. The OpenAI, Anthropic and Gemini addresses come
// from the endpoints argument, the rest from the settings.
std::string url_of(const AiConfig& config, const Endpoints& endpoints, std::string_view model) {
    const std::string address = address_of(config);
    switch (config.provider) {
        case Provider::OpenAi:
            return endpoints.openai + "/v1/chat/completions";
        case Provider::Azure:
            return fmt::format("{}/openai/deployments/{}/chat/completions?api-version=2024-06-01", address, model);
        case Provider::Ollama:
            // An address that already ends in "/v1" is kept, so the path never gets "/v1/v1"; one
            // without it has it added.
            return fmt::format("{}/chat/completions", address.ends_with("/v1") ? address : address + "/v1");
        case Provider::Compatible:
            return fmt::format("{}/chat/completions", address);
        case Provider::Claude:
            return endpoints.anthropic + "/v1/messages";
        case Provider::Gemini:
            return fmt::format("{}/v1beta/models/{}:generateContent", endpoints.gemini, model);
    }
    // Reached only by a value outside the listed cases. The switch has no default, so a compiler
    // can warn when a new provider is left out.
    return {};
}

// Switches on the provider and not the layout: Azure and Ollama use the OpenAI body, yet one wants
// its own key header and the other gets none.
std::vector<http::Header> headers_of(Provider provider, const std::string& key) {
    switch (provider) {
        case Provider::OpenAi:
        case Provider::Compatible:
            return {{"Authorization", fmt::format("Bearer {}", key)}};
        case Provider::Azure:
            return {{"api-key", key}};
        case Provider::Ollama:
            return {};  // a local server: no key is sent, even when one is stored
        case Provider::Claude:
            return {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
        case Provider::Gemini:
            return {{"x-goog-api-key", key}};
    }
    return {};
}

// One message in the body's layout; `image` is the Base64 snapshot for the message that carries it.
json message_of(Style style, const ChatMessage& message, const std::string* image) {
    switch (style) {
        case Style::OpenAi:
            // Without an image the content is a plain string; with one it becomes an array of
            // typed parts.
            if (!image) return {{"content", message.content}, {"role", message.role}};
            return {{"content", json::array({{{"text", message.content}, {"type", "text"}},
                                             {{"image_url", {{"url", "data:image/jpeg;base64," + *image}}},
                                              {"type", "image_url"}}})},
                    {"role", message.role}};
        case Style::Anthropic:
            if (!image) return {{"content", message.content}, {"role", message.role}};
            // The image part comes before the text here, the reverse of the other two layouts. The
            // Base64 data stands alone, with its media type in a member of its own and no data URL
            // prefix.
            return {{"content", json::array({{{"source", {{"data", *image}, {"media_type", "image/jpeg"}, {"type", "base64"}}},
                                              {"type", "image"}},
                                             {{"text", message.content}, {"type", "text"}}})},
                    {"role", message.role}};
        case Style::Gemini: {
            json parts = json::array({{{"text", message.content}}});
            if (image) parts.push_back({{"inline_data", {{"data", *image}, {"mime_type", "image/jpeg"}}}});
            // Gemini calls the answering side "model". Every role other than "assistant" is sent
            // as "user".
            return {{"parts", std::move(parts)}, {"role", message.role == "assistant" ? "model" : "user"}};
        }
    }
    return {};
}

// The request body: compact, members in ascending byte order of their names (json keeps its
// object members sorted so), text that isn't UTF-8 replaced rather than refused.
std::string body_of(Style style, std::string_view system, const std::vector<ChatMessage>& messages,
                    const std::string& model, const std::optional<std::string>& image) {
    json list = json::array();
    // Only this layout carries the system text as the first message. The other two put it in a
    // member of the body, so their lists hold the conversation alone.
    if (style == Style::OpenAi) list.push_back({{"content", system}, {"role", "system"}});
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // Only the last message carries the snapshot: with three messages that is i = 2, as 2 + 1
        // == 3. With no messages the loop doesn't run and the image isn't sent.
        const bool carries = image && i + 1 == messages.size();
        list.push_back(message_of(style, messages[i], carries ? &*image : nullptr));
    }
    json body;
    switch (style) {
        case Style::OpenAi:
            body = {{"messages", std::move(list)}, {"model", model}, {"temperature", 0.3}};
            break;
        // Anthropic's API requires max_tokens, so a longer answer is cut off at 1500 tokens. No
        // temperature is sent in this layout.
        case Style::Anthropic:
            body = {{"max_tokens", 1500}, {"messages", std::move(list)}, {"model", model}, {"system", system}};
            break;
        case Style::Gemini:
            // The model is absent from this body because url_of has already put it in the path.
            body = {{"contents", std::move(list)},
                    {"generationConfig", {{"temperature", 0.3}}},
                    {"systemInstruction", {{"parts", json::array({{{"text", system}}})}}}};
            break;
    }
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// No value means the reply lacks the expected shape; chat reports that with the same text as a
// blank answer.
std::optional<std::string> answer_of(Style style, const json& reply) {
    switch (style) {
        case Style::OpenAi: {
            const json* content = member(member(first(member(&reply, "choices")), "message"), "content");
            // The content may be absent or a JSON null, and get<std::string> would throw on a
            // value that isn't a string.
            if (!content || !content->is_string()) return std::nullopt;
            return content->get<std::string>();
        }
        case Style::Anthropic:
            return joined_texts(member(&reply, "content"));
        case Style::Gemini:
            return gemini_text(reply);
    }
    return std::nullopt;
}

// Gets every status outside 200 to 299. That includes a redirect such as 302, which falls to the
// default case because chat follows none.
std::string status_error(int status, const http::Response& response) {
    switch (status) {
        case 401:
        case 403:
            return fmt::format("The AI service refused the API key ({}). Check the key in Settings.", status);
        case 404:
            return fmt::format("Model or address not found ({}). Check the model name and address.", status);
        case 429:
            return "The AI service says: too many requests or no credit left (429).";
        default:
            break;
    }
    // A body that couldn't be read whole, or isn't text, counts as empty.
    const bool readable = !response.body_error && protocol::is_valid_utf8(response.body);
    // At most 300 characters of the body are quoted. With an unreadable body and status 500 the
    // text ends right after "(500): ".
    return fmt::format("The AI service returned an error ({}): {}", status,
                       readable ? viewer::first_chars(response.body, 300) : std::string());
}

}  // namespace

// The order matters: the key is checked before anything is built or sent, so a missing key costs
// no network call.
std::expected<std::string, std::string> chat(const AiConfig& config, std::string_view system,
                                             const std::vector<ChatMessage>& messages,
                                             const std::optional<std::vector<std::uint8_t>>& snapshot,
                                             const Endpoints& endpoints) {
    std::optional<std::string> image;
    if (snapshot) image = base64(*snapshot);

    std::string key;
    // A stored key that can't be opened becomes an empty one, and so ends in the same error as no
    // key at all. Ollama passes the next check either way.
    if (!config.api_key.empty()) key = secret::unprotect(config.api_key).value_or(std::string());
    if (config.provider != Provider::Ollama && key.empty()) return std::unexpected(std::string(no_key_text));

    // Trimmed once here, because the name goes into both the URL and the body, where a stray space
    // would name another model.
    const std::string model(unicode::trim(config.model));
    const Style style = style_of(config.provider);
    http::Request request;
    request.method = "POST";
    request.url = url_of(config, endpoints, model);
    request.headers = headers_of(config.provider, key);
    request.content_type = "application/json";
    request.body = body_of(style, system, messages, model, image);
    request.connect_timeout = endpoints.connect_timeout;
    request.timeout = endpoints.timeout;
    request.max_redirects = 0;  // a 3xx comes back as an error status

    const protocol::Result<http::Response> response = http::send(request);
    // This error means no HTTP response came back; a response with a bad status is handled by the
    // next line.
    if (!response) return std::unexpected(fmt::format("Couldn't reach the AI service: {}", response.error().text));
    if (response->status < 200 || response->status > 299) return std::unexpected(status_error(response->status, *response));
    const std::expected<json, std::string> reply = json_answer(*response, "the AI service");
    if (!reply) return std::unexpected(reply.error());
    std::optional<std::string> answer = answer_of(style, *reply);
    // Trimming serves only this test. The answer itself is returned with its surrounding white
    // space.
    if (!answer || unicode::trim(*answer).empty()) return std::unexpected(std::string(empty_answer_text));
    return std::move(*answer);
}

// Goes through chat, so the key, address, model and reply layout are all tried as in a real
// request. The reply isn't compared with "OK": any answer that isn't blank counts as success.
std::expected<std::string, std::string> test_connection(const AiConfig& config, const Endpoints& endpoints) {
    const std::expected<std::string, std::string> answer =
        chat(config, "Reply with the single word: OK", {{"Connection test", "user"}}, std::nullopt, endpoints);
    if (!answer) return std::unexpected(answer.error());
    return viewer::first_chars(unicode::trim(*answer), 40);
}

}  // namespace ai::provider
