#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "applog.h"
#include "unicode.h"

namespace protocol {

namespace {

IoError from_error_code(const std::error_code& code) {
    if (code.category() == std::system_category() || code.category() == std::generic_category())
        return IoError::os(code.value());
    return IoError{ErrorKind::Other, code.message()};
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail_last_os();
        }
        if (written == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// A file name in the target's folder that nobody else uses: ".<name>.<random>.tmp".
std::filesystem::path temporary_name(const std::filesystem::path& path) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    auto name = fmt::format(".{}.{:016x}.tmp", path.filename().string(), generator());
    return path.parent_path() / name;
}

void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // the rename is durable once the folder is; a failure here changes nothing
    ::close(fd);
}

}  // namespace

Result<void> create_folders(const std::filesystem::path& folder) {
    if (folder.empty()) return {};
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code) return std::unexpected(from_error_code(code));
    return {};
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const std::filesystem::path folder = path.parent_path();
    if (auto made = create_folders(folder); !made) return made;

    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporary_name(path);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) return fail_last_os();
    }
    if (fd < 0) return fail_os(EEXIST);

    auto cleanup = [&](IoError error) -> Result<void> {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    };
    if (auto written = write_all(fd, bytes); !written) return cleanup(written.error());
    if (::fsync(fd) != 0) return cleanup(IoError::last_os());
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return cleanup(IoError::last_os());
    if (::rename(temporary.c_str(), path.c_str()) != 0) return cleanup(IoError::last_os());
    sync_folder(folder);
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_last_os();
    std::string content;
    // Room for the whole file at once, so a large one isn't copied again each time it grows.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        content.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            IoError error = IoError::last_os();
            ::close(fd);
            return std::unexpected(std::move(error));
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto content = read_file(path);
    if (!content) return content;
    if (!is_valid_utf8(*content)) return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
    return content;
}

bool is_valid_utf8(std::string_view bytes) { return unicode::is_valid(bytes); }

std::filesystem::path bad_path(const std::filesystem::path& path) {
    std::filesystem::path result = path;
    result += ".bad";
    return result;
}

Result<std::filesystem::path> set_aside_bad(const std::filesystem::path& path, std::string_view reason) {
    std::filesystem::path aside = bad_path(path);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        IoError error = IoError::last_os();
        applog::warn("couldn't read {}: {}; couldn't keep it as {}: {}", path.string(), reason, aside.string(),
                     error.text);
        return std::unexpected(std::move(error));
    }
    applog::warn("couldn't read {}: {}; kept it as {}", path.string(), reason, aside.string());
    return aside;
}

}  // namespace protocol
