// A small file system of a test's own, to meet a full disk and a read-only folder as a user does:
// a tmpfs of a few pages mounted in a new mount namespace of one thread, so that only that thread,
// the threads it starts and the processes they start see it, and the mount goes with them. Needs
// the right to make mount namespaces and to mount (root, as here and in CI).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace testing_support {

class SmallDisk {
public:
    // Room enough for a data folder's stores and a few recording records.
    static constexpr std::uint64_t default_bytes = 256 * 1024;
    // The system's texts of a write on a full disk and of a change on a read-only one.
    static constexpr std::string_view full_text = "No space left on device (os error 28)";
    static constexpr std::string_view read_only_text = "Read-only file system (os error 30)";
    // Why a test is skipped when run() couldn't make its disk.
    static std::string skip_text(const std::string& error) {
        return "this machine can't mount a small disk of a test's own: " + error;
    }

    // Runs `body` on a new thread in a new mount namespace, with a tmpfs of `bytes` mounted on a
    // new, empty folder; returns when body has returned, with the mount gone. The error text when
    // no namespace or tmpfs could be had (empty on success): the test's reason to be skipped.
    static std::string run(std::uint64_t bytes, const std::function<void(SmallDisk&)>& body);

    // The mounted folder.
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

    // Takes every free byte with a filler file: from now on each write that needs room fails with
    // "No space left on device (os error 28)".
    void fill();
    // Removes the filler: the space is back.
    void make_room();
    // Mounts the file system read-only ("Read-only file system (os error 30)" for every change,
    // also for root), or writable again.
    void set_read_only(bool read_only);

private:
    explicit SmallDisk(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace testing_support
