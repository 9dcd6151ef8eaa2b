// The lock of one program per data folder, in one process: a lock is its open file's, so a second
// open of the same file can't take it while the first holds it, as a second program couldn't.
#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "small_disk.h"
#include "temp_folder.h"

namespace {

using app::InstanceLock;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

TEST(InstanceLock, OneHolderAtATimeUntilItsDescriptorCloses) {
    TempFolder folder;
    const std::filesystem::path path = folder / "new" / "data" / "viewer.lock";
    {
        InstanceLock first = InstanceLock::take(path);
        ASSERT_EQ(first.state(), InstanceLock::State::Held) << first.error();
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(::fcntl(first.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // no child of the program inherits it

        InstanceLock second = InstanceLock::take(path);
        EXPECT_EQ(second.state(), InstanceLock::State::HeldByOther);
        EXPECT_EQ(second.fd(), -1);
        // Moved, it is still held.
        InstanceLock moved = std::move(first);
        EXPECT_EQ(InstanceLock::take(path).state(), InstanceLock::State::HeldByOther);
    }
    EXPECT_EQ(InstanceLock::take(path).state(), InstanceLock::State::Held);
}

TEST(InstanceLock, ADescriptorHandedDownOnTheSameFileIsTakenOver) {
    TempFolder folder;
    const std::filesystem::path path = folder / "viewer.lock";
    InstanceLock parent = InstanceLock::take(path);
    ASSERT_EQ(parent.state(), InstanceLock::State::Held);
    // The relaunched child inherits the parent's open file under some number.
    const int inherited = ::fcntl(parent.fd(), F_DUPFD, 0);
    ASSERT_GE(inherited, 0);
    {
        ScopedEnv named(std::string(app::lock_fd_variable), std::to_string(inherited));
        InstanceLock child = InstanceLock::take(path);
        EXPECT_EQ(child.state(), InstanceLock::State::Held);
        EXPECT_EQ(child.fd(), inherited);
        EXPECT_EQ(std::getenv(app::lock_fd_variable.data()), nullptr);  // the program's own children don't see it
        EXPECT_EQ(::fcntl(child.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    // A number that names another file, or nothing open, or no number: an ordinary start.
    TempFolder other;
    const int elsewhere = ::open((other / "x").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(elsewhere, 0);
    for (const std::string& value : {std::to_string(elsewhere), std::string("999"), std::string("3x"), std::string("")}) {
        ScopedEnv named(std::string(app::lock_fd_variable), value);
        EXPECT_EQ(InstanceLock::take(path).state(), InstanceLock::State::HeldByOther) << value;
        EXPECT_EQ(::fcntl(elsewhere, F_GETFD), FD_CLOEXEC) << value;  // left open, as it was
    }
    ::close(elsewhere);
}

TEST(InstanceLock, AReadOnlyFolderIsLockedAndAnUnusableOneIsSaid) {
    TempFolder folder;
    testing_support::write_bytes(folder / "file", "");
    const InstanceLock unusable = InstanceLock::take(folder / "file" / "viewer.lock");
    EXPECT_EQ(unusable.state(), InstanceLock::State::Unavailable);
    EXPECT_EQ(unusable.error(), "Not a directory (os error 20)");

    const std::string error = testing_support::SmallDisk::run(64 * 1024, [](testing_support::SmallDisk& disk) {
        ASSERT_EQ(InstanceLock::take(disk / "viewer.lock").state(), InstanceLock::State::Held);
        disk.set_read_only(true);
        InstanceLock first = InstanceLock::take(disk / "viewer.lock");
        EXPECT_EQ(first.state(), InstanceLock::State::Held) << first.error();
        EXPECT_EQ(InstanceLock::take(disk / "viewer.lock").state(), InstanceLock::State::HeldByOther);
        // Without the file, a read-only folder gives no lock; the program goes on without one.
        const InstanceLock none = InstanceLock::take(disk / "other.lock");
        EXPECT_EQ(none.state(), InstanceLock::State::Unavailable);
        EXPECT_EQ(none.error(), testing_support::SmallDisk::read_only_text);
    });
    if (!error.empty()) GTEST_SKIP() << testing_support::SmallDisk::skip_text(error);
}

}  // namespace
