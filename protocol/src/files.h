// Files the host sends to the viewer, written straight to their final place under safe, unique
// names; and the size text, free-name search and default folder that other parts share.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace files {

// One file being received: its path, the open descriptor, the announced size and what has been
// written so far (never more than the size).
struct IncomingFile {
    std::filesystem::path path;
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
};

// The files being received on one connection, by transfer id. Owned by the receive loop alone.
// Dropping the table removes every file still open, as abort_all does.
class IncomingFiles {
public:
    // `folder` is where files go; absent means received_folder() at each start. The folder a host
    // names is never used.
    explicit IncomingFiles(std::optional<std::filesystem::path> folder = std::nullopt);
    IncomingFiles(const IncomingFiles&) = delete;
    IncomingFiles& operator=(const IncomingFiles&) = delete;
    ~IncomingFiles();

    // Creates the file for transfer `id` under the safe form of `name` at the first free path and
    // gives that path, or "can't create {}: {}". A name over 255 bytes is cut in its stem (at a
    // character boundary) so the file can be created. A transfer with this id that is still open
    // is aborted first (its incomplete file removed).
    std::expected<std::filesystem::path, std::string> start(std::uint32_t id, std::string_view name,
                                                            std::uint64_t size);
    // Appends the data: (bytes received so far, announced size), or "unknown transfer",
    // "received more data than announced" (nothing written) or "write failed: {}".
    std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> chunk(std::uint32_t id,
                                                                               std::span<const std::uint8_t> data);
    // Closes the file: its path when every announced byte arrived; otherwise the file is deleted
    // and the text is "transfer incomplete ({} of {} bytes)"; "unknown transfer" without an entry.
    std::expected<std::filesystem::path, std::string> finish(std::uint32_t id);
    // Closes and deletes the file of `id`, if there is one.
    void abort(std::uint32_t id);
    // Aborts every open transfer.
    void abort_all();

    bool contains(std::uint32_t id) const { return entries_.contains(id); }
    std::size_t size() const { return entries_.size(); }

private:
    std::optional<std::filesystem::path> folder_;
    std::map<std::uint32_t, IncomingFile> entries_;
};

// The default folder for received files: the Downloads folder, else the home folder, else ".",
// joined with "Varnholt Received". Creates nothing.
std::filesystem::path received_folder();

// The last part of `name` after any slash or backslash, forbidden characters replaced, white
// space and dots trimmed from both ends (until nothing changes); "file" when nothing is left.
std::string safe_file_name(std::string_view name);

// Control characters (U+0000..U+001F, U+007F..U+009F), the bidirectional formatting characters
// (U+202A..U+202E, U+2066..U+2069), the characters < > : " / \ | ? * and bytes that aren't valid
// UTF-8 become "_", one for each character.
std::string replace_forbidden_chars(std::string_view text);

// `folder` joined with `name` when nothing is there (a dangling link counts as something), else
// the first free "<stem> (<n>)<extension>" for n = 1, 2, ...
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name);

// "{} B" below 1024, else "{:.1} {}" in KB, MB, GB or TB.
std::string format_size(std::uint64_t bytes);

}  // namespace files
