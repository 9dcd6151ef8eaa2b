// The functions of the companion library, gathered into its table by entry.cpp. Each file of this
// folder wraps one outside library; see ai/io_table.h for what each function does.
#pragma once

#include "ai/io_table.h"

namespace ai::http {

io::HttpClient curl_client();
bool curl_is_web_address(const std::string& url);
bool curl_has_login(const std::string& url);

}  // namespace ai::http

namespace ai::knowledge {

std::expected<std::string, std::string> pdf_text(std::span<const char> bytes);
std::expected<std::string, std::string> word_document_xml(std::span<const char> bytes, std::string_view shown,
                                                          std::uint64_t limit);

}  // namespace ai::knowledge

namespace ai::snapshot {

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(std::uint64_t width, std::uint64_t height,
                                                                  std::span<const std::uint8_t> rgb, int quality);

}  // namespace ai::snapshot
