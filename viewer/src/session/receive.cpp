/*
 * Reads the host's messages in a loop and applies each to the session state, the received files,
 * the audio, the recording or the clipboard. receive_loop sets up the video receiver and the file
 * store, then passes one message at a time to Dispatcher, where the overload of on for the
 * message's type does the work. A handler that returns a string ends the loop, and that string
 * becomes the end reason. State shared with the window is changed only under its lock, and the
 * repaint is requested afterwards.
 */
#include "session/receive.h"

#include <fmt/format.h>

#include "applog.h"
#include "audio.h"
#include "files.h"
#include "net.h"
#include "session/video.h"
#include "unicode.h"

namespace session {

namespace {

using protocol::Message;

// One pass's work on one message: the state changes and their repaint.
class Dispatcher {
public:
    // Keeps references only, so the context, the video receiver and the file store must outlive
    // the dispatcher; receive_loop declares it after them for that reason.
    Dispatcher(ReceiveContext& context, VideoReceiver& video, files::IncomingFiles& incoming)
        : context_(context), video_(video), incoming_(incoming) {}

    // The end reason when the message ends the session.
    std::optional<std::string> handle(Message& message) {
        // The type held by the variant selects the overload of on. Items are passed as non-const
        // references because the handlers clean texts in place and move contents out, so a message
        // is spent once it was handled.
        return std::visit([this](auto& item) { return on(item); }, message.value);
    }
    // A file piece read in place from its frame, handed to its file without a copy of its own.
    std::optional<std::string> handle(const protocol::FileChunkView& chunk) { return on(chunk); }

private:
    template <class F>
    void change(F&& update, bool repaint = true) {
        // The update runs under the state's lock and should stay short. The repaint is requested
        // after the lock is released, so the window isn't woken while this thread still holds it.
        context_.state->with(std::forward<F>(update));
        if (repaint) this->repaint();
    }
    void repaint() {
        // The context may carry no window handle; the state still changes and just no repaint is
        // asked for.
        if (context_.gui) context_.gui->request_repaint();
    }

    std::optional<std::string> on(Message::Video& video) {
        // One keyframe request is outstanding at most: the units that fail before the keyframe
        // arrives ask for nothing more.
        if (video.keyframe) keyframe_requested_ = false;
        // Decoding happens outside the state's lock; only the finished picture is handed over
        // under it. The flag was cleared before this call, so a keyframe that itself leads to a
        // request can send a new one straight away.
        VideoStep step = video_.handle(video, *context_.recorder);
        if (step.frame) {
            change([&](SessionState& s) { s.offer_frame(std::move(*step.frame)); });
        }
        // A closed queue is ignored: the next read sees the connection end.
        if (step.request_keyframe && !keyframe_requested_) {
            // If units 5, 6 and 7 all ask for a keyframe, unit 5 sends the request and the flag
            // holds back 6 and 7 until a keyframe arrives.
            context_.outbox.send(Message::KeyframeRequest{});
            keyframe_requested_ = true;
        }
        return std::nullopt;
    }

    std::optional<std::string> on(Message::SessionEnded& ended) { return protocol::peer_text(ended.reason); }

    std::optional<std::string> on(Message::Clipboard& clip) {
        // Nothing in the session state changes, so no repaint is requested.
        clipboard::apply_remote_text(context_.clipboard_last, clip.text);
        return std::nullopt;
    }

    std::optional<std::string> on(Message::DirListing& listing) {
        // The error text is cleaned before the move below, which hands the whole listing to the
        // state and replaces the previous one.
        if (listing.error) listing.error = protocol::peer_text(*listing.error);
        change([&](SessionState& s) { s.listing = std::move(listing); });
        return std::nullopt;
    }

    std::optional<std::string> on(Message::FileStart& start) {
        // The folder is checked and the file created with the lock held, so the window never sees
        // a transfer whose file isn't there yet.
        change(
            [&](SessionState& s) {
                auto created = incoming_.start(start.id, start.name, start.size);
                Transfer* transfer = s.transfer(start.id);
                if (transfer == nullptr) return;
                if (created) {
                    // The size announced here replaces the one request_file took from the listing.
                    // No repaint is asked for; the change shows with the next one, such as that of
                    // the first piece.
                    transfer->size = start.size;
                } else {
                    // A file that can't be created fails its own transfer only; the session goes
                    // on.
                    transfer->status = TransferStatus::failed(std::move(created.error()));
                }
            },
            false);
        return std::nullopt;
    }

