// The one way the program starts threads: the thread gets its log name, and a failure of its body
// (an exception that escapes it, a panic) is reported as a crash and ends that thread only.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

namespace protocol {

// What a failed body hands on: its message ("out of memory" for an allocation failure, empty when
// the failure had no text).
using FailureHandler = std::function<void(const std::string& message)>;

// Runs `body` on the calling thread. When it fails (an exception escapes it, or it panics), the
// failure is reported as a crash of this thread (the CRASH line in the log, then the panic
// callback, which shows the crash message box on this thread), `on_failure` gets its message, and
// false is returned; the rest of the program goes on.
bool run_guarded(const std::function<void()>& body, const FailureHandler& on_failure = {});

// The body run through run_guarded with `on_failure`: for a thread whose work has a result slot,
// which must get an error text in place of the result that won't come.
std::function<void()> with_failure(std::function<void()> body, FailureHandler on_failure);

// The text a result slot shows for a worker that failed: "Stopped by an internal error: {message}"
// (or without the colon and message when there is none).
std::string stopped_text(std::string_view message);

// Starts a thread named `name` ("" for an unnamed thread) that runs `body` through run_guarded;
// absent when the system can't start it.
std::optional<std::thread> try_spawn(std::string name, std::function<void()> body);

// As try_spawn, the thread detached: for a worker that hands its result on by itself (a result
// slot, a message). False when the system can't start it.
bool try_spawn_detached(std::string name, std::function<void()> body);

// As try_spawn, but a thread that can't be started is an internal failure: the panic
// "failed to spawn thread".
std::thread spawn(std::string name, std::function<void()> body,
                  std::source_location where = std::source_location::current());

// Starts a detached thread; same failure rule as spawn.
void spawn_detached(std::string name, std::function<void()> body,
                    std::source_location where = std::source_location::current());

}  // namespace protocol
