#include "http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

namespace testing_support {

LocalHttpServer::LocalHttpServer() = default;

LocalHttpServer::~LocalHttpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

void LocalHttpServer::start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        std::fprintf(stderr, "LocalHttpServer: couldn't bind 127.0.0.1\n");
        std::abort();
    }
    // The serving thread makes its pool of worker threads when it begins to serve; start() waits
    // for them too, so that tests counting the process's threads find the server's all there.
    server_.new_task_queue = [this] {
        auto* pool = new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT);
        {
            std::lock_guard lock(mutex_);
            pool_ready_ = true;
        }
        wake_.notify_all();
        return pool;
    };
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the thread has begun to serve would be lost, and the thread would serve on.
    for (int i = 0; i < 10'000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::seconds(10), [this] { return pool_ready_; });
}

std::string LocalHttpServer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

bool LocalHttpServer::wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, delay, [this] { return stopping_; });
}

bool LocalHttpServer::wait(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, limit, [&] { return stopping_ || ready(); });
    return !stopping_;
}

void LocalHttpServer::wake() {
    // Taking the lock orders the change `ready` reads before a waiter's check, so no wake is lost.
    std::lock_guard lock(mutex_);
    wake_.notify_all();
}

ClosedPort::ClosedPort() {
    // Bound but never listening: the kernel answers every connection attempt with a reset.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "ClosedPort: couldn't bind 127.0.0.1\n");
        std::abort();
    }
    port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
}

std::string ClosedPort::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

}  // namespace testing_support
