// One program per data folder: an advisory lock (flock) on a file in the data folder, held
// through an open descriptor for the whole run, so that the system drops it with the process,
// however it ends. A second program on the same folder finds it taken and ends before it writes
// anything; a program that starts itself again with another renderer hands its lock down to
// the child, which then holds it alone once the parent has ended.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace app {

// The lock's file in the data folder.
inline constexpr std::string_view lock_file_name = "viewer.lock";
// The variable through which a relaunching program names the descriptor its child takes over.
inline constexpr std::string_view lock_fd_variable = "VARNHOLT_LOCK_FD";
// What a second start on the same data folder tells the user.
inline constexpr std::string_view already_running_text = "Varnholt is already running.";

class InstanceLock {
public:
    enum class State {
        Held,         // this program holds the lock
        HeldByOther,  // another program on this data folder holds it
        Unavailable,  // the lock couldn't be had at all (see error()); the program goes on without
    };

    // Takes the lock on `path`, making the file (0600) and its folders when they are missing; a
    // read-only folder is locked through a read-only descriptor. A descriptor that the parent
    // handed down (named by lock_fd_variable, which is then removed from the environment) is
    // taken over when it is open on the same file and holds its lock.
    static InstanceLock take(const std::filesystem::path& path);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    // Closes the descriptor, which lets the lock go (unless a child took it over).
    ~InstanceLock();

    State state() const { return state_; }
    // Why the lock was unavailable.
    const std::string& error() const { return error_; }
    // The descriptor that holds the lock (-1 unless Held): closed on exec, except in the child
    // the relaunch hands it to.
    int fd() const { return fd_; }

private:
    InstanceLock(State state, int fd, std::string error) : state_(state), fd_(fd), error_(std::move(error)) {}

    State state_ = State::Unavailable;
    int fd_ = -1;
    std::string error_;
};

}  // namespace app
