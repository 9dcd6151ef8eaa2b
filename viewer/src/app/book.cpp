/*
 * Keeps the list of known computers in memory and mirrors it to a JSON file. Loading parses the
 * file into entries, and each change edits the entries first, then writes the whole list out again
 * and hands the outcome to `on_saved`. Lookups go by ID, and the changes that need an entry share
 * one find-or-add step. The display order is worked out on a copy, so the stored order stays as it
 * was.
 */
#include "app/book.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "applog.h"
#include "config.h"
#include "net.h"
#include "storage.h"
#include "unicode.h"
#include "viewer.h"

namespace app {

namespace {

// The lower-cased label for the favourites' order.
std::string lower_label(const Entry& entry) { return viewer::lower_case(entry.label()); }

bool has_visible_char(std::string_view text) { return !unicode::trim(text).empty(); }

// Only the ID is required of a stored entry. The lambdas hold a reference to `e`, so the entry
// must stay alive and in place while the reader is in use.
json_read::ReaderPtr entry_reader(Entry& e) {
    using json_read::Need;
    return json_read::record("Entry",
                             {
                                 {"id", Need::Required, [&e] { return json_read::string(e.id); }},
                                 {"name", Need::Optional, [&e] { return json_read::string(e.name); }},
                                 {"favorite", Need::Optional, [&e] { return json_read::boolean(e.favorite); }},
                                 {"last_used", Need::Optional, [&e] { return json_read::u64(e.last_used); }},
                                 {"saved_key", Need::Optional, [&e] { return json_read::optional_string(e.saved_key); }},
                             },
                             json_read::Forms::ObjectOnly);
}

}  // namespace

// A system clock set before 1970 gives a negative count, which would wrap to a huge unsigned time;
// it becomes 0 instead.
std::uint64_t system_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string Entry::label() const {
    if (has_visible_char(name)) return name;
    return protocol::group_in_threes(id);
}

// Favourites come first, by label regardless of case; the others follow, latest use first. So
// favourites "Alpha" and "beta" precede a non-favourite used at 200, which precedes one used at
// 100. Equal entries compare false both ways, as sorting requires.
bool Entry::is_before(const Entry& a, const Entry& b) {
    if (a.favorite != b.favorite) return a.favorite;
    if (!a.favorite) return a.last_used > b.last_used;
    // std::string compares bytes as unsigned values, shorter first on a common prefix.
    return lower_label(a) < lower_label(b);
}

// Gives the same order as `is_before`, but lower-cases each favourite's label once instead of at
// every comparison. The stable sort leaves ties in their stored order.
std::vector<Entry> display_order(std::vector<Entry> entries) {
    struct Keyed {
        std::string lower;  // favourites only
        std::size_t at;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) keyed.push_back({entries[i].favorite ? lower_label(entries[i]) : "", i});
    std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        const Entry& x = entries[a.at];
        const Entry& y = entries[b.at];
        if (x.favorite != y.favorite) return x.favorite;
        if (!x.favorite) return x.last_used > y.last_used;
        return a.lower < b.lower;
    });
    std::vector<Entry> ordered;
    ordered.reserve(entries.size());
    // Entries are moved only now, because the comparator reads them through their indexes during
    // the sort.
    for (const Keyed& k : keyed) ordered.push_back(std::move(entries[k.at]));
    return ordered;
}

std::filesystem::path Book::default_path() { return protocol::data_path("connections.json"); }

// A missing file simply gives an empty book, while one that can't be read or parsed is also handed
// to `set_aside_bad`. The path and clock are set first, so even an empty book saves to the right
// place.
Book Book::load(std::filesystem::path path, Clock clock) {
    Book book;
    book.path = std::move(path);
    book.clock = std::move(clock);
    protocol::remove_stale_temporaries(book.path);
    protocol::Result<std::string> text = protocol::read_file(book.path);
    if (!text) {
        if (text.error().kind != protocol::ErrorKind::NotFound) {
            (void)protocol::set_aside_bad(book.path, text.error().text);
        }
        return book;
    }
    json_read::Result<Book> read = read_json(*text);
    if (!read) {
        (void)protocol::set_aside_bad(book.path, read.error().text());
        return book;
    }
    // Only the entries are taken over, which leaves the path and clock set above in force.
    book.entries = std::move(read->entries);
    return book;
}

