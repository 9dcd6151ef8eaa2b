/*
 * Moves whole files between memory and disk with POSIX calls and gives failures back as error
 * values. A write fills a temporary file beside the target and renames it into place;
 * remove_stale_temporaries later finds leftovers by the same name pattern. A read checks the kind
 * and size of the opened descriptor before it takes any bytes. A store that proved unusable goes
 * to set_aside_bad, which compares it with the copies kept so far and then removes it or moves it
 * to a free name.
 */
#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "applog.h"
#include "unicode.h"

namespace protocol {

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than it was offered: if it takes 4 of 10, the next turn
        // offers the remaining 6. When a signal interrupts it before anything was written, the
        // same bytes are offered again.
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail_last_os();
        }
        // Without this a write that takes nothing would keep the loop going for ever.
        if (written == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// A file name in the target's folder that nobody else uses: ".<name>.<16 hex digits>.tmp".
std::filesystem::path temporary_name(const std::filesystem::path& path) {
    // Each thread has its own generator, so no lock is needed here.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    auto name = fmt::format(".{}.{:016x}.tmp", path.filename().string(), generator());
    // The file must be in the target's own folder because a rename can't cross file systems.
    return path.parent_path() / name;
}

// Whether `name` is a temporary name that temporary_name makes for `target_name`.
bool is_temporary_of(std::string_view name, std::string_view target_name) {
    const std::string prefix = fmt::format(".{}.", target_name);
    constexpr std::string_view suffix = ".tmp";
    // For "a.json" the prefix ".a.json." has 8 characters, so the name must have 8 + 16 + 4 = 28.
    // The exact length keeps out the temporaries of a target called "a.json.x", which start with
    // the same prefix, and makes sure the 16 digits below exist.
    if (name.size() != prefix.size() + 16 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    for (char c : name.substr(prefix.size(), 16)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Whether two regular files of the same size hold the same bytes; false when either can't be read.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    // The path may have changed since the caller looked at it: O_NOFOLLOW refuses a link put
    // there, and O_NONBLOCK keeps a pipe from holding up the open.
    const int first = ::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (first < 0) return false;
    const int second = ::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (second < 0) {
        ::close(first);
        return false;
    }
    bool same = true;
    char left[65536];
    char right[sizeof left];
    while (same) {
        const ssize_t got = ::read(first, left, sizeof left);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Both must end here; an error counts as a difference.
            same = got == 0 && ::read(second, right, 1) == 0;
            break;
        }
        // The second file may give fewer bytes per read than the first, so `right` is filled up to
        // the same amount before the two are compared.
        ssize_t have = 0;
        while (have < got) {
            const ssize_t more = ::read(second, right + have, static_cast<std::size_t>(got - have));
            if (more < 0 && errno == EINTR) continue;
            if (more <= 0) break;
            have += more;
        }
        // Fewer bytes here mean that the second file ended early or failed, and both count as
        // different.
        same = have == got && std::memcmp(left, right, static_cast<std::size_t>(got)) == 0;
    }
    ::close(first);
    ::close(second);
    return same;
}

// Whether the damaged file at `path` is the same as the copy kept at `aside` (described by
// `kept`): two regular files with the same bytes, or two links to the same place. Pipes, devices
// and folders are never taken for one another.
bool same_as_kept(const std::filesystem::path& path, const std::filesystem::path& aside, const struct stat& kept) {
    struct stat damaged {};
    // lstat describes a link itself rather than what it points to, so a link never matches a
    // regular file.
    if (::lstat(path.c_str(), &damaged) != 0 || (damaged.st_mode & S_IFMT) != (kept.st_mode & S_IFMT)) return false;
    if (S_ISREG(damaged.st_mode)) return damaged.st_size == kept.st_size && same_bytes(path, aside);
    if (S_ISLNK(damaged.st_mode)) {
        std::error_code one, two;
        // The targets are compared as written in the links, without following them, so links that
        // lead nowhere can match too.
        const std::filesystem::path target = std::filesystem::read_symlink(path, one);
        return !one && target == std::filesystem::read_symlink(aside, two) && !two;
    }
    return false;
}

// Renames without ever replacing what is at `to` (AlreadyExists then). Where the file system can't
// promise that, the name was just found free, so a plain rename stands in.
Result<void> rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EINVAL is the answer of a file system without this flag, ENOSYS that of a kernel without the
    // call. Other errors, above all EEXIST, must reach the caller, since set_aside_bad goes on
    // from a taken name.
    if (errno != EINVAL && errno != ENOSYS) return fail_last_os();
    if (::rename(from.c_str(), to.c_str()) != 0) return fail_last_os();
    return {};
}

void sync_folder(const std::filesystem::path& folder) {
    // A bare file name has an empty parent path, which open would refuse; it stands for the
    // current folder.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // the rename is durable once the folder is; a failure here changes nothing
    ::close(fd);
}

}  // namespace

