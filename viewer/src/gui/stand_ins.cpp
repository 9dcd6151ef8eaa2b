#include "gui/stand_ins.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <imgui.h>

#include "unicode.h"

namespace gui {

namespace {

// Assigned in order of first sight; a stand-in never changes its character during a run, so a
// text that went to the toolkit earlier comes back the same.
struct Table {
    std::mutex mutex;
    std::unordered_map<char32_t, char32_t> stand_ins;  // character -> stand-in
    std::vector<char32_t> originals;                   // stand-in - first_stand_in -> character
};
Table& table() {
    static Table shared;
    return shared;
}

bool is_stand_in(char32_t c) { return c >= first_stand_in && c < first_stand_in + stand_in_count; }
// The fonts keep their icons under these codes.
bool is_c1_control(char32_t c) { return c >= 0x80 && c < 0xA0; }

char32_t assign(Table& t, char32_t c) {
    if (auto found = t.stand_ins.find(c); found != t.stand_ins.end()) return found->second;
    if (t.originals.size() >= stand_in_count) return 0xFFFD;
    const char32_t stand_in = first_stand_in + static_cast<char32_t>(t.originals.size());
    t.originals.push_back(c);
    t.stand_ins.emplace(c, stand_in);
    return stand_in;
}

// Only the C1 controls (led by 0xC2) and three- and four-byte sequences from U+E000 can hold a
// character of either direction.
bool plain(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0xEE || byte == 0xC2) return false;
    }
    return true;
}

// The text with each character decoded and passed through `map`; ill-formed bytes stay as they
// are.
template <class Map>
std::string mapped(std::string_view text, Map&& map) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        std::optional<char32_t> c = unicode::decode_at(text, pos);
        if (!c) {
            out.append(text.substr(start, pos - start));
            continue;
        }
        unicode::append(out, map(*c));
    }
    return out;
}

}  // namespace

bool needs_stand_in(char32_t c) { return c > 0xFFFF || is_stand_in(c) || is_c1_control(c); }

char32_t stand_in_for(char32_t c) {
    if (!needs_stand_in(c)) return c;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return assign(t, c);
}

char32_t original_of(char32_t shown) {
    if (!is_stand_in(shown)) return shown;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const std::size_t index = shown - first_stand_in;
    // A value of the block that was never handed out can't come from the toolkit's text.
    return index < t.originals.size() ? t.originals[index] : 0xFFFD;
}

std::string to_toolkit(std::string_view text) {
    if (plain(text)) return std::string(text);
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return mapped(text, [&](char32_t c) { return needs_stand_in(c) ? assign(t, c) : c; });
}

std::string from_toolkit(std::string_view text) {
    if (plain(text)) return std::string(text);
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return mapped(text, [&](char32_t c) {
        if (!is_stand_in(c)) return c;
        const std::size_t index = c - first_stand_in;
        return index < t.originals.size() ? t.originals[index] : char32_t{0xFFFD};
    });
}

namespace {
// Held texts and the number of frames begun when each was typed.
struct Held {
    std::string text;
    int frames;
};
std::vector<Held>& held() {
    static std::vector<Held> texts;
    return texts;
}
}  // namespace

bool hold_typed_text(std::string_view text) {
    std::vector<Held>& texts = held();
    const int frames = ImGui::GetCurrentContext() ? ImGui::GetFrameCount() : 0;
    // What was held before the last frame began went unread.
    std::erase_if(texts, [&](const Held& h) { return h.frames < frames; });
    bool needs = !texts.empty();
    std::size_t pos = 0;
    while (!needs && pos < text.size()) {
        std::optional<char32_t> c = unicode::decode_at(text, pos);
        needs = c && needs_stand_in(*c);
    }
    if (!needs) return false;
    texts.push_back(Held{to_toolkit(text), frames});
    return true;
}

std::string take_typed_text() {
    std::vector<Held>& texts = held();
    const int frames = ImGui::GetCurrentContext() ? ImGui::GetFrameCount() : 0;
    std::string out;
    for (const Held& h : texts) {
        if (h.frames >= frames - 1) out += h.text;
    }
    texts.clear();
    return out;
}

ClipboardStandIns::ClipboardStandIns() {
    ImGuiIO& io = ImGui::GetIO();
    get_ = io.GetClipboardTextFn;
    set_ = io.SetClipboardTextFn;
    data_ = io.ClipboardUserData;
    io.GetClipboardTextFn = &ClipboardStandIns::get;
    io.SetClipboardTextFn = &ClipboardStandIns::set;
    io.ClipboardUserData = this;
}

ClipboardStandIns::~ClipboardStandIns() {
    ImGuiIO& io = ImGui::GetIO();
    io.GetClipboardTextFn = get_;
    io.SetClipboardTextFn = set_;
    io.ClipboardUserData = data_;
}

const char* ClipboardStandIns::get(void* self) {
    auto* me = static_cast<ClipboardStandIns*>(self);
    const char* text = me->get_ ? me->get_(me->data_) : nullptr;
    if (!text) return nullptr;
    me->pasted_ = to_toolkit(text);
    return me->pasted_.c_str();
}

void ClipboardStandIns::set(void* self, const char* text) {
    auto* me = static_cast<ClipboardStandIns*>(self);
    if (me->set_) me->set_(me->data_, from_toolkit(text ? text : "").c_str());
}

}  // namespace gui
