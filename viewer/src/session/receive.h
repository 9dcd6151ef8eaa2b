// The receive thread of a session: reads the host's messages one at a time and turns each into
// changes of SessionState, the video picture, received files, clipboard text, audio playback,
// recording and the assistant's voice capture, until the session ends.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "ai/voice.h"
#include "channel.h"
#include "clipboard.h"
#include "gui/context.h"
#include "outbox.h"
#include "recording/recorder.h"
#include "session/session.h"
#include "session/state.h"
#include "stats.h"

namespace session {

// Everything the receive thread owns; released when it ends.
struct ReceiveContext {
    protocol::Outbox outbox;
    SharedState state;
    gui::ContextHandle gui;
    protocol::ChannelHalf receiver;
    std::shared_ptr<recording::Recorder> recorder;
    SharedAudio audio;
    std::shared_ptr<ai::voice::VoiceCapture> voice;
    clipboard::LastText clipboard_last;
    // Where received files go; absent: files::received_folder() at each file.
    std::optional<std::filesystem::path> received_folder;
    // The statistics clock; absent: the monotonic clock.
    protocol::StatsReporter::Clock video_clock;
    // What makes the pictures for the window; absent: full-size RGB pictures.
    std::shared_ptr<ScreenPictures> pictures;
};

// The thread's body: runs the loop and releases the context.
void receive_thread_main(ReceiveContext context);

// Reads and dispatches until SessionEnded or a receive error, then removes incomplete received
// files and stores the end reason.
void receive_loop(ReceiveContext& context);

}  // namespace session