// Returns a failure without logging it; `save` adds the log line, and `changed` also informs
// `on_saved`.
protocol::Result<void> Book::write() const {
    const std::filesystem::path target = path.empty() ? default_path() : path;
    protocol::Result<std::string> text = to_json();
    if (!text) return std::unexpected(text.error());
    return protocol::write_file_atomic(target, *text, 0600);
}

protocol::Result<void> Book::save() const {
    protocol::Result<void> written = write();
    if (!written) applog::warn("couldn't save {}: {}", (path.empty() ? default_path() : path).string(), written.error().text);
    return written;
}

void Book::changed() const {
    const protocol::Result<void> saved = save();
    if (on_saved) on_saved(saved);
}

protocol::Result<std::string> Book::to_json() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Entry& e : entries) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["id"] = e.id;
        item["name"] = e.name;
        item["favorite"] = e.favorite;
        item["last_used"] = e.last_used;
        // Without a saved key the field is left out altogether, which the reader accepts because
        // it is optional there.
        if (e.saved_key) item["saved_key"] = *e.saved_key;
        list.push_back(std::move(item));
    }
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["entries"] = std::move(list);
    try {
        // A byte that isn't UTF-8 is written as U+FFFD, so the file can always be written.
        return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& error) {
        return protocol::fail(protocol::ErrorKind::InvalidData, error.what());
    }
}

json_read::Result<Book> Book::read_json(std::string_view text) {
    return json_read::read<Book>(text, [](Book& b) {
        using json_read::Need;
        return json_read::record(
            "Book", {{"entries", Need::Required, [&b] { return json_read::list(b.entries, entry_reader); }}},
            json_read::Forms::ObjectOnly);
    });
}

const Entry* Book::find(std::string_view id) const {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
    return found == entries.end() ? nullptr : &*found;
}

// The returned reference holds only until `entries` next grows or shrinks, so callers finish with
// it before anything is added or erased. A new entry starts with the current time as its last use.
Entry& Book::get_or_create(std::string_view id) {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
    if (found != entries.end()) return *found;
    Entry entry;
    entry.id = std::string(id);
    entry.last_used = clock ? clock() : system_now();
    entries.push_back(std::move(entry));
    return entries.back();
}

void Book::touch(std::string_view id) {
    get_or_create(id).last_used = clock ? clock() : system_now();
    // Keep every favourite and the most recently used others; equal times keep stored order.
    std::vector<std::pair<std::uint64_t, std::string>> recent;
    for (const Entry& e : entries) {
        if (!e.favorite) recent.emplace_back(e.last_used, e.id);
    }
    std::stable_sort(recent.begin(), recent.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // `recent` runs from newest to oldest, so everything from index `recent_kept` on is dropped.
    // With a limit of 3 and times 50, 40, 30 and 20, the entry used at 20 goes. Favourites never
    // enter this list and don't count towards the limit.
    if (recent.size() > recent_kept) {
        std::vector<std::string> removed;
        for (std::size_t i = recent_kept; i < recent.size(); ++i) removed.push_back(std::move(recent[i].second));
        std::erase_if(entries, [&](const Entry& e) {
            return std::find(removed.begin(), removed.end(), e.id) != removed.end();
        });
    }
    changed();
}

void Book::toggle_favorite(std::string_view id) {
    Entry& entry = get_or_create(id);
    entry.favorite = !entry.favorite;
    changed();
}

void Book::forget_password(std::string_view id) {
    get_or_create(id).saved_key.reset();
    changed();
}

// A name that isn't blank also makes the computer a favourite: "  Office " is stored as "Office"
// and marked. A blank one clears the name, so the label falls back to the ID, and leaves the
// favourite mark alone.
void Book::rename(std::string_view id, std::string_view label) {
    Entry& entry = get_or_create(id);
    entry.name = std::string(unicode::trim(label));
    if (!entry.name.empty()) entry.favorite = true;
    changed();
}

// Stores the key exactly as given, so it must already be in protected form; `App::update` skips
// this call when protecting fails.
void Book::set_saved_key(std::string_view id, std::string protected_key) {
    get_or_create(id).saved_key = std::move(protected_key);
    changed();
}

// An unknown ID erases nothing, yet the book is still saved and the outcome reported.
void Book::remove(std::string_view id) {
    std::erase_if(entries, [&](const Entry& e) { return e.id == id; });
    changed();
}

}  // namespace app