std::vector<Loosened> make_private(const std::filesystem::path& folder) {
    std::vector<Loosened> changed;
    auto tighten = [&](const std::filesystem::path& path, bool want_folder) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return;
        const bool is_folder = S_ISDIR(info.st_mode);
        if (is_folder != want_folder || (!is_folder && !S_ISREG(info.st_mode))) return;
        // Another user's file in the folder is theirs to decide about.
        if (info.st_uid != ::geteuid()) return;
        // 07777 takes in the permission bits and the setuid, setgid and sticky bits. Only the last
        // six bits are cleared, so 01777 becomes 01700.
        const mode_t was = info.st_mode & 07777;
        if ((was & 077) == 0) return;
        const mode_t now = was & ~static_cast<mode_t>(077);
        if (::chmod(path.c_str(), now) == 0) changed.push_back({path, was, now});
    };
    // The folder comes first: once it is closed to others, they can't reach the files inside by
    // path while those are still being changed.
    tighten(folder, true);
    std::error_code code;
    std::filesystem::directory_iterator entries(folder, code);
    if (code) return changed;
    std::vector<std::filesystem::path> files;
    for (const std::filesystem::directory_entry& entry : entries) files.push_back(entry.path());
    // A folder is listed in no particular order; sorting gives the result, and the text describe
    // makes of it, a steady one.
    std::sort(files.begin(), files.end());
    for (const std::filesystem::path& file : files) tighten(file, false);
    return changed;
}

std::string describe(const std::vector<Loosened>& loosened) {
    std::string text;
    for (const Loosened& item : loosened) {
        if (!text.empty()) text += ", ";
        text += fmt::format("{} ({:04o}, now {:04o})", item.path.string(), item.was, item.now);
    }
    return text;
}

Result<void> create_folders(const std::filesystem::path& folder) {
    if (folder.empty()) return {};
    std::error_code code;
    if (std::filesystem::is_directory(folder, code)) return {};
    // From the top down, so that every folder this makes is made private.
    std::filesystem::path partial;
    // For "/a/b" `partial` is "/", then "/a", then "/a/b". A trailing slash gives an empty last
    // part, which is skipped.
    for (const std::filesystem::path& part : folder) {
        partial /= part;
        if (part.empty() || ::mkdir(partial.c_str(), 0700) == 0) continue;
        const int error = errno;
        // EEXIST is normal for the upper folders, and also when another process makes the same
        // folder at this moment. The check after it tells a folder from a file that has the name.
        if (error != EEXIST) return fail_os(error);
        if (!std::filesystem::is_directory(partial, code)) return fail_os(ENOTDIR);
    }
    return {};
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode, Flush flush) {
    const std::filesystem::path folder = path.parent_path();
    if (auto made = create_folders(folder); !made) return made;

    std::filesystem::path temporary;
    int fd = -1;
    // O_EXCL makes the open fail when the name is taken, so an existing file is never written
    // into. Only that failure leads to another random name, up to 16 times.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporary_name(path);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) return fail_last_os();
    }
    if (fd < 0) return fail_os(EEXIST);

    // `fd` is captured by reference: it is set to -1 once closed, so a later failure doesn't close
    // a number that may already belong to another file. The error is built before close and unlink
    // can change errno.
    auto cleanup = [&](IoError error) -> Result<void> {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    };
    if (auto written = write_all(fd, bytes); !written) return cleanup(written.error());
    // The content must reach the disk before the rename does; otherwise a power cut could leave
    // the new name on an empty or partial file.
    if (flush == Flush::ToDisk && ::fsync(fd) != 0) return cleanup(IoError::last_os());
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return cleanup(IoError::last_os());
    // The rename swaps the name in one step. The result has the temporary file's mode, not the old
    // file's, and a link at `path` is itself replaced, not the file it points to.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return cleanup(IoError::last_os());
    if (flush == Flush::ToDisk) sync_folder(folder);
    return {};
}

// 64 * 1024 * 1024 gives "larger than 64 MiB", while 1000 gives "larger than 1000 bytes".
IoError too_large_error(std::uint64_t limit) {
    constexpr std::uint64_t mib = 1024 * 1024;
    return {ErrorKind::InvalidData,
            limit % mib == 0 ? fmt::format("larger than {} MiB", limit / mib) : fmt::format("larger than {} bytes", limit)};
}

