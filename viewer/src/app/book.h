// The saved computers (connections.json): every computer the viewer has connected to, with its
// label, favourite mark, last use and remembered password key. Every change rewrites the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json_read.h"

namespace app {

// The current time as whole Unix seconds; 0 for a clock before 1970.
using Clock = std::function<std::uint64_t()>;
std::uint64_t system_now();

// At most this many computers that aren't favourites survive `Book::touch`.
inline constexpr std::size_t recent_kept = 20;

struct Entry {
    std::string id;                        // as the connect request used it
    std::string name;                      // the user's label; empty for none
    bool favorite = false;
    std::uint64_t last_used = 0;           // Unix seconds of the last successful connection
    std::optional<std::string> saved_key;  // the protected password key ("dpapi:" + hex)

    // The name when it holds a character that isn't Unicode white space (taken untrimmed),
    // else the ID in groups of three ("123 456 789").
    std::string label() const;

    // Display order: favourites first, alphabetically by their lower-cased labels (full Unicode
    // lower-casing, compared byte by byte); then the others, most recently used first. A strict
    // ordering for a stable sort.
    static bool is_before(const Entry& a, const Entry& b);

    bool operator==(const Entry&) const = default;
};

// The entries in display order, as a stable sort by Entry::is_before gives it, with each
// favourite's label lower-cased once instead of at every comparison.
std::vector<Entry> display_order(std::vector<Entry> entries);

struct Book {
    std::vector<Entry> entries;  // stored order; new entries are appended
    std::filesystem::path path;  // where `save` writes; empty means `default_path()`
    Clock clock = system_now;
    // Told how the save of each change below ended (the App keeps a failed one to make it good).
    std::function<void(const protocol::Result<void>&)> on_saved;

    // The data folder's connections.json.
    static std::filesystem::path default_path();

    // Reads the file. A missing file gives an empty book; a file that exists but can't be read
    // or parsed is kept beside it ("connections.json.bad", then "connections.json.bad.2" and so
    // on, with a WARN line) and the book starts empty.
    static Book load(std::filesystem::path path = default_path(), Clock clock = system_now);

    // Writes the whole book (mode 0600: it holds protected keys), atomically; a failure is logged
    // (WARN "couldn't save {path}: {error}"). The operations below keep their change in memory
    // whatever the outcome, and hand it to `on_saved`.
    protocol::Result<void> save() const;
    // The same without the log line (for the saves again of a book whose save failed).
    protocol::Result<void> write() const;

    // Marks a successful connection: get-or-create the entry, last use = now, keep every
    // favourite and the `recent_kept` most recently used others, save.
    void touch(std::string_view id);
    // Get-or-create, flip the favourite mark, save.
    void toggle_favorite(std::string_view id);
    // Get-or-create, drop the remembered key, save.
    void forget_password(std::string_view id);
    // Get-or-create, name = the label trimmed of Unicode white space; a non-empty name also
    // makes the entry a favourite; save.
    void rename(std::string_view id, std::string_view label);
    // Get-or-create, remember the protected key (last use unchanged), save.
    void set_saved_key(std::string_view id, std::string protected_key);
    // Removes every entry with the ID and saves (also when none had it).
    void remove(std::string_view id);

    // The first entry with the ID (compared byte for byte), or null.
    const Entry* find(std::string_view id) const;

    // The file's text: pretty JSON with a two-space indent, no line feed at the end.
    protocol::Result<std::string> to_json() const;
    // Reads the file's text strictly (unknown keys skipped; "id" required; "saved_key" may be
    // null). The result has the default path and clock.
    static json_read::Result<Book> read_json(std::string_view text);

private:
    Entry& get_or_create(std::string_view id);
    // Saves after a change and tells `on_saved`.
    void changed() const;
};

}  // namespace app
