// A real HTTP server on 127.0.0.1 (cpp-httplib) on an ephemeral port, for tests of the HTTP
// client, the AI services and web-page imports. Register routes on server() before start(); the
// destructor wakes handlers that are waiting and stops the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace testing_support {

class LocalHttpServer {
public:
    LocalHttpServer();
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    httplib::Server& server() { return server_; }
    // Binds 127.0.0.1 on a free port and serves on a thread of its own; returns once it serves
    // with all its worker threads started.
    void start();
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;

    // For handlers that hold their answer back: waits for `delay`, or less when the server is
    // being stopped; true when the whole delay passed.
    bool wait(std::chrono::milliseconds delay);
    // The same, ending early too once `ready` holds (checked with the server's lock held, again
    // after each wake()); false only when the server is being stopped.
    bool wait(std::chrono::milliseconds limit, const std::function<bool()>& ready);
    // Wakes the waits above, to check their condition again after something it reads changed.
    void wake();

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool pool_ready_ = false;
};

// A port on 127.0.0.1 on which nothing listens while the object lives: connecting is refused.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }
    std::string url(std::string_view path = "") const;

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace testing_support
