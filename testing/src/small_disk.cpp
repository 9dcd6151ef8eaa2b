/*
 * Gives a test body a tmpfs to work on: run() does setup, body and teardown on one thread, since a
 * mount namespace belongs to the thread that unshared it. The first setup step that fails ends
 * that thread, and its text becomes run()'s result. fill(), make_room() and set_read_only() act on
 * the mounted folder, so they belong inside the body.
 */
#include "small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "error.h"

namespace testing_support {

namespace {

constexpr const char* filler_name = ".filler";

}  // namespace

std::string SmallDisk::run(std::uint64_t bytes, const std::function<void(SmallDisk&)>& body) {
    std::string error;
    std::thread thread([&] {
        // The new namespace is this thread's (and its children's) alone; the rest of the test
        // program keeps the machine's mounts.
        if (::unshare(CLONE_NEWNS) != 0) {
            error = fmt::format("no mount namespace can be made: {}", protocol::IoError::last_os().text);
            return;
        }
        // Nothing mounted here reaches the machine's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error = fmt::format("the mounts can't be made private: {}", protocol::IoError::last_os().text);
            return;
        }
        // mkdtemp overwrites the X's in place, so the string must be writable; afterwards it holds
        // the real folder name.
        std::string pattern = ::testing::TempDir() + "small-disk-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            error = fmt::format("no folder for the small disk: {}", protocol::IoError::last_os().text);
            return;
        }
        const std::string options = fmt::format("size={},mode=0700", bytes);
        if (::mount("tmpfs", pattern.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            error = fmt::format("no tmpfs can be mounted: {}", protocol::IoError::last_os().text);
            ::rmdir(pattern.c_str());
            return;
        }
        SmallDisk disk{std::filesystem::path(pattern)};
        // After the body, the detaching unmount works even if a file there is still open. It comes
        // before rmdir, which can't remove a mount point.
        body(disk);
        ::umount2(pattern.c_str(), MNT_DETACH);
        ::rmdir(pattern.c_str());
    });
    // The thread holds references to this call's locals, and joining it makes its last write to
    // `error` visible here.
    thread.join();
    return error;
}

void SmallDisk::fill() {
    const std::filesystem::path filler = path_ / filler_name;
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << protocol::IoError::last_os().text;
    // Large pieces first, then smaller ones, down to the last byte of the last page.
    const std::vector<char> block(65536, 'f');
    // The sizes run 65536, 4096, 256, 16, 1; a failed or short write moves on to the next.
    for (std::size_t piece = block.size(); piece > 0; piece /= 16) {
        while (::write(fd, block.data(), piece) == static_cast<ssize_t>(piece)) {
        }
    }
    ::close(fd);
}

void SmallDisk::make_room() {
    std::error_code ignored;
    std::filesystem::remove(path_ / filler_name, ignored);
}

void SmallDisk::set_read_only(bool read_only) {
    // A remount replaces the old flags, so nosuid and nodev are given again. With no options
    // passed, tmpfs keeps its size.
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
    ASSERT_EQ(::mount("tmpfs", path_.c_str(), "tmpfs", flags, nullptr), 0) << protocol::IoError::last_os().text;
}

}  // namespace testing_support
