/*
 * Draws the remote folder, the drop hint and the transfers, and turns clicks into requests to the
 * host. In a frame, files_panel copies the listing out of the session's locked state, the drawing
 * functions note clicks on folders and downloads in a FilesRequests, and carry_out acts on them
 * once the listing is drawn. The transfers are copied separately afterwards, so the two copies can
 * show different moments. The file picker runs on a thread of its own and hands the chosen paths
 * back through the window's result slot, followed by a repaint.
 */
#include "session_ui/files_panel.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <imgui.h>

#include "applog.h"
#include "files.h"
#include "gui/frame.h"
#include "gui/look.h"
#include "gui/widgets.h"
#include "session_ui/look.h"
#include "threads.h"

namespace session_ui {

namespace {

using namespace std::chrono_literals;
using protocol::Message;

// The least width given to cut_item for a file's name, which shares its row with a size and a
// download button.
constexpr float least_name_width = 60;
constexpr std::string_view drop_hint = "Drop files here (or onto the remote screen) to send them into this folder";

// Callers pass the same look to button_size and to the button itself, so that the measured width
// is the drawn one.
gui::ButtonLook frameless(float size = gui::body_size, std::optional<gui::Rgb> text = std::nullopt) {
    gui::ButtonLook look;
    look.frame = false;
    look.size = size;
    look.text = text;
    return look;
}

// Items laid out left to right that go on in the next line where one doesn't fit.
class Flow {
public:
    // Takes the edges from the cursor, so a Flow has to be made where its first line begins.
    // `right_` is computed from `left_`, which works because `left_` is declared first.
    Flow() : left_(ImGui::GetCursorPosX()), right_(left_ + ImGui::GetContentRegionAvail().x) {}
    // The width of a whole line.
    float line() const { return right_ - left_; }
    // Places the cursor for an item `width` wide.
    void next(float width) {
        // The first item stays where the cursor is; SameLine here would put it beside whatever was
        // drawn before the flow.
        if (first_) {
            first_ = false;
            return;
        }
        // Goes on behind the last item first, and breaks the line only if the new one would pass
        // the edge: with the edge at 300 and the cursor at 250, a width of 50 stays and 60 moves
        // down. An item wider than a whole line isn't shortened here, so callers cut it to line()
        // first.
        ImGui::SameLine();
        if (ImGui::GetCursorPosX() + width > right_) ImGui::NewLine();
    }

private:
    float left_, right_;
    bool first_ = true;
};

// Lines of `text` wrapped at the available width, each centred on it.
void centred_wrapped(std::string_view text, float size, gui::Rgb colour) {
    const std::string shown = gui::display_text(text);
    ImFont* font = gui::font_for(gui::FontStyle::Regular, size, shown);
    const float width = ImGui::GetContentRegionAvail().x;
    const float left = ImGui::GetCursorPosX();
    const char* start = shown.data();
    const char* end = shown.data() + shown.size();
    while (start < end) {
        // The scale of 1 means the font's own size, which the width measured below uses as well;
        // the result points to where this line has to end.
        const char* stop = font->CalcWordWrapPositionA(1.0f, start, end, std::max(width, 1.0f));
        if (stop == start) stop = start + 1;  // at least one byte per line (a byte never splits a glyph here)
        std::string_view line(start, static_cast<std::size_t>(stop - start));
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        // Measured after the blanks at the end are gone, as they would push the visible words off
        // centre.
        const float line_width = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, line.data(), line.data() + line.size()).x;
        // A line of 120 in a width of 200 starts 40 in; one wider than the room starts at the left
        // edge instead of before it.
        ImGui::SetCursorPosX(left + std::max(0.0f, (width - line_width) * 0.5f));
        gui::push_font(font);
        ImGui::PushStyleColor(ImGuiCol_Text, gui::to_vec4(colour));
        ImGui::TextUnformatted(line.data(), line.data() + line.size());
        ImGui::PopStyleColor();
        gui::pop_font();
        start = stop;
        while (start < end && *start == ' ') ++start;
    }
    // The log gets the text once and unwrapped, though it was drawn as several items; the
    // rectangle is that of the last line.
    if (gui::WidgetLog* log = gui::widget_log()) {
        log->texts.push_back(gui::WidgetRecord{std::string(text), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true});
    }
}

// The widget log names the last widget (or text) drawn, `shown`, by its whole text, though it was
// cut.
void keep_label(const std::string& shown, const std::string& whole, bool widget) {
    // Has to be called straight after the drawing, since it changes the newest record; without a
    // log there is nothing to do.
    gui::WidgetLog* log = gui::widget_log();
    if (!log) return;
    std::vector<gui::WidgetRecord>& records = widget ? log->widgets : log->texts;
    if (!records.empty()) {
        records.back().label = whole;
        if (shown != whole) records.back().cut = shown;
    }
    if (!log->boxes.empty()) log->boxes.back().label = whole;
}

// Trailing separators removed.
std::string_view without_trailing(std::string_view path, char separator) {
    while (!path.empty() && path.back() == separator) path.remove_suffix(1);
    // A path of separators alone comes out empty.
    return path;
}

}  // namespace

