// varnholt-fake-host: the fake rendezvous server and host as a program, so that the viewer can be
// tried on one machine. It listens on 127.0.0.1, accepts one connect after the other, sends a
// description of the remote computer, streams a moving test picture (1280 × 720, about 15 pictures a
// second), echoes chat, answers control, privacy and file requests, and stops on Ctrl+C (SIGINT) or
// SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fake_host.h"
#include "net.h"
#include "secret.h"

namespace {

// Built from one string literal, so usage.data() ends in a zero byte, which fputs and %s below
// rely on.
constexpr std::string_view usage =
    "usage: varnholt-fake-host [--id ID] [--code CODE] [--password PASSWORD] [--port PORT] [--viewers N]\n"
    "                          [--say TEXT]... [--describe TEXT]\n"
    "  --id ID              the ID viewers connect to (default 123456789)\n"
    "  --code CODE          the one-time access code (default 123456)\n"
    "  --password PASSWORD  the permanent password (default: none, so password connects fail)\n"
    "  --port PORT          the port on 127.0.0.1 (default 21116; 0 picks a free one)\n"
    "  --viewers N          the viewers the host says share the session (default 1)\n"
    "  --say TEXT           a chat line the host writes when a session starts (may be repeated)\n"
    "  --describe TEXT      how the host describes the remote computer (default: Fake host on this machine)\n";

protocol::Bytes text_file(std::string_view text) { return protocol::Bytes(text.begin(), text.end()); }

// Byte i holds i mod 251, so the values run from 0 to 250 and start again: byte 251 is 0 and byte
// 256 is 5. Because 251 is no power of two, a block of 256 or 4096 bytes put one place too early
// or late shows up as a difference.
protocol::Bytes pattern_file(std::size_t size) {
    protocol::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
}

}  // namespace

// Exit codes: 0 after --help or a signal, 1 when the host can't listen, 2 for a bad command line.
int main(int argc, char** argv) {
    fake_host::Options options;
    options.port = 21116;
    // Unset and empty differ: an empty --password still gives a key. The key is made after the
    // loop because it needs the final ID, so --id may come before or after --password.
    std::optional<std::string> password;
    std::uint32_t viewers = 1;
    std::vector<std::string> said;
    std::string description = "Fake host on this machine";
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(usage.data(), stdout);
            return 0;
        }
        // Every option but help takes a value, so an unknown option at the end of the line is also
        // reported as needing one.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "varnholt-fake-host: %s needs a value\n%s", argv[i], usage.data());
            return 2;
        }
        // Steps over the value, so a value may itself begin with dashes; argv[i - 1] is then the
        // option's name.
        const std::string value = argv[++i];
        if (flag == "--id") {
            options.host_id = value;
        } else if (flag == "--code") {
            options.access_code = value;
        } else if (flag == "--password") {
            password = value;
        } else if (flag == "--viewers") {
            char* end = nullptr;
            const unsigned long count = std::strtoul(value.c_str(), &end, 10);
            // strtoul leaves end at the first character it can't use, so "12x" stops at the x and
            // is refused.
            if (value.empty() || *end != '\0' || count == 0 || count > 1000) {
                std::fprintf(stderr, "varnholt-fake-host: bad viewer count '%s'\n", value.c_str());
                return 2;
            }
            viewers = static_cast<std::uint32_t>(count);
        } else if (flag == "--say") {
            said.push_back(value);
        } else if (flag == "--describe") {
            description = value;
        } else if (flag == "--port") {
            char* end = nullptr;
            const unsigned long port = std::strtoul(value.c_str(), &end, 10);
            // 0 is accepted here, so an empty value, which strtoul also reads as 0, has to be
            // refused by its own check.
            if (value.empty() || *end != '\0' || port > 65535) {
                std::fprintf(stderr, "varnholt-fake-host: bad port '%s'\n", value.c_str());
                return 2;
            }
            options.port = static_cast<std::uint16_t>(port);
        } else {
            std::fprintf(stderr, "varnholt-fake-host: unknown option %s\n%s", argv[i - 1], usage.data());
            return 2;
        }
    }

    // A permanent-password connect uses the key made from the ID and the password as its secret.
    if (password) options.password_key = secret::password_key(options.host_id, *password);
    options.max_connections = 0;
    options.lifetime = std::chrono::milliseconds(0);
    options.keep_upload_bytes = false;
    options.host_name = "Fake host";
    options.reactions.echo_chat = true;
    options.reactions.privacy = true;
    options.reactions.ai_answer = protocol::Message::AiPermission{true, "The customer allows the assistant."};
    options.files["C:\\Users\\Public\\Documents\\readme.txt"] =
        text_file("This file comes from the fake host.\r\nIt is served from memory.\r\n");
    options.files["C:\\Users\\Public\\Documents\\pattern.bin"] = pattern_file(300'000);
    // The screen size announced here and the size given to h264_video below belong together;
    // change both or neither.
    options.script = {
        fake_host::step::Send{protocol::Message::HostInfo{false, description}},
        fake_host::step::Send{protocol::Message::Monitors{{protocol::MonitorInfo{0, "Screen 1", 1280, 720, true}}, 0}},
        fake_host::step::Send{protocol::Message::ControlState{true, std::nullopt, viewers}},
        fake_host::step::Send{protocol::Message::Chat{"Fake host", "Hello from the fake host."}},
    };
    for (const std::string& line : said) options.script.push_back(fake_host::step::Send{protocol::Message::Chat{"Fake host", line}});
    // Added last, so the stream step follows the greeting and every --say line. 66 ms a picture
    // gives 1000 / 66, about 15 a second.
    options.script.push_back(fake_host::step::StreamVideo{0, std::chrono::milliseconds(66)});
    options.video = fake_host::h264_video(1280, 720);
    options.on_event = [](std::string_view line) {
        // A string_view need not end in a zero byte, so the length is passed along, as the int
        // that %.*s requires.
        std::fprintf(stdout, "fake host: %.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(stdout);
    };

    // The signals are taken by sigwait below; every thread started after this inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must come before Host::start: a thread with the signals unblocked could receive one, and its
    // default action would end the process before sigwait saw it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto host = fake_host::Host::start(options);
    if (!host) {
        std::fprintf(stderr, "varnholt-fake-host: can't listen on 127.0.0.1:%u: %s\n", options.port,
                     host.error().text.c_str());
        return 1;
    }
    // The address is asked of the host, since with --port 0 options.port doesn't tell the port in
    // use.
    std::fputs(fmt::format("fake host: listening on {} for ID {} with access code {}{}\n", (*host)->address(),
                           protocol::group_in_threes(options.host_id), options.access_code,
                           options.password_key ? " (permanent password connects accepted)" : "")
                   .c_str(),
               stdout);
    std::fflush(stdout);

    int signal = 0;
    // Holds the main thread until a signal is pending. The signal is taken here and not in a
    // handler, so the code below may print and stop the host like any ordinary code.
    sigwait(&signals, &signal);
    std::fputs("fake host: stopping\n", stdout);
    std::fflush(stdout);
    (*host)->stop();
    return 0;
}
