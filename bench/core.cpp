// Cost of the shared services: one log line (the file is opened, appended to and closed for
// every line), deriving a password key (100,001 SHA-256 digests, once per connect with a
// password), protecting and opening a stored secret, and writing viewer.json crash-safely (in real
// time, as it waits for the disk).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "applog.h"
#include "config.h"
#include "secret.h"
#include "storage.h"
#include "temp_folder.h"

namespace {

void log_line_to_file(benchmark::State& state) {
    testing_support::TempFolder folder;
    int error_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    applog::Log log(applog::Log::Options{error_fd, &applog::system_now});
    log.open(folder / "viewer.log");
    for (auto _ : state) log.write_line(applog::level_info, "video received: 60 frames, 1234567 bytes");
    ::close(error_fd);
}
BENCHMARK(log_line_to_file);

void password_key(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(secret::password_key("123456789", "correct horse battery staple"));
}
BENCHMARK(password_key)->Unit(benchmark::kMillisecond);

void protect_and_unprotect(benchmark::State& state) {
    testing_support::TempFolder folder;
    const auto key_file = folder / "user.key";
    for (auto _ : state) {
        auto stored = secret::protect("sk-0123456789abcdef0123456789abcdef", key_file);
        benchmark::DoNotOptimize(secret::unprotect(*stored, key_file));
    }
}
BENCHMARK(protect_and_unprotect);

void save_settings(benchmark::State& state) {
    testing_support::TempFolder folder;
    protocol::Config config;
    config.device_id = "123456789";
    config.device_secret = std::string(64, 'a');
    config.audio_input = "Microphone (USB Audio Device)";
    for (auto _ : state) {
        auto text = config.to_json();
        benchmark::DoNotOptimize(protocol::write_file_atomic(folder / "viewer.json", *text, 0600));
    }
}
// Real time: the write is dominated by fsync, which the processor spends waiting.
BENCHMARK(save_settings)->UseRealTime();

}  // namespace
