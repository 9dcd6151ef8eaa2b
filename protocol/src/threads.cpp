#include "threads.h"

#include <exception>
#include <system_error>

#include "applog.h"
#include "crash.h"

namespace protocol {

std::optional<std::thread> try_spawn(std::string name, std::function<void()> body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)]() mutable {
            applog::set_thread_name(std::move(name));
            applog::AltSignalStack signal_stack;
            try {
                body();
            } catch (const std::exception& e) {
                applog::panic(e.what());
            } catch (...) {
                applog::panic_without_message();
            }
        });
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

std::thread spawn(std::string name, std::function<void()> body, std::source_location where) {
    auto thread = try_spawn(std::move(name), std::move(body));
    if (!thread) applog::panic("failed to spawn thread", where);
    return std::move(*thread);
}

void spawn_detached(std::string name, std::function<void()> body, std::source_location where) {
    spawn(std::move(name), std::move(body), where).detach();
}

}  // namespace protocol
