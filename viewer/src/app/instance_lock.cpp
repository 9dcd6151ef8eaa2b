#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "error.h"
#include "storage.h"

namespace app {

namespace {

// The descriptor the relaunching parent named, when it is open on the lock's file; -1 otherwise.
// The variable goes either way: the program's own children are not to see it.
int handed_down(const std::filesystem::path& path) {
    const char* value = std::getenv(lock_fd_variable.data());
    if (value == nullptr) return -1;
    const std::string text(value);
    ::unsetenv(lock_fd_variable.data());
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (error != std::errc() || end != text.data() + text.size() || fd < 0) return -1;
    struct stat held {};
    struct stat file {};
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &file) != 0) return -1;
    if (held.st_dev != file.st_dev || held.st_ino != file.st_ino) return -1;
    return fd;
}

}  // namespace

InstanceLock InstanceLock::take(const std::filesystem::path& path) {
    // Taken over from the parent: the lock is already this descriptor's, so taking it again
    // succeeds at once (a lock belongs to the open file, which parent and child share).
    if (const int inherited = handed_down(path); inherited >= 0) {
        if (::flock(inherited, LOCK_EX | LOCK_NB) == 0) {
            ::fcntl(inherited, F_SETFD, FD_CLOEXEC);
            return InstanceLock(State::Held, inherited, {});
        }
        ::close(inherited);
    }
    if (auto made = protocol::create_folders(path.parent_path()); !made) {
        return InstanceLock(State::Unavailable, -1, made.error().text);
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // A read-only folder still locks through a read-only descriptor, once the file exists.
        const int error = errno;
        if (error == EROFS || error == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return InstanceLock(State::Unavailable, -1, protocol::IoError::os(error).text);
    }
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) return InstanceLock(State::Held, fd, {});
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return InstanceLock(State::HeldByOther, -1, {});
    return InstanceLock(State::Unavailable, -1, protocol::IoError::os(error).text);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : state_(other.state_), fd_(std::exchange(other.fd_, -1)), error_(std::move(other.error_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        state_ = other.state_;
        fd_ = std::exchange(other.fd_, -1);
        error_ = std::move(other.error_);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace app
