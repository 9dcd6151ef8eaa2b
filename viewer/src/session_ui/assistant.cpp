/*
 * Runs the assistant's requests on detached threads, so the caller goes on at once. A request
 * copies the settings, chat and transcript, appends a pending item to the shared list and hands
 * its index to a worker, which stores an answer or an error there and asks for a repaint.
 * auto_suggest starts such requests from new speech or chat lines. The session summary has no list
 * item and ends in the knowledge store. Nothing is asked unless ai_status() is 1.
 */
#include "session_ui/assistant.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "ai/snapshot.h"
#include "ai/summary.h"
#include "applog.h"
#include "session_ui/window.h"
#include "threads.h"
#include "unicode.h"

namespace session_ui {

// Both failure paths give the item a result, because an item left pending would keep any_pending
// true, holding back automatic suggestions and disabling the ask buttons. The handler captures by
// value since it can run after this function has returned.
void start_item_worker(std::function<void()> body, const AiItems& items, std::size_t index, gui::ContextHandle context) {
    auto stopped = [items, index, context](const std::string& message) {
        store_result(items, index, AiFailed{protocol::stopped_text(message)});
        if (context) context->request_repaint();
    };
    if (!protocol::try_spawn_detached("", protocol::with_failure(std::move(body), std::move(stopped)))) {
        store_result(items, index, AiFailed{std::string(not_started_text)});
    }
}

ai::knowledge::Knowledge knowledge_copy(const ai::knowledge::KnowledgeHandle& knowledge) {
    std::lock_guard lock(knowledge->mutex);
    return knowledge->store;
}

std::vector<protocol::ChatLine> chat_copy(const session::Session& session) {
    return session.state->with([](const session::SessionState& s) { return s.chat; });
}

std::vector<ai::voice::TranscriptLine> transcript_copy(const session::Session& session) {
    return session.voice->transcript();
}

// The item is found by its position alone, so nothing may be removed or reordered in front of a
// pending one.
void store_result(const AiItems& items, std::size_t index, AiResult result) {
    items->with([&](std::vector<AiItem>& list) {
        // A list without this item no longer wants the answer.
        if (index < list.size()) list[index].result = std::move(result);
    });
}

// Finished pixels are used as they are; otherwise the source makes them, on the worker's thread
// instead of at the click. Without pixels or a source, or when the source yields nothing, the
// result is nullopt and the question goes out without a snapshot.
std::optional<AiFrame> full_rgb(const AiFrame& frame) {
    if (frame.rgb) return frame;
    if (!frame.source) return std::nullopt;
    std::optional<session::Frame> made = frame.source->full_size();
    if (!made) return std::nullopt;
    return AiFrame{made->width, made->height, std::make_shared<const session::PixelBytes>(std::move(made->rgb)), nullptr};
}

bool any_pending(const AiItems& items) {
    return items->with([](const std::vector<AiItem>& list) { return std::ranges::any_of(list, &AiItem::pending); });
}

void suggest_thread_main(SuggestRequest request) {
    // The search works on a copy, so the store's lock is held only for the copy.
    const ai::knowledge::Knowledge knowledge = knowledge_copy(request.knowledge);
    std::optional<std::vector<std::uint8_t>> snapshot;
    if (request.frame) request.frame = full_rgb(*request.frame);
    if (request.frame) {
        auto jpeg = ai::snapshot::take(request.frame->width, request.frame->height, *request.frame->rgb);
        if (jpeg) {
            applog::debug("AI: screen snapshot {} KB", jpeg->size() / 1024);
            snapshot = std::move(*jpeg);
        } else {
            applog::warn("AI: no screen snapshot: {}", jpeg.error());
        }
        request.frame.reset();
    }
    auto answer = ai::assistant::ask(request.config, knowledge, request.chat, request.transcript, request.question, snapshot);
    // Logged first, because the next statement moves the error text out.
    if (!answer) applog::warn("AI assistant: {}", answer.error());
    store_result(request.items, request.index,
                 answer ? AiResult(std::move(*answer)) : AiResult(AiFailed{std::move(answer.error())}));
    if (request.context) request.context->request_repaint();
}

// True means an item was added, even if its worker then couldn't start; ask_box clears the typed
// question only on true. Without a question the item gets the fixed title and the worker passes on
// nullopt.
bool SessionWindow::request_suggestion(std::optional<std::string> question) {
    if (!ai) return false;
    ai::provider::AiConfig config = ai->clone();
    if (ai_status() != 1) return false;
    SuggestRequest request;
    request.chat = chat_copy(*session);
    request.transcript = transcript_copy(*session);
    if (config.use_screen && ai_frame) request.frame = ai_frame;
    request.config = std::move(config);
    const std::string title = question ? *question : std::string(suggest_title);
    request.question = std::move(question);
    request.knowledge = knowledge;
    request.items = ai_items;
    request.context = gui_context;
    // Appending and reading the size share one call, so no other append can come between them: in
    // a list of 3 the new item gets index 3.
    request.index = ai_items->with([&](std::vector<AiItem>& list) {
        list.push_back(AiItem{title, AiPending{}});
        return list.size() - 1;
    });
    const std::size_t index = request.index;
    start_item_worker([request = std::move(request)]() mutable { suggest_thread_main(std::move(request)); }, ai_items,
                      index, gui_context);
    return true;
}

// The speech flag is cleared before the other checks, so speech heard while an answer is pending
// is dropped, not queued. The chat check comes second and starts nothing while a request just made
// for speech is pending.
void SessionWindow::auto_suggest() {
    const auto may_suggest = [&] { return ai && ai->auto_suggest && ai_status() == 1; };
    // The customer spoke on the call.
    if (session->voice->customer_spoke.exchange(false) && !any_pending(ai_items) && may_suggest()) {
        request_suggestion(std::nullopt);
    }
    // Someone else wrote in the chat. Lines that came while a request ran are passed over for good.
    const auto [count, from_others] = session->state->with([&](const session::SessionState& s) {
        bool others = false;
        // With 4 lines seen and 6 in the chat, only the lines at index 4 and 5 are looked at.
        for (std::size_t i = seen_chat; i < s.chat.size(); ++i) others = others || !s.chat[i].mine;
        return std::pair<std::uint64_t, bool>(s.chat.size(), others);
    });
    if (count == seen_chat) return;
    seen_chat = count;
    if (from_others && !any_pending(ai_items) && may_suggest()) request_suggestion(std::nullopt);
}

std::string summary_title(std::string_view name, std::string_view clock_text) {
    // A clock text of "14:32:07" gives "14:32"; one shorter than five characters is kept whole.
    return fmt::format("Solved session \u00b7 {} \u00b7 {}", name, clock_text.substr(0, 5));
}

void summary_thread_main(SummaryRequest request) {
    auto note = ai::assistant::summarize(request.config, request.chat, request.transcript);
    if (!note) {
        applog::warn("AI: couldn't summarize the session: {}", note.error());
        return;
    }
    if (!*note) {
        applog::debug("AI: nothing to summarize for this session");
        return;
    }
    // Locked only now, so the store stays usable while the summary is made; the lock then covers
    // both the change and its save.
    std::lock_guard lock(request.knowledge->mutex);
    ai::knowledge::Knowledge& store = request.knowledge->store;
    if (store.add_document(request.title, "SESSION", **note)) {
        // A failed save is logged and shown by the store's owner, and made good later.
        if (request.knowledge->save_change()) applog::info("AI: saved a summary of the session to the knowledge base");
    }
}

// The early returns leave everything as it was: listening is switched off only once a summary is
// going to be tried.
void SessionWindow::save_solved_summary(const std::string& display_name) {
    if (!ai) return;
    ai::provider::AiConfig config = ai->clone();
    if (!config.save_summaries) return;
    if (ai_status() != 1) return;
    // The call is no longer transcribed.
    session->voice->listening = false;
    SummaryRequest request;
    request.chat = chat_copy(*session);
    request.transcript = transcript_copy(*session);
    request.config = std::move(config);
    request.knowledge = knowledge;
    request.title = summary_title(display_name, applog::local_clock_text());
    auto body = [request = std::move(request)]() mutable { summary_thread_main(std::move(request)); };
    // There is no list item to carry an error, so a failed start shows only in the log.
    if (!protocol::try_spawn_detached("", std::move(body))) {
        applog::warn("AI: couldn't summarize the session: {}", "no thread could be started");
    }
}

}  // namespace session_ui