    // The owned form is wrapped in a view so that both forms share one path. The view borrows the
    // message's data and is valid for this call only.
    std::optional<std::string> on(Message::FileChunk& chunk) { return on(protocol::FileChunkView{chunk.id, chunk.data}); }

    std::optional<std::string> on(const protocol::FileChunkView& chunk) {
        // The piece is written before the state's lock is taken, so a slow disk doesn't hold up
        // the window.
        auto written = incoming_.chunk(chunk.id, chunk.data);
        change([&](SessionState& s) {
            Transfer* transfer = s.transfer(chunk.id);
            if (transfer == nullptr) return;
            if (written) {
                transfer->done = written->first;
            } else if (transfer->status.kind == TransferStatus::Running) {
                // Only a running transfer takes the error. Pieces that keep arriving after a
                // failed start or an earlier failed write would otherwise replace the first reason
                // with a later one.
                transfer->status = TransferStatus::failed(std::move(written.error()));
            }
        });
        return std::nullopt;
    }

    std::optional<std::string> on(Message::FileEnd& end) {
        // As with the pieces, the file work is done before the lock is taken; the lambda then only
        // turns the result into a status.
        auto finished = incoming_.finish(end.id);
        change([&](SessionState& s) {
            Transfer* transfer = s.transfer(end.id);
            if (transfer == nullptr) return;
            transfer->status = finished ? TransferStatus::done(finished->string())
                                        : TransferStatus::failed(std::move(finished.error()));
        });
        return std::nullopt;
    }

    std::optional<std::string> on(Message::FileStatus& status) {
        // A download still being received when the host reports on it is incomplete: its partial
        // file is removed, and an "ok" from the host can't make it a success.
        const bool was_open = incoming_.contains(status.id);
        // was_open has to be read before this call, because aborting gives up the file that the
        // question is about.
        incoming_.abort(status.id);
        change([&](SessionState& s) {
            Transfer* transfer = s.transfer(status.id);
            if (transfer == nullptr) return;
            if (!status.ok) {
                // The host's own failure text comes first, even when a partial file was dropped
                // too.
                transfer->status = TransferStatus::failed(protocol::peer_text(status.text));
            } else if (was_open) {
                // With 300 of 1000 bytes received, the status reads "transfer incomplete (300 of
                // 1000 bytes)".
                transfer->status = TransferStatus::failed(
                    fmt::format("transfer incomplete ({} of {} bytes)", transfer->done, transfer->size));
            } else {
                // Reached when no file was being received under this id, as for an upload that the
                // host reports as complete.
                transfer->status = TransferStatus::done(protocol::peer_text(status.text));
            }
        });
        return std::nullopt;
    }

    std::optional<std::string> on(Message::RemoteNotice& notice) {
        if (notice.notice) {
            // The log takes the text as it arrived, escaped; it is replaced by the form for the
            // window only afterwards.
            applog::info("host notice: {}", applog::escaped(*notice.notice));
            notice.notice = protocol::peer_text(*notice.notice);
        } else {
            applog::info("host notice cleared");
        }
        // An absent notice is moved as well, which takes the previous one off the window.
        change([&](SessionState& s) { s.notice = std::move(notice.notice); });
        return std::nullopt;
    }

    std::optional<std::string> on(Message::ControlState& control) {
        applog::info("control: {} ({} viewer(s), controller: {})", control.you_control ? "you have control" : "view only",
                     control.viewers, control.controller ? applog::escaped(*control.controller) : "nobody");
        if (control.controller) control.controller = protocol::peer_text(*control.controller);
        change([&](SessionState& s) {
            if (control.you_control) {
                // Gaining control settles this viewer's own request. A message that leaves the
                // viewer without control keeps the flag, as the request may still be answered.
                s.control_requested = false;
            } else {
                // Only the viewer in control can answer another's request, so a pending one lapses
                // when control is elsewhere.
                s.pending_control_request.reset();
            }
            s.controller = std::move(control.controller);
            s.viewers = control.viewers;
            s.you_control = control.you_control;
        });
        return std::nullopt;
    }

