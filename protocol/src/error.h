// The error value every fallible operation returns: an I/O error kind and a text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace protocol {

// The I/O error kinds, in the order and with the names that log lines use.
enum class ErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    QuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InProgress,
    TooManyOpenFiles,
    InputOutputError,
    Other,
    Uncategorized,
};

inline constexpr int error_kind_count = 44;

// The kind's name as log lines write it ("NotFound", "TimedOut", ...).
std::string_view kind_name(ErrorKind kind);

// The kind's own short description ("unexpected end of file", "timed out", ...), used where an
// error carries no text of its own.
std::string_view kind_description(ErrorKind kind);

// The kind an operating-system error number maps to.
ErrorKind kind_from_errno(int error_number);

struct IoError {
    ErrorKind kind = ErrorKind::Other;
    std::string text;

    // An operating-system error: its kind from the table, and the text
    // "<system message> (os error <n>)".
    static IoError os(int error_number);
    // The same for the calling thread's current errno.
    static IoError last_os();

    bool operator==(const IoError&) const = default;
};

template <class T>
using Result = std::expected<T, IoError>;

inline std::unexpected<IoError> fail(ErrorKind kind, std::string text) {
    return std::unexpected(IoError{kind, std::move(text)});
}

inline std::unexpected<IoError> fail_os(int error_number) {
    return std::unexpected(IoError::os(error_number));
}

inline std::unexpected<IoError> fail_last_os() {
    return std::unexpected(IoError::last_os());
}

}  // namespace protocol