// Splits a path into its folders, each with the full path a click on it opens. "C:\Users\Docs"
// gives "C:" with target "C:\", "Users" with "C:\Users" and "Docs" with "C:\Users\Docs", the last
// one marked as current.
std::vector<PathPart> path_parts(std::string_view path) {
    // A single backslash anywhere makes the whole path a Windows one; otherwise it is split at "/"
    // and the targets begin with the root.
    const char separator = path.find('\\') != std::string_view::npos ? '\\' : '/';
    std::vector<PathPart> parts;
    std::string accumulated = separator == '/' ? "/" : "";
    std::size_t start = 0;
    // The last piece ends at path.size(), which sets `start` one past it and stops the loop. Empty
    // pieces from leading, doubled or trailing separators are passed over, so an empty path or "/"
    // gives no parts.
    while (start <= path.size()) {
        std::size_t end = path.find(separator, start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        accumulated += piece;
        accumulated += separator;
        // A drive's root ("C:\") keeps its separator; every other folder is named without one.
        std::string target =
            accumulated.size() <= 3 ? accumulated : std::string(without_trailing(accumulated, separator));
        // Compared without trailing separators, so a listing of "C:\Users\" still marks "C:\Users"
        // as current. It must be worked out before `target` is moved into the part below.
        const bool current = target == path || without_trailing(target, separator) == without_trailing(path, separator);
        parts.push_back(PathPart{std::string(piece), std::move(target), current});
    }
    return parts;
}

// The share done, from 0 to 1: 512 of 2048 bytes give 0.25. An empty file gives 0 instead of a
// division by zero, and a count beyond the size stays at 1.
float transfer_fraction(const session::Transfer& transfer) {
    if (transfer.size == 0) return 0;
    return std::clamp(static_cast<float>(static_cast<double>(transfer.done) / static_cast<double>(transfer.size)), 0.0f,
                      1.0f);
}

platform::desktop::PickerRequest send_files_request() { return {"Send files to the remote computer", {}}; }

// The body of the picker's thread. It owns copies of its arguments, as the frame that started it
// is long over when the user has chosen.
void pick_files_thread_main(gui::ResultSlot<std::vector<std::filesystem::path>> picked, Picker pick,
                            gui::ContextHandle repaint) {
    std::optional<std::vector<std::filesystem::path>> chosen = pick(send_files_request());
    if (!chosen) return;  // cancelled
    // Stored before the repaint is asked for, or the woken frame could find the slot still empty.
    picked.put(std::move(*chosen));
    // The window sends the files in its next frame; without this one it would wait for input.
    if (repaint) repaint->request_repaint();
}

void files_header(SessionWindow& window) {
    // Reserves one item at the right for both buttons, as wide as the two with a spacing between
    // them and as high as the taller one; files_header_buttons places them by the same measures.
    gui::row({{gui::text_size("Files", gui::FontStyle::Strong, 15), [] { gui::text("Files", gui::FontStyle::Strong, 15); }}},
             {{ImVec2(close_button_size().x + ImGui::GetStyle().ItemSpacing.x + gui::button_size("Send files…", gui::primary_look()).x,
                      std::max(close_button_size().y, gui::button_size("Send files…", gui::primary_look()).y)),
               [&] { files_header_buttons(window); }}},
             ImGui::GetStyle().ItemSpacing.x);
}

void files_header_buttons(SessionWindow& window) {
    // Right to left: the close button at the far right, Send files… before it.
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const ImVec2 send = gui::button_size("Send files…", gui::primary_look());
    const ImVec2 close = close_button_size();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float height = std::max(send.y, close.y);
    // Each button is centred in the height of the taller one: with heights of 30 and 20 the lower
    // button starts 5 further down.
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + (height - send.y) * 0.5f));
    if (gui::primary_button("Send files…")) {
        // Captures copies and not the window, because the detached thread runs on after this
        // function has returned.
        auto body = [picked = window.picked_files, pick = window.desktop.pick_files, repaint = window.gui_context] {
            pick_files_thread_main(picked, pick, repaint);
        };
        // When no thread can be started, the click leaves only a line in the log and the panel
        // goes on as before.
        if (!protocol::try_spawn_detached("", std::move(body))) {
            applog::warn("files: the file picker's thread can't be started");
        }
    }
    ImGui::SetCursorScreenPos(ImVec2(start.x + send.x + spacing, start.y + (height - close.y) * 0.5f));
    if (close_button("close-files", "Close files")) window.side_panel = SidePanel::None;
}