    std::optional<std::string> on(Message::ControlRequest& request) {
        applog::info("'{}' asks for control", applog::escaped(request.name));
        change([&](SessionState& s) {
            // There is room for one request: a newer one replaces the older. The id is kept for
            // the answer and for matching a withdrawal.
            s.pending_control_request = ControlRequestEntry{request.id, protocol::peer_text(request.name)};
        });
        return std::nullopt;
    }

    std::optional<std::string> on(Message::ControlDeclined& declined) {
        applog::info("control request declined by '{}'", applog::escaped(declined.name));
        change([&](SessionState& s) {
            s.control_requested = false;
            // The steady clock lets the toast's age be measured without regard to changes of the
            // system time.
            s.toast = Toast{fmt::format("{} declined your request for control.", protocol::peer_text(declined.name)),
                            std::chrono::steady_clock::now()};
        });
        return std::nullopt;
    }

    std::optional<std::string> on(Message::ControlRequestWithdrawn& withdrawn) {
        change([&](SessionState& s) {
            // The ids must match: if request 5 has replaced request 4, a late withdrawal of 4
            // leaves 5 in place.
            if (s.pending_control_request && s.pending_control_request->id == withdrawn.id) {
                applog::info("the control request was withdrawn");
                s.pending_control_request.reset();
            }
        });
        return std::nullopt;
    }

    std::optional<std::string> on(Message::Audio& audio) {
        if (context_.recorder->active.load()) {
            // The source goes into the record as four bytes, lowest first, whatever the machine's
            // byte order: 0x00000102 becomes 02 01 00 00. The audio data follows as it was
            // received.
            const std::uint8_t source[4] = {
                static_cast<std::uint8_t>(audio.source), static_cast<std::uint8_t>(audio.source >> 8),
                static_cast<std::uint8_t>(audio.source >> 16), static_cast<std::uint8_t>(audio.source >> 24)};
            context_.recorder->write_record(static_cast<std::uint8_t>(recording::RecordKind::Audio),
                                            {source, audio.data});
        }
        context_.audio->with([&](audio::AudioEngine& engine) { engine.play(audio.source, audio.data); });
        // The chunk is decoded a second time for the voice capture, so this is done only while it
        // is listening.
        if (context_.voice->listening.load()) {
            const std::vector<std::int16_t> samples = audio::decode_chunk(audio.data, audio::chunk_samples);
            context_.voice->push(ai::voice::remote_audio, audio.source, samples);
        }
        return std::nullopt;
    }

    std::optional<std::string> on(Message::Chat& chat) {
        std::optional<std::string> text = protocol::limit_text(chat.text);
        // A message with nothing left after cleaning is dropped whole: it is not recorded, listed
        // or counted.
        if (!text) return std::nullopt;
        applog::debug("chat: message received");
        protocol::ChatLine line = protocol::ChatLine::make(unicode::shorten(chat.from, protocol::max_chat_name_chars),
                                                           std::move(*text), false);
        // Recording comes first because the line is moved into the state below.
        context_.recorder->record_chat(line);
        change([&](SessionState& s) {
            add_chat_line(s, std::move(line));
            // Counts received lines only; those added by Session::send_chat leave it alone.
            ++s.chat_received;
        });
        return std::nullopt;
    }

    std::optional<std::string> on(Message::AiPermission& permission) {
        if (permission.allowed) {
            applog::info("AI assistant allowed by the remote computer");
        } else {
            applog::info("AI assistant not allowed: {}", applog::escaped(permission.text));
        }
        change([&](SessionState& s) {
            // A refusal is stored like a consent, with its text, so an answer can be told from no
            // answer yet.
            s.ai_permission = AiPermissionAnswer{permission.allowed, protocol::peer_text(permission.text)};
        });
        return std::nullopt;
    }

    std::optional<std::string> on(Message::GuideHidden&) {
        applog::info("the customer hid the AI guide");
        change([](SessionState& s) { s.guide_hidden = true; });
        return std::nullopt;
    }

