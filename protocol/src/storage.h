// Reading and writing the program's files: whole-file reads, crash-safe whole-file writes and
// setting a damaged store aside. Every settings file and store of the program goes through these.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace protocol {

// The largest store the program reads; a bigger file counts as damaged.
inline constexpr std::uint64_t max_store_bytes = 64ull * 1024 * 1024;

// A temporary file of an interrupted write this old or older is removed by remove_stale_temporaries.
inline constexpr std::chrono::seconds stale_temporary_age{60};

// Creates the folder with every missing ancestor, each new one readable by its owner only (0700);
// an existing folder is fine and keeps its mode.
Result<void> create_folders(const std::filesystem::path& folder);

// A folder or file whose mode let other users in, with the mode it had and the one it has now.
struct Loosened {
    std::filesystem::path path;
    mode_t was = 0;
    mode_t now = 0;
};

// Makes the folder and each regular file directly in it the owner's alone (the group's and
// others' bits taken off: a folder 0755 becomes 0700, a file 0644 becomes 0600), where they are
// the user's own; links are not followed. Gives what was changed; a missing folder changes
// nothing.
std::vector<Loosened> make_private(const std::filesystem::path& folder);

// "{path} ({was}, now {now})" of each, joined by ", ", modes in four octal digits.
std::string describe(const std::vector<Loosened>& loosened);

// Whether write_file_atomic waits until the new file is on the disk: every store and setting
// does; a cache, which is checked when it is read and made again when it is damaged, leaves that
// to the system rather than wait for the disk.
enum class Flush { ToDisk, Later };

// Writes `bytes` as the whole file at `path`, never leaving it half-written: creates the missing
// parent folders, writes a temporary file in the same folder (created with `mode`, less the
// umask), flushes it to disk and renames it over the old file. A reader sees either the old or
// the new content. On failure the old file is untouched and the temporary file is removed.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600,
                               Flush flush = Flush::ToDisk);

// Opens a regular file of at most `limit` bytes for reading, never waiting (a pipe without a
// writer doesn't hold it up); the caller closes the descriptor. A folder fails with IsADirectory,
// anything else that isn't a regular file (a pipe, a device) with InvalidData "not a regular
// file", a bigger file with InvalidData "larger than {limit} MiB" (in bytes when it isn't a whole
// number of MiB).
Result<int> open_regular_file(const std::filesystem::path& path, std::uint64_t limit = max_store_bytes);

// The error of a file over `limit` bytes: InvalidData "larger than {limit} MiB".
IoError too_large_error(std::uint64_t limit);

// Reads the whole of a regular file of at most `limit` bytes (opened as open_regular_file says); a
// file that grows past the limit while it is read fails as a bigger one does.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t limit = max_store_bytes);

// Reads the whole file as UTF-8 text; a file that is not valid UTF-8 fails with InvalidData
// "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Removes the temporary files that writes of `path` (write_file_atomic) left when they were
// interrupted, once they are stale_temporary_age old, each with the WARN line "removed {file}, left
// by an interrupted save". A write in progress elsewhere is younger and stays.
void remove_stale_temporaries(const std::filesystem::path& path);

// Where a damaged store is kept: "<path>.bad" for the first copy, then "<path>.bad.2",
// "<path>.bad.3" and so on.
std::filesystem::path bad_path(const std::filesystem::path& path, std::uint64_t number = 1);

// Keeps a store that exists but can't be read or parsed out of the program's way, beside it under
// the first name of bad_path that is free: renamed there (never over another copy) with the WARN
// line "couldn't read {path}: {reason}; kept it as {bad path}". A file that is the same as a copy
// kept before (the same bytes, or a link to the same place) isn't kept twice: it is removed with
// "couldn't read {path}: {reason}; already kept as {bad path}". No copy is ever removed or
// changed. Gives the copy's path, or the error (then logged as "couldn't read {path}: {reason};
// couldn't keep it as {bad path}: {error}").
Result<std::filesystem::path> set_aside_bad(const std::filesystem::path& path, std::string_view reason);

}  // namespace protocol
