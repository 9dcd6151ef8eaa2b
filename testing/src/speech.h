// Real speech for the voice tests: a text spoken by espeak-ng, resampled by sox to the session's
// audio (16 kHz, mono, signed 16-bit).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// The text spoken in English at espeak-ng's default voice and speed; empty when either program
// is missing or fails. The files it makes go into `folder`.
std::vector<std::int16_t> spoken(const std::string& text, const std::filesystem::path& folder);

// `seconds` of silence.
std::vector<std::int16_t> silence(double seconds);

}  // namespace testing_support
