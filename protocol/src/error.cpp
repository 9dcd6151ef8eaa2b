/*
 * Sorts operating system error numbers into portable error kinds and pairs each kind with a fixed
 * name and description. An IoError made from an errno value gets its kind from the switch and its
 * text from the system's own message, not from the table. The table is looked up by the numeric
 * value of the kind, so its rows must stay in the order of the enumeration.
 */
#include "error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace protocol {

namespace {

// Both views point at string literals, so what the lookups return stays valid for the whole run.
struct KindInfo {
    std::string_view name;
    std::string_view description;
};

// Row 0 belongs to the kind with value 0, and so on. A row too many doesn't compile, but a missing
// one does: the rows after the gap shift and the last is left with empty texts. A new kind
// therefore needs its row at the same position.
constexpr KindInfo kinds[error_kind_count] = {
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network unreachable"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"NetworkDown", "network down"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"NotADirectory", "not a directory"},
    {"IsADirectory", "is a directory"},
    {"DirectoryNotEmpty", "directory not empty"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
    {"StaleNetworkFileHandle", "stale network file handle"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"StorageFull", "no storage space"},
    {"NotSeekable", "seek on unseekable file"},
    {"QuotaExceeded", "quota exceeded"},
    {"FileTooLarge", "file too large"},
    {"ResourceBusy", "resource busy"},
    {"ExecutableFileBusy", "executable file busy"},
    {"Deadlock", "deadlock"},
    {"CrossesDevices", "cross-device link or rename"},
    {"TooManyLinks", "too many links"},
    {"InvalidFilename", "invalid filename"},
    {"ArgumentListTooLong", "argument list too long"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"InProgress", "in progress"},
    {"TooManyOpenFiles", "too many open files"},
    {"InputOutputError", "input/output error"},
    {"Other", "other error"},
    {"Uncategorized", "uncategorized error"},
};

}  // namespace

// The value indexes the table unchecked, so it must be a declared kind, not a number cast from
// elsewhere.
std::string_view kind_name(ErrorKind kind) {
    return kinds[static_cast<int>(kind)].name;
}

std::string_view kind_description(ErrorKind kind) {
    return kinds[static_cast<int>(kind)].description;
}

// Every number gets an answer, 0 included. InvalidData, WriteZero, UnexpectedEof and Other are
// never returned: no errno value maps to them here.
ErrorKind kind_from_errno(int e) {
    switch (e) {
    case E2BIG: return ErrorKind::ArgumentListTooLong;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case EBUSY: return ErrorKind::ResourceBusy;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case EDEADLK: return ErrorKind::Deadlock;
    case EDQUOT: return ErrorKind::QuotaExceeded;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EFBIG: return ErrorKind::FileTooLarge;
    case EHOSTUNREACH: return ErrorKind::HostUnreachable;
    case EINTR: return ErrorKind::Interrupted;
    case EINVAL: return ErrorKind::InvalidInput;
    case EISDIR: return ErrorKind::IsADirectory;
    case ELOOP: return ErrorKind::FilesystemLoop;
    // Config::load takes this kind as a file that isn't there yet, and every other kind as damage.
    case ENOENT: return ErrorKind::NotFound;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case ENOSPC: return ErrorKind::StorageFull;
    case ENOSYS: return ErrorKind::Unsupported;
    case EMLINK: return ErrorKind::TooManyLinks;
    case ENAMETOOLONG: return ErrorKind::InvalidFilename;
    case ENETDOWN: return ErrorKind::NetworkDown;
    case ENETUNREACH: return ErrorKind::NetworkUnreachable;
    case ENOTCONN: return ErrorKind::NotConnected;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case ESPIPE: return ErrorKind::NotSeekable;
    case ESTALE: return ErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case ETXTBSY: return ErrorKind::ExecutableFileBusy;
    case EXDEV: return ErrorKind::CrossesDevices;
    case EINPROGRESS: return ErrorKind::InProgress;
    // The limit of the process and that of the whole system share a kind; the number in the error
    // text still tells them apart.
    case EMFILE:
    case ENFILE: return ErrorKind::TooManyOpenFiles;
    case EIO: return ErrorKind::InputOutputError;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    // On Linux EWOULDBLOCK is the same number, so a case of its own would be a duplicate and not
    // compile.
    case EAGAIN: return ErrorKind::WouldBlock;
    // The kind is lost for such a number, but IoError::os still keeps its message and value in the
    // text.
    default: return ErrorKind::Uncategorized;
    }
}

// For ENOENT, which is 2, this gives NotFound with the text "No such file or directory (os error
// 2)" when messages are in English.
IoError IoError::os(int error_number) {
    char buffer[256];
    // The GNU strerror_r returns a pointer to the message, which may or may not be the buffer.
    const char* message = strerror_r(error_number, buffer, sizeof buffer);
    // Formatting copies the message into a string of its own, which is needed because it may lie
    // in the local buffer.
    return IoError{kind_from_errno(error_number), fmt::format("{} (os error {})", message, error_number)};
}

// Call it straight after the failed call: another library call in between may overwrite errno. The
// value is per thread, so other threads don't disturb it.
IoError IoError::last_os() {
    return os(errno);
}

}  // namespace protocol
