// The one way the program starts threads: the thread gets its log name, and an exception that
// escapes its body is reported as a crash.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <thread>

namespace protocol {

// Starts a thread named `name` ("" for an unnamed thread); absent when the system can't start it.
std::optional<std::thread> try_spawn(std::string name, std::function<void()> body);

// As try_spawn, but a thread that can't be started is an internal failure: the panic
// "failed to spawn thread".
std::thread spawn(std::string name, std::function<void()> body,
                  std::source_location where = std::source_location::current());

// Starts a detached thread; same failure rule as spawn.
void spawn_detached(std::string name, std::function<void()> body,
                    std::source_location where = std::source_location::current());

}  // namespace protocol