// Draws the path as links. A click is only noted in `requests`, so the listing being drawn stays
// unchanged until the frame is done with it.
void remote_folder_browser(const Message::DirListing& listing, FilesRequests& requests) {
    Flow flow;
    ImGui::PushID("path");
    if (listing.parent) {
        const gui::ButtonLook up = frameless();
        flow.next(gui::button_size("⬆", up).x);
        if (gui::button("⬆", up, true, "up")) requests.open_folder = *listing.parent;
        if (ImGui::IsItemHovered()) gui::tooltip("Up one folder");
    }
    flow.next(gui::text_size("Drives", gui::FontStyle::Regular, gui::body_size).x);
    if (gui::link("Drives")) requests.open_folder = std::string();
    const std::vector<PathPart> parts = path_parts(listing.path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const PathPart& part = parts[i];
        // The links of the path share the id "part", and two folders in it can have the same name,
        // so the index is what tells them apart.
        ImGui::PushID(static_cast<int>(i));
        // The mark and the name after it are placed separately, so a line can break between them.
        flow.next(gui::text_size("›", gui::FontStyle::Regular, gui::body_size).x);
        gui::text("›", gui::FontStyle::Regular, gui::body_size, gui::colour::secondary_text);
        // A folder name longer than the whole line ends in "…" there.
        if (part.current) {
            // Cut to a whole line, not to what is left of this one: a name that only lacks room
            // here moves down uncut. The width passed to the flow is therefore that of the cut
            // text.
            const std::string shown = gui::cut_to(part.name, gui::FontStyle::Strong, gui::body_size, flow.line());
            flow.next(gui::text_size(shown, gui::FontStyle::Strong, gui::body_size).x);
            gui::text(shown, gui::FontStyle::Strong, gui::body_size);
            keep_label(shown, part.name, false);
            gui::whole_on_hover(shown, part.name);
        } else {
            const std::string shown = gui::cut_to(part.name, gui::FontStyle::Regular, gui::body_size, flow.line());
            flow.next(gui::text_size(shown, gui::FontStyle::Regular, gui::body_size).x);
            // The link may show a shortened name, but the request carries the full path of the
            // folder.
            if (gui::link(shown, "part")) requests.open_folder = part.target;
            keep_label(shown, part.name, true);
            gui::whole_on_hover(shown, part.name);
        }
        ImGui::PopID();
    }
    ImGui::PopID();
}

// The button's id is the same for all entries, so the caller has to draw it inside an id scope of
// its own for each row.
void download_button(const protocol::DirEntry& entry, FilesRequests& requests) {
    if (gui::button("⬇", frameless(gui::body_size, gui::colour::info_text_strong), true, "download")) {
        requests.download = entry;
    }
    if (ImGui::IsItemHovered()) gui::tooltip("Download to this computer");
}

