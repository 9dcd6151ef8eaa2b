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
            try {
                body();
            } catch (const std::exception& e) {
                applog::panic(e.what());
            } catch (...) {
                applog::panic("unknown exception");
            }
        });
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

std::thread spawn(std::string name, std::function<void()> body) {
    auto thread = try_spawn(std::move(name), std::move(body));
    if (!thread) applog::panic("failed to spawn thread");
    return std::move(*thread);
}

void spawn_detached(std::string name, std::function<void()> body) {
    spawn(std::move(name), std::move(body)).detach();
}

}  // namespace protocol