Result<int> open_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
    // Without O_NONBLOCK opening a pipe would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fail_last_os();
    auto fail_closed = [fd](IoError error) -> Result<int> {
        ::close(fd);
        return std::unexpected(std::move(error));
    };
    struct stat info {};
    // Asking the descriptor rather than the path means that the file checked is the very one that
    // will be read.
    if (::fstat(fd, &info) != 0) return fail_closed(IoError::last_os());
    // Opening a folder for reading succeeds, so it has to be turned down here.
    if (S_ISDIR(info.st_mode)) return fail_closed(IoError::os(EISDIR));
    if (!S_ISREG(info.st_mode)) return fail_closed(IoError{ErrorKind::InvalidData, "not a regular file"});
    if (static_cast<std::uint64_t>(info.st_size) > limit) return fail_closed(too_large_error(limit));
    return fd;
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t limit) {
    const Result<int> opened = open_regular_file(path, limit);
    if (!opened) return std::unexpected(opened.error());
    const int fd = *opened;
    auto fail_closed = [fd](IoError error) -> Result<std::string> {
        ::close(fd);
        return std::unexpected(std::move(error));
    };
    struct stat info {};
    // The size serves only to reserve room; the loop reads until the end of the file, whether it
    // has grown or shrunk.
    if (::fstat(fd, &info) != 0) return fail_closed(IoError::last_os());
    std::string content;
    // Room for the whole file at once, so a large one isn't copied again each time it grows.
    content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail_closed(IoError::last_os());
        }
        if (got == 0) break;
        // A file that grows while it is read is held to the same limit.
        if (content.size() + static_cast<std::uint64_t>(got) > limit) return fail_closed(too_large_error(limit));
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

void remove_stale_temporaries(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    const std::string target = path.filename().string();
    std::error_code code;
    std::filesystem::directory_iterator entries(folder, code);
    if (code) return;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const std::filesystem::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!is_temporary_of(name, target) || !entry.is_regular_file(code)) continue;
        const auto written = entry.last_write_time(code);
        // A file written 59 seconds ago stays and one of 60 seconds goes. A time in the future
        // gives a negative age, so that file stays as well.
        if (code || now - written < stale_temporary_age) continue;
        if (::unlink(entry.path().c_str()) == 0) applog::warn("removed {}, left by an interrupted save", entry.path().string());
    }
}

std::filesystem::path bad_path(const std::filesystem::path& path, std::uint64_t number) {
    std::filesystem::path result = path;
    // += on a path adds to the text without a separator, so "a.json" with number 3 becomes
    // "a.json.bad.3".
    result += number <= 1 ? std::string(".bad") : fmt::format(".bad.{}", number);
    return result;
}

Result<std::filesystem::path> set_aside_bad(const std::filesystem::path& path, std::string_view reason) {
    auto failed = [&](const std::filesystem::path& aside, IoError error) -> Result<std::filesystem::path> {
        applog::warn("couldn't read {}: {}; couldn't keep it as {}: {}", path.string(), reason, aside.string(),
                     error.text);
        return std::unexpected(std::move(error));
    };
    // The number goes up only past a copy that differs. If "a.json.bad" holds other bytes and
    // "a.json.bad.2" is free, the second turn moves the file there.
    for (std::uint64_t number = 1;;) {
        const std::filesystem::path aside = bad_path(path, number);
        struct stat kept {};
        if (::lstat(aside.c_str(), &kept) == 0) {
            if (same_as_kept(path, aside, kept)) {
                // Only the damaged file at `path` is removed; the equal copy at `aside` stays as
                // it is.
                if (::unlink(path.c_str()) != 0) return failed(aside, IoError::last_os());
                applog::warn("couldn't read {}: {}; already kept as {}", path.string(), reason, aside.string());
                return aside;
            }
            ++number;
            continue;
        }
        // Only ENOENT means that the name is free; after any other error it isn't known what is
        // there, so nothing is moved.
        if (errno != ENOENT) return failed(aside, IoError::last_os());
        // When the name was taken since the lstat, the loop goes round with the same number, so
        // the newcomer is compared too and may turn out to be the same file.
        if (auto moved = rename_without_replacing(path, aside); !moved) {
            // Another copy took the name in the meantime: it is looked at like the others.
            if (moved.error().kind == ErrorKind::AlreadyExists) continue;
            return failed(aside, std::move(moved.error()));
        }
        applog::warn("couldn't read {}: {}; kept it as {}", path.string(), reason, aside.string());
        return aside;
    }
}

}  // namespace protocol
