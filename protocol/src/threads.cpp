/*
 * A thread starts in try_spawn, and the other starters build on it, differing in whether they
 * detach and in what they do when the system refuses. The new thread takes its log name, sets up
 * its signal stack, then runs its body under run_guarded, which turns an escaping exception or
 * panic into a report and a plain false.
 */
#include "threads.h"

#include <exception>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "applog.h"
#include "crash.h"

namespace protocol {

bool run_guarded(const std::function<void()>& body, const FailureHandler& on_failure) {
    std::string message;
    {
        // Ends with the inner block, so it covers the body and the reports but is gone before
        // on_failure runs.
        const applog::PanicEndsThread panic_ends_thread;
        try {
            body();
            return true;
        } catch (const applog::ThreadPanic& panic) {
            message = panic.message;  // reported where it happened
        } catch (const std::bad_alloc& e) {
            // Caught ahead of std::exception, its base class, so that the handler gets a fixed
            // text instead of what().
            applog::report_failure(e.what());
            message = "out of memory";
        } catch (const std::exception& e) {
            applog::report_failure(e.what());
            message = e.what();
        } catch (...) {
            // The message stays empty here, which stopped_text shows without a colon.
            applog::report_failure(std::nullopt);
        }
    }
    if (on_failure) {
        try {
            on_failure(message);
        } catch (...) {
            // The failure is in the log; a handler that fails too changes nothing.
        }
    }
    return false;
}

std::function<void()> with_failure(std::function<void()> body, FailureHandler on_failure) {
    return [body = std::move(body), on_failure = std::move(on_failure)] { (void)run_guarded(body, on_failure); };
}

std::string stopped_text(std::string_view message) {
    if (message.empty()) return "Stopped by an internal error";
    return fmt::format("Stopped by an internal error: {}", message);
}

std::optional<std::thread> try_spawn(std::string name, std::function<void()> body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)]() mutable {
            applog::set_thread_name(name);
            applog::AltSignalStack signal_stack;
            (void)run_guarded(body);
        });
    } catch (const std::system_error&) {
        // Only the refusal to start arrives here; the body's own exceptions stay on its thread.
        return std::nullopt;
    }
}

bool try_spawn_detached(std::string name, std::function<void()> body) {
    std::optional<std::thread> thread = try_spawn(std::move(name), std::move(body));
    if (!thread) return false;
    thread->detach();
    return true;
}

std::thread spawn(std::string name, std::function<void()> body, std::source_location where) {
    auto thread = try_spawn(std::move(name), std::move(body));
    if (!thread) applog::panic("failed to spawn thread", where);
    // A std::thread can't be copied and *thread is an lvalue, hence the move.
    return std::move(*thread);
}

void spawn_detached(std::string name, std::function<void()> body, std::source_location where) {
    if (!try_spawn_detached(std::move(name), std::move(body))) applog::panic("failed to spawn thread", where);
}

}  // namespace protocol
