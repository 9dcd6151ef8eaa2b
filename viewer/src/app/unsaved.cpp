/*
 * Keeps one entry per store file with the error of its last failed save, and runs the entry's
 * saver again until a save succeeds. Outcomes come in through saved(); retry_due() and save_all()
 * both go through save_again(), which copies what is due under the mutex, saves without it and
 * takes it again to record each result. The remaining methods read the entries, to word a failure
 * for the user or to tell when to come back.
 */
#include "app/unsaved.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "applog.h"

namespace app {

std::string save_failed_text(std::string_view file, std::string_view error) {
    return fmt::format("Couldn't save {}: {}", file, error);
}

UnsavedStores::UnsavedStores(Clock clock) : clock_(std::move(clock)) {}

// The caller holds mutex_. The pointer is good only until stores_ grows, since a push_back may
// move the entries.
UnsavedStores::Store* UnsavedStores::find(std::string_view file) {
    const auto found = std::ranges::find(stores_, file, &Store::file);
    return found == stores_.end() ? nullptr : &*found;
}

const UnsavedStores::Store* UnsavedStores::find(std::string_view file) const {
    const auto found = std::ranges::find(stores_, file, &Store::file);
    return found == stores_.end() ? nullptr : &*found;
}

void UnsavedStores::track(std::string file, Saver saver) {
    std::lock_guard lock(mutex_);
    if (Store* store = find(file)) {
        // Only the saver is replaced: an error reported before tracking stays, and from now on it
        // can be retried.
        store->saver = std::move(saver);
        return;
    }
    stores_.push_back(Store{std::move(file), std::move(saver), std::nullopt, {}, 0, 0});
}

void UnsavedStores::saved(std::string_view file, const SaveOutcome& outcome) {
    std::lock_guard lock(mutex_);
    Store* store = find(file);
    if (!store) {
        // A store saved before it was tracked still counts: it is saved again once it is.
        stores_.push_back(Store{std::string(file), {}, std::nullopt, {}, 0, 0});
        store = &stores_.back();
    }
    // Successes count too. If a retry starts at 3 reports and a worker's save makes it 4,
    // save_again() sees the difference and drops its own older result.
    ++store->reports;
    if (outcome) {
        store->error.reset();
        return;
    }
    store->error = outcome.error();
    store->last_try = clock_();
    // Numbers failures across all stores, from 1, so current_text() can order them without
    // comparing times.
    store->failed_at = ++failures_;
    to_show_ = save_failed_text(store->file, outcome.error());
}

void UnsavedStores::save_again(const std::function<bool(const Store&)>& due, bool at_the_end) {
    struct Try {
        // Copies rather than pointers, because stores_ may grow or change while the savers run
        // unlocked.
        std::string file;
        Saver saver;
        std::uint64_t reports;
    };
    std::vector<Try> tries;
    {
        std::lock_guard lock(mutex_);
        for (const Store& store : stores_) {
            if (store.error && store.saver && due(store)) tries.push_back({store.file, store.saver, store.reports});
        }
    }
    for (Try& attempt : tries) {
        const SaveOutcome outcome = attempt.saver();
        // Held to the end of this turn of the loop only, so the next saver runs unlocked again.
        std::lock_guard lock(mutex_);
        Store* store = find(attempt.file);
        // A save reported meanwhile (a change on a worker) is newer than this one: it stands.
        if (!store || store->reports != attempt.reports || !store->error) continue;
        if (outcome) {
            store->error.reset();
            applog::info("saved {} after its earlier save failed", attempt.file);
        } else if (at_the_end) {
            applog::warn("couldn't save {} as the program ends: {}; its last changes are lost", attempt.file,
                         outcome.error());
        } else {
            // failed_at and to_show_ stay as they are: a failed retry neither becomes the latest
            // failure nor is shown again. The new last_try puts the next attempt a full interval
            // away.
            store->error = outcome.error();
            store->last_try = clock_();
        }
    }
}

void UnsavedStores::retry_due() {
    // One time serves all stores in this pass. A store last tried at 10 s is due from 15 s on.
    const auto now = clock_();
    save_again([now](const Store& store) { return now - store.last_try >= resave_every; }, false);
}

void UnsavedStores::save_all() {
    save_again([](const Store&) { return true; }, true);
    std::lock_guard lock(mutex_);
    // Without a saver, an entry is passed over by save_again() and next_due(), even if a failure
    // is reported later.
    for (Store& store : stores_) store.saver = nullptr;
}

std::optional<std::string> UnsavedStores::take_to_show() {
    std::lock_guard lock(mutex_);
    return std::exchange(to_show_, std::nullopt);
}

std::optional<std::string> UnsavedStores::current_text() const {
    std::lock_guard lock(mutex_);
    const Store* latest = nullptr;
    for (const Store& store : stores_) {
        // If A fails as 1, B as 2 and A again as 3, A's text is returned; once A is saved, B's is.
        if (store.error && (!latest || store.failed_at > latest->failed_at)) latest = &store;
    }
    if (!latest) return std::nullopt;
    return save_failed_text(latest->file, *latest->error);
}

std::optional<std::chrono::milliseconds> UnsavedStores::next_due() const {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    std::optional<std::chrono::milliseconds> soonest;
    for (const Store& store : stores_) {
        if (!store.error || !store.saver) continue;
        // A try 3.2 s ago leaves 1800 ms; one 7 s ago gives -2000, which the next line raises to
        // 0, meaning due now.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(store.last_try + resave_every - now);
        left = std::max(left, std::chrono::milliseconds(0));
        if (!soonest || left < *soonest) soonest = left;
    }
    return soonest;
}

}  // namespace app
