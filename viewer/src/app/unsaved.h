// The stores whose last save failed, kept until they are saved: a change's failed save is shown
// to the user ("Couldn't save {file}: {error}"), the change stays in memory, and the store is
// saved again at its next change (which saves anyway), every `resave_every` while it stays
// unsaved, and once more when the program ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// How often a store that stays unsaved is written again.
inline constexpr std::chrono::seconds resave_every{5};

// What the user is told of a failed save: "Couldn't save {file}: {error}".
std::string save_failed_text(std::string_view file, std::string_view error);

// The outcome of one save: nothing, or the system's error text.
using SaveOutcome = std::expected<void, std::string>;

// Saves are reported from any thread (the knowledge base's workers save on theirs); the saves
// again (retry_due, save_all) run on the UI thread, without this registry's lock held, so that a
// store's own lock (the knowledge store's) is always taken before it.
class UnsavedStores {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Writes the store as it is now, without a log line of its own.
    using Saver = std::function<SaveOutcome()>;

    explicit UnsavedStores(Clock clock = [] { return std::chrono::steady_clock::now(); });

    // How the store of `file` ("connections.json") is saved again; once per store, at the start.
    void track(std::string file, Saver saver);

    // A save that a change made (or the start, for viewer.json) ended so. A failure is logged by
    // the store; here it keeps the store unsaved, due again in `resave_every`, and its text is
    // to be shown. A success ends an earlier failure.
    void saved(std::string_view file, const SaveOutcome& outcome);

    // Saves again, once, every unsaved store whose last save is `resave_every` old. A failure
    // stays quiet (it was shown and logged when it began); a success is logged at INFO.
    void retry_due();
    // Saves every unsaved store once more, whatever their times: the program ends. What still
    // fails is logged as lost. The savers are dropped then: nothing is saved again after it.
    void save_all();

    // The text of a failure a change's save reported since the last call, the latest of them.
    std::optional<std::string> take_to_show();
    // The text of the store that failed last of those still unsaved; nothing when all are saved.
    std::optional<std::string> current_text() const;
    // How long until the next save again is due; nothing while every store is saved.
    std::optional<std::chrono::milliseconds> next_due() const;

private:
    struct Store {
        std::string file;
        Saver saver;
        std::optional<std::string> error;               // the last failure; nothing while saved
        std::chrono::steady_clock::time_point last_try;  // of the last save that failed
        std::uint64_t failed_at = 0;                     // the order of its failure, for current_text
        std::uint64_t reports = 0;                       // saves reported, so a retry never undoes a later one
    };
    Store* find(std::string_view file);
    const Store* find(std::string_view file) const;
    // Saves the stores chosen by `due` again and records what came of it.
    void save_again(const std::function<bool(const Store&)>& due, bool at_the_end);

    Clock clock_;
    mutable std::mutex mutex_;
    std::vector<Store> stores_;
    std::optional<std::string> to_show_;
    std::uint64_t failures_ = 0;
};

}  // namespace app
