// Sending files to the host: one thread per file, its pieces on the bulk queue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "applog.h"
#include "files.h"
#include "session/session.h"
#include "threads.h"
#include "unicode.h"

namespace session {

namespace {

using protocol::Message;

constexpr std::size_t piece_size = 65'536;

// The last component of the path as text; absent when the path has none (a root, or a path
// that ends in "..").
std::optional<std::string> last_component(const std::filesystem::path& path) {
    std::optional<std::string> last;
    for (const auto& part : path) {
        const std::string& text = part.native();
        if (text.empty() || text == ".") continue;
        if (part == path.root_name() || part == path.root_directory()) {
            last.reset();
            continue;
        }
        last = text;
    }
    if (!last || *last == "..") return std::nullopt;
    return unicode::lossy(*last);
}

void set_failed(const SharedState& state, std::uint32_t id, std::string text) {
    state->with([&](SessionState& s) {
        if (Transfer* transfer = s.transfer(id)) transfer->status = TransferStatus::failed(std::move(text));
    });
}

// The file descriptor of an open upload, closed on every way out.
struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Why the upload stopped, or nothing when it was queued whole.
std::optional<std::string> upload(UploadJob& job) {
    const std::string shown = job.path.string();
    struct stat info{};
    if (::stat(job.path.c_str(), &info) != 0) {
        return fmt::format("can't read {}: {}", shown, protocol::IoError::last_os().text);
    }
    if (S_ISDIR(info.st_mode)) return std::string("folders can't be sent yet; send the files inside it, or zip it first");
    const std::string name = last_component(job.path).value_or("file");
    OpenFile file{::open(job.path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fmt::format("can't open {}: {}", shown, protocol::IoError::last_os().text);

    const auto size = static_cast<std::uint64_t>(info.st_size);
    applog::info("file transfer #{}: sending {} ({})", job.id, shown, files::format_size(size));
    const auto started = std::chrono::steady_clock::now();
    if (!job.outbox.send_bulk(Message::FileStart{job.id, name, size, job.dest_dir})) return connection_closed_text();

    std::uint64_t total = 0;
    for (;;) {
        // Each piece is read straight into the frame that carries it to the sender, in the storage
        // of a frame already written when there is one.
        protocol::Bytes frame = job.outbox.bulk_storage();
        const std::span<std::uint8_t> room = protocol::file_chunk_room(frame, piece_size);
        ssize_t n = 0;
        do {
            n = ::read(file.fd, room.data(), room.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fmt::format("read failed: {}", protocol::IoError::last_os().text);
        if (n == 0) break;
        const auto count = static_cast<std::size_t>(n);
        if (!job.outbox.send_bulk(protocol::file_chunk_for_sealing(std::move(frame), job.id, count)))
            return connection_closed_text();
        total += count;
        job.state->with([&](SessionState& s) {
            if (Transfer* transfer = s.transfer(job.id)) transfer->done = total;
        });
    }
    if (!job.outbox.send_bulk(Message::FileEnd{job.id})) return connection_closed_text();

    const double seconds = std::max(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 0.001);
    const double rate = static_cast<double>(total) / seconds;
    std::uint64_t per_second = 0;
    if (rate >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        per_second = std::numeric_limits<std::uint64_t>::max();
    } else if (rate > 0) {
        per_second = static_cast<std::uint64_t>(rate);
    }
    applog::info("file transfer #{}: sent {} in {:.1f}s ({}/s)", job.id, files::format_size(total), seconds,
                 files::format_size(per_second));
    return std::nullopt;
}

}  // namespace

std::string connection_closed_text() {
    return "connection closed";
}

void upload_thread_main(UploadJob job) {
    if (std::optional<std::string> error = upload(job)) set_failed(job.state, job.id, std::move(*error));
}

void Session::send_files(const std::filesystem::path& path, std::optional<std::string> dest_dir) {
    const std::uint32_t id = take_transfer_id();
    std::string name = last_component(path).value_or("");
    std::error_code error;
    std::uint64_t size = std::filesystem::file_size(path, error);
    if (error) size = 0;
    state->with([&](SessionState& s) {
        s.transfers.push_back(Transfer{TransferStatus::running(), std::move(name), 0, size, id, true});
    });
    auto job = std::make_shared<UploadJob>(UploadJob{outbox, state, id, path, std::move(dest_dir)});
    // A transfer whose thread fails inside is shown failed; the session goes on.
    auto stopped = [state = state, id](const std::string& message) {
        set_failed(state, id, protocol::stopped_text(message));
    };
    protocol::spawn_detached("",
                             protocol::with_failure([job] { upload_thread_main(std::move(*job)); }, std::move(stopped)));
}

}  // namespace session