    std::optional<std::string> on(Message::Monitors& monitors) {
        // The count is read before the list is moved out. Monitors are numbered from 0 in the
        // message and from 1 in the log, so index 0 is logged as monitor 1.
        applog::info("remote computer: {} monitor(s), sharing monitor {}", monitors.list.size(),
                     static_cast<unsigned>(monitors.current) + 1);
        for (protocol::MonitorInfo& monitor : monitors.list) monitor.name = protocol::peer_text(monitor.name);
        change([&](SessionState& s) {
            s.monitors = std::move(monitors.list);
            s.current_monitor = monitors.current;
        });
        return std::nullopt;
    }

    std::optional<std::string> on(Message::HostInfo& info) {
        applog::info("remote computer: {}, Varnholt service: {}", applog::escaped(info.text), info.service ? "yes" : "no");
        // Shown at the next repaint made for any other reason.
        change(
            [&](SessionState& s) {
                s.service_installed = info.service;
                s.remote_description = protocol::peer_text(info.text);
            },
            false);
        return std::nullopt;
    }

    std::optional<std::string> on(Message::PrivacyState& privacy) {
        change([&](SessionState& s) {
            // Both flags are taken over even when the message carries an error, so the state
            // follows what the host reports.
            s.black = privacy.black;
            s.block_input = privacy.block_input;
            if (!privacy.error) {
                applog::info("privacy mode: black screen {}, input blocked {}", privacy.black, privacy.block_input);
            } else {
                applog::warn("privacy mode: {}", applog::escaped(*privacy.error));
                s.toast = Toast{protocol::peer_text(*privacy.error), std::chrono::steady_clock::now()};
            }
        });
        return std::nullopt;
    }

    // Messages that only a viewer sends: dropped without a trace.
    template <class T>
    std::optional<std::string> on(T&) {
        // Overload resolution prefers the plain functions above, so only types without an on of
        // their own land here. A new message type therefore compiles without a handler and is
        // ignored.
        return std::nullopt;
    }

    ReceiveContext& context_;
    VideoReceiver& video_;
    files::IncomingFiles& incoming_;
    bool keyframe_requested_ = false;  // a KeyframeRequest went out and no keyframe came since
};

}  // namespace

void receive_thread_main(ReceiveContext context) {
    receive_loop(context);
}

// Both ways out store an end reason and then request a repaint, so the window learns why the
// session ended.
void receive_loop(ReceiveContext& context) {
    auto repaint = [&] {
        if (context.gui) context.gui->request_repaint();
    };
    auto video = VideoReceiver::create(context.video_clock ? context.video_clock : protocol::StatsReporter::default_clock(),
                                       context.pictures);
    if (!video) {
        std::string reason = fmt::format("Video decoder failed to start: {}", video.error());
        context.state->with([&](SessionState& s) { s.end_reason = std::move(reason); });
        repaint();
        return;
    }
    files::IncomingFiles incoming(context.received_folder);
    Dispatcher dispatcher(context, *video, incoming);

    std::string reason;
    for (;;) {
        // A file piece is written from where its frame was opened, without a copy of its own.
        auto message = protocol::recv_in_place(context.receiver);
        if (!message) {
            // The sender shuts the connection down when a write fails, so the stream's end may be
            // the sender's doing: its error (a write time-out, a reset) is then the real cause.
            protocol::IoError error = std::move(message.error());
            if (error.kind == protocol::ErrorKind::UnexpectedEof) {
                // Without a send error the end of the stream stands as the cause; read errors of
                // other kinds are never replaced.
                if (std::optional<protocol::IoError> sending = context.outbox.send_error()) error = std::move(*sending);
            }
            applog::info("connection error: {} (kind {})", applog::escaped(error.text), protocol::kind_name(error.kind));
            reason = protocol::connection_error_text(error);
            break;
        }
        // An item is either a whole message or a file piece that still lies in its frame, so it
        // has to be handled before the next read.
        if (auto end = std::visit([&](auto& item) { return dispatcher.handle(item); }, *message)) {
            reason = std::move(*end);
            break;
        }
    }

    // Partial files are removed before the end reason is stored, so they are dealt with by the
    // time the window sees the end.
    incoming.abort_all();
    context.state->with([&](SessionState& s) { s.end_reason = std::move(reason); });
    repaint();
}

}  // namespace session