namespace {

// The entries of the listing, one row each in the host's order, in a scroll area at most half the
// height left.
void remote_entries(const std::vector<protocol::DirEntry>& entries, FilesRequests& requests) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float row_height = gui::button_size("⬇", frameless()).y;
    // The rows with the gaps between them, less the gap after the last, plus the padding at top
    // and bottom: 10 rows of 20 with a spacing of 4 and a padding of 8 need 240 - 4 + 16 = 252.
    // With 400 left the area gets 200 and scrolls.
    const float content = entries.empty() ? 0
                                          : static_cast<float>(entries.size()) * (row_height + style.ItemSpacing.y) -
                                                style.ItemSpacing.y + style.WindowPadding.y * 2;
    const float height = std::min(content, ImGui::GetContentRegionAvail().y * 0.5f);
    // At least 1 high, because ImGui takes a child height of 0 as all the room that is left, and
    // an empty folder would then push the rest out of the panel.
    ImGui::BeginChild("remote-files", ImVec2(0, std::max(height, 1.0f)), false, ImGuiWindowFlags_NoBackground);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const protocol::DirEntry& entry = entries[i];
        ImGui::PushID(static_cast<int>(i));
        if (entry.is_dir) {
            // A long name ends in "…" at the panel's edge.
            const std::string label = fmt::format("📁  {}", entry.name);
            const gui::ButtonLook look = frameless();
            const float padding = style.FramePadding.x * 2;
            // The button adds its padding on both sides of the label, so the text gets that much
            // less than the row.
            const std::string shown = gui::cut_to(label, gui::FontStyle::Regular, gui::body_size,
                                                  ImGui::GetContentRegionAvail().x - padding);
            if (gui::button(shown, look, true, "folder")) requests.open_folder = entry.path;
            keep_label(shown, label, true);
            gui::whole_on_hover(shown, label);
        } else {
            const std::string label = fmt::format("📄  {}", entry.name);
            const std::string size = files::format_size(entry.size);
            gui::row({gui::cut_item(label, gui::FontStyle::Regular, gui::body_size, std::nullopt, least_name_width)},
                     {{gui::button_size("⬇", frameless(gui::body_size, gui::colour::info_text_strong)),
                       [&] { download_button(entry, requests); }},
                      {gui::text_size(size, gui::FontStyle::Regular, 12),
                       [&] { gui::text(size, gui::FontStyle::Regular, 12, gui::colour::secondary_text); }}},
                     style.ItemSpacing.x);
        }
        ImGui::PopID();
    }
    // ImGui wants EndChild after every BeginChild, whatever that returned.
    ImGui::EndChild();
}

// The folder or file a click asked for; the file request takes the state lock itself.
void carry_out(SessionWindow& window, FilesRequests& requests) {
    // The path is moved out, so `requests` is used up after this; a frame without clicks has
    // neither value set and sends nothing.
    if (requests.open_folder) window.session->outbox.send(Message::ListDir{std::move(*requests.open_folder)});
    if (requests.download) window.session->request_file(*requests.download);
}

// Draws the hint only; dropped files aren't taken in here.
void drop_hint_box() {
    gui::vertical_space(4);
    gui::FrameLook look;
    look.fill = gui::tone::info_light.fill;
    look.border = gui::tone::info_light.border;
    look.border_width = 1.5f;
    look.rounding = 10;
    look.margin = gui::Margin::same(12);
    look.full_width = true;
    gui::frame(look, [] { centred_wrapped(drop_hint, 12, gui::colour::info_text_strong); });
}

void open_received_folder(const SessionWindow& window) {
    if (!gui::button("📂 Open received folder", frameless(12))) return;
    // Neither creating nor opening the folder reports a failure.
    const std::filesystem::path folder = files::received_folder();
    // Creating the folder first gives the file manager something to show before any file has
    // arrived. A folder that exists already is no error, and the error_code form keeps a failure
    // from throwing in the middle of a frame.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // The function can be replaced and may be empty, and calling an empty std::function throws.
    if (window.desktop.open_folder) window.desktop.open_folder(folder);
}

}  // namespace

