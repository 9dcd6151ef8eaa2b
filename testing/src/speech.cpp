/*
 * Makes sample vectors for voice input at 16000 samples a second. spoken() passes a text through
 * two child programs by way of files in the caller's folder, then decodes the raw result; a failed
 * step gives an empty vector. silence() needs no program.
 */
#include "speech.h"

#include <atomic>
#include <chrono>

#include "child_process.h"
#include "temp_folder.h"

namespace testing_support {

std::vector<std::int16_t> spoken(const std::string& text, const std::filesystem::path& folder) {
    const std::string espeak = find_program("espeak-ng");
    const std::string sox = find_program("sox");
    if (espeak.empty() || sox.empty()) return {};
    // Numbers the files, so calls in one process, even on several threads, don't overwrite each
    // other's.
    static std::atomic<int> counter{0};
    const int n = counter++;
    const std::filesystem::path wav = folder / ("spoken-" + std::to_string(n) + ".wav");
    const std::filesystem::path raw = folder / ("spoken-" + std::to_string(n) + ".raw");
    const auto limit = std::chrono::seconds(30);
    if (run_child({espeak, "-v", "en", "-w", wav.string(), text}, {}, limit).exit_code != 0) return {};
    if (run_child({sox, wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "--endian", "little", "-t", "raw",
                   raw.string()},
                  {}, limit)
            .exit_code != 0) {
        return {};
    }
    const auto bytes = read_bytes(raw);
    if (!bytes) return {};
    // An odd last byte is dropped: 5 bytes give 2 samples.
    std::vector<std::int16_t> samples(bytes->size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Going through uint8_t stops a byte of 0x80 or more from being sign-extended into the
        // high half. Bytes 34 12 give 0x1234 = 4660, and FF FF gives -1.
        const auto low = static_cast<std::uint8_t>((*bytes)[2 * i]);
        const auto high = static_cast<std::uint8_t>((*bytes)[2 * i + 1]);
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    }
    return samples;
}

std::vector<std::int16_t> silence(double seconds) {
    return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * 16000), 0);
}

}  // namespace testing_support
