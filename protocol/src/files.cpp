#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "applog.h"
#include "error.h"
#include "known_folders.h"
#include "unicode.h"

namespace files {

namespace {

std::string os_text(int error_number) {
    return protocol::IoError::os(error_number).text;
}

bool is_forbidden(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    // The bidirectional embeddings, overrides and isolates reorder what follows them, so a name
    // could show another extension than the one it has ("\u202Egnp.exe" looks like "exe.png").
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;
    switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
        return true;
    default:
        return false;
    }
}

std::string_view trim_dots(std::string_view text) {
    while (text.starts_with('.')) text.remove_prefix(1);
    while (text.ends_with('.')) text.remove_suffix(1);
    return text;
}

// Nothing at the path itself: a link counts as something even when it points nowhere. A lookup
// that fails for another reason counts as nothing (creating the file then reports the error).
bool nothing_at(const std::filesystem::path& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) != 0;
}

// The name split at its last dot, when that dot isn't the first character.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// The longest file name the usual Linux file systems hold, in bytes.
constexpr std::size_t max_name_bytes = 255;

// At most the first `limit` bytes of a UTF-8 text, never cutting a character in two.
std::string_view cut_to(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The name itself for n = 0, else "<stem> (<n>)<extension>". With `shorten`, a name longer than
// the file system takes (a long name from a system that counts characters, not bytes) is cut in
// its stem, so the number and the extension stay.
std::filesystem::path candidate(const std::filesystem::path& folder, std::string_view name, std::uint64_t n,
                                bool shorten) {
    auto [stem, extension] = split_extension(name);
    const std::string number = n == 0 ? std::string() : fmt::format(" ({})", n);
    if (!shorten || stem.size() + number.size() + extension.size() <= max_name_bytes) {
        if (n == 0) return folder / name;
        return folder / fmt::format("{}{}{}", stem, number, extension);
    }
    if (number.size() + extension.size() >= max_name_bytes) {
        // An "extension" that long is no extension: the whole name is shortened.
        stem = name;
        extension = {};
    }
    stem = cut_to(stem, max_name_bytes - number.size() - extension.size());
    return folder / fmt::format("{}{}{}", stem, number, extension);
}

// The first free candidate numbered `from` or higher, and its number.
std::pair<std::filesystem::path, std::uint64_t> first_free(const std::filesystem::path& folder,
                                                           std::string_view name, std::uint64_t from,
                                                           bool shorten) {
    for (std::uint64_t n = from;; ++n) {
        auto path = candidate(folder, name, n, shorten);
        if (nothing_at(path)) return {std::move(path), n};
    }
}

bool write_all(int fd, std::span<const std::uint8_t> data, int& error_number) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            error_number = errno;
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

IncomingFiles::IncomingFiles(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

IncomingFiles::~IncomingFiles() { abort_all(); }

std::expected<std::filesystem::path, std::string> IncomingFiles::start(std::uint32_t id, std::string_view name,
                                                                       std::uint64_t size) {
    // A second start for an id still open replaces it: the first, incomplete file goes.
    abort(id);

    const std::filesystem::path folder = folder_ ? *folder_ : received_folder();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(fmt::format("can't create {}: {}", folder.string(), os_text(error.value())));

    const std::string file_name = safe_file_name(name);
    // A name from the host that this file system can't hold is shortened rather than refused.
    auto [path, n] = first_free(folder, file_name, 0, true);
    int fd = -1;
    for (;;) {
        // Never overwrite or follow what is there: a name taken in the meantime, or a link, moves
        // on to the next free number.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) break;
        const int open_error = errno;
        if (open_error == EINTR) continue;
        if (open_error != EEXIST && open_error != ELOOP)
            return std::unexpected(fmt::format("can't create {}: {}", path.string(), os_text(open_error)));
        std::tie(path, n) = first_free(folder, file_name, n + 1, true);
    }

    applog::info("file transfer #{}: receiving {} ({}) -> {}", id, applog::escaped(name), format_size(size),
                 path.string());
    entries_[id] = IncomingFile{path, fd, size, 0};
    return path;
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> IncomingFiles::chunk(
    std::uint32_t id, std::span<const std::uint8_t> data) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::unexpected(std::string("unknown transfer"));
    IncomingFile& file = it->second;
    if (data.size() > file.size - file.received)
        return std::unexpected(std::string("received more data than announced"));
    int error_number = 0;
    if (!write_all(file.fd, data, error_number))
        return std::unexpected(fmt::format("write failed: {}", os_text(error_number)));
    file.received += data.size();
    return std::pair{file.received, file.size};
}

std::expected<std::filesystem::path, std::string> IncomingFiles::finish(std::uint32_t id) {
    auto node = entries_.extract(id);
    if (node.empty()) return std::unexpected(std::string("unknown transfer"));
    IncomingFile file = std::move(node.mapped());
    ::close(file.fd);
    if (file.received == file.size) {
        applog::info("file transfer #{}: received OK -> {}", id, file.path.string());
        return file.path;
    }
    ::unlink(file.path.c_str());
    applog::warn("file transfer #{}: incomplete ({} of {} bytes), deleted", id, file.received, file.size);
    return std::unexpected(fmt::format("transfer incomplete ({} of {} bytes)", file.received, file.size));
}

void IncomingFiles::abort(std::uint32_t id) {
    auto node = entries_.extract(id);
    if (node.empty()) return;
    const IncomingFile& file = node.mapped();
    applog::warn("file transfer #{}: failed, removing partial file {}", id, file.path.string());
    ::close(file.fd);
    ::unlink(file.path.c_str());
}

void IncomingFiles::abort_all() {
    std::vector<std::uint32_t> ids;
    ids.reserve(entries_.size());
    for (const auto& entry : entries_) ids.push_back(entry.first);
    for (std::uint32_t id : ids) abort(id);
}

std::filesystem::path received_folder() {
    std::filesystem::path base;
    if (auto downloads = platform::downloads_folder()) base = *downloads;
    else if (auto home = platform::home_folder()) base = *home;
    else base = ".";
    return base / "Varnholt Received";
}

std::string replace_forbidden_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        auto c = unicode::decode_at(text, pos);
        if (!c || is_forbidden(*c)) out += '_';
        else out.append(text.substr(start, pos - start));
    }
    return out;
}

std::string safe_file_name(std::string_view name) {
    const std::size_t cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    const std::string replaced = replace_forbidden_chars(name);
    std::string_view rest = replaced;
    for (;;) {
        std::string_view trimmed = trim_dots(unicode::trim(rest));
        if (trimmed.size() == rest.size()) break;
        rest = trimmed;
    }
    if (rest.empty()) return "file";
    return std::string(rest);
}

std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name) {
    return first_free(folder, name, 0, false).first;
}

std::string format_size(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
    double x = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (x >= 1024.0 && unit + 1 < std::size(units)) {
        x /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", x, units[unit]);
}

}  // namespace files