void transfer_list(const std::vector<session::Transfer>& transfers) {
    // Runs from the last entry to the first. The test comes before the decrement, so three entries
    // give 2, 1, 0 and an empty list never enters the loop.
    for (std::size_t i = transfers.size(); i-- > 0;) {
        const session::Transfer& transfer = transfers[i];
        // The transfer's own id rather than its position, so a row keeps its identity when the
        // list around it changes.
        ImGui::PushID(static_cast<int>(transfer.id));
        switch (transfer.status.kind) {
        case session::TransferStatus::Running: {
            gui::text(transfer.outgoing ? "⬆" : "⬇", gui::FontStyle::Regular, gui::body_size,
                      gui::colour::info_text_strong);
            ImGui::SameLine();
            gui::text_cut(transfer.name);
            const float fraction = transfer_fraction(transfer);
            // Rounded down, so 0.999 shows as 99% and 100% appears only when the fraction is full.
            const std::string percent = fmt::format("{}%", static_cast<int>(std::floor(fraction * 100)));
            const float percent_width = gui::text_size(percent, gui::FontStyle::Regular, 12).x;
            const float spacing = ImGui::GetStyle().ItemSpacing.x;
            // The common origin of the bar and the percentage, which are both placed from it by
            // hand.
            const ImVec2 at = ImGui::GetCursorScreenPos();
            const float line = gui::text_size(percent, gui::FontStyle::Regular, 12).y;
            // With 300 available, a percentage 30 wide and a spacing of 8 the bar gets 262. It
            // stays at 1 or more because ImGui reads zero and negative widths as special sizes.
            const float bar_width = std::max(1.0f, ImGui::GetContentRegionAvail().x - percent_width - spacing);
            // The bar, 6 points high, centred on the percentage after it.
            ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + (line - 6) * 0.5f));
            // ImGui fills its progress bar with the histogram colour.
            ImGui::PushStyleColor(ImGuiCol_PlotHistogram, gui::to_vec4(gui::colour::primary));
            // The empty overlay text keeps ImGui from writing a percentage of its own into the
            // bar.
            ImGui::ProgressBar(fraction, ImVec2(bar_width, 6), "");
            ImGui::PopStyleColor();
            // Back to the line's own top, as the bar was moved down from it.
            ImGui::SetCursorScreenPos(ImVec2(at.x + bar_width + spacing, at.y));
            gui::text(percent, gui::FontStyle::Regular, 12, gui::colour::secondary_text);
            break;
        }
        case session::TransferStatus::Done:
            gui::text("✔", gui::FontStyle::Regular, 12, gui::colour::success_mark);
            ImGui::SameLine();
            gui::text_cut(fmt::format("{} → {}", transfer.name, transfer.status.text), gui::FontStyle::Regular, 12);
            break;
        case session::TransferStatus::Failed:
            gui::text("✖", gui::FontStyle::Regular, 12, gui::colour::danger);
            ImGui::SameLine();
            // Wrapped where the other rows are cut, so that the whole reason can be read.
            gui::text_wrapped(fmt::format("{}: {}", transfer.name, transfer.status.text), gui::FontStyle::Regular, 12,
                              gui::colour::danger);
            break;
        }
        ImGui::PopID();
    }
}

void files_panel(SessionWindow& window) {
    files_header(window);
    rule(gui::colour::divider);

    // The remote folder, drawn from a copy so that the receive thread isn't held up meanwhile.
    FilesRequests requests;
    std::optional<Message::DirListing> listing =
        window.session->state->with([](const session::SessionState& s) { return s.listing; });
    // Until a listing is there, a spinner takes its place; no request can be noted then, and
    // carry_out does nothing.
    if (!listing) {
        gui::spinner(16, window.gui_context.get());
        ImGui::SameLine();
        gui::text("Loading…");
    } else {
        remote_folder_browser(*listing, requests);
        // An error doesn't replace the listing: the path above it stays usable, and entries that
        // came along are still drawn.
        if (listing->error) gui::text_wrapped(*listing->error, gui::FontStyle::Regular, 12, gui::colour::danger);
        remote_entries(listing->entries, requests);
    }
    carry_out(window, requests);

    drop_hint_box();
    open_received_folder(window);

    const std::vector<session::Transfer> transfers =
        window.session->state->with([](const session::SessionState& s) { return s.transfers; });
    // Leaving here also skips the timed repaint at the end, so a panel without transfers doesn't
    // keep redrawing on their account.
    if (transfers.empty()) return;
    rule(gui::colour::divider);
    gui::text("TRANSFERS", gui::FontStyle::Strong, 12, gui::colour::secondary_text);
    // A size of 0 in both directions fills what is left of the panel, which is why the transfers
    // come last.
    ImGui::BeginChild("transfers", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
    transfer_list(transfers);
    ImGui::EndChild();
    // Progress moves on without input; finished and failed rows keep it going too, as they're cheap.
    if (window.gui_context) window.gui_context->request_repaint_after(250ms);
}

}  // namespace session_ui
