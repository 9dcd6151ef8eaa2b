/*
 * Checks how errno values become error kinds and how kinds become texts. A table ties errno values
 * to a kind and its name, and a loop over all kind numbers finds a kind without a name or
 * description. The last test checks that an error made from an errno carries both the kind and the
 * system's message.
 */
#include "error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace protocol {
namespace {

TEST(ErrorKind, ErrnoTable) {
    struct Case {
        int error_number;
        ErrorKind kind;
        std::string_view name;
    };
    // EACCES and EPERM share a kind, so a kind can't be turned back into one errno. EDOM has no
    // kind of its own and becomes Uncategorized.
    const Case cases[] = {
        {ENOENT, ErrorKind::NotFound, "NotFound"},
        {EACCES, ErrorKind::PermissionDenied, "PermissionDenied"},
        {EPERM, ErrorKind::PermissionDenied, "PermissionDenied"},
        {ECONNREFUSED, ErrorKind::ConnectionRefused, "ConnectionRefused"},
        {ECONNRESET, ErrorKind::ConnectionReset, "ConnectionReset"},
        {ECONNABORTED, ErrorKind::ConnectionAborted, "ConnectionAborted"},
        {ENOTCONN, ErrorKind::NotConnected, "NotConnected"},
        {EPIPE, ErrorKind::BrokenPipe, "BrokenPipe"},
        {EAGAIN, ErrorKind::WouldBlock, "WouldBlock"},
        {ETIMEDOUT, ErrorKind::TimedOut, "TimedOut"},
        {EINTR, ErrorKind::Interrupted, "Interrupted"},
        {ENOSPC, ErrorKind::StorageFull, "StorageFull"},
        {EXDEV, ErrorKind::CrossesDevices, "CrossesDevices"},
        {EMFILE, ErrorKind::TooManyOpenFiles, "TooManyOpenFiles"},
        {EIO, ErrorKind::InputOutputError, "InputOutputError"},
        {EDOM, ErrorKind::Uncategorized, "Uncategorized"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kind_from_errno(c.error_number), c.kind) << c.error_number;
        EXPECT_EQ(kind_name(c.kind), c.name);
    }
}

TEST(ErrorKind, EveryKindHasANameAndDescription) {
    // Relies on the kinds being numbered from 0 without gaps, since each number is cast to a kind.
    for (int i = 0; i < error_kind_count; ++i) {
        EXPECT_FALSE(kind_name(static_cast<ErrorKind>(i)).empty());
        EXPECT_FALSE(kind_description(static_cast<ErrorKind>(i)).empty());
    }
    EXPECT_EQ(kind_name(ErrorKind::Uncategorized), "Uncategorized");
    EXPECT_EQ(kind_description(ErrorKind::UnexpectedEof), "unexpected end of file");
}

TEST(IoError, OsErrorCarriesSystemMessageAndCode) {
    IoError e = IoError::os(ECONNREFUSED);
    EXPECT_EQ(e.kind, ErrorKind::ConnectionRefused);
    // The wording and the number 111 are those of Linux.
    EXPECT_EQ(e.text, "Connection refused (os error 111)");
}

}  // namespace
}  // namespace protocol
