#include "clipboard_text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <SDL.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>

namespace platform::clipboard {

namespace {

using Clock = std::chrono::steady_clock;

// How often SDL's events are pumped while an answer is awaited.
constexpr int pump_interval_ms = 5;

// The Xlib calls the reader makes.
struct Xlib {
    Display* (*open_display)(const char*) = nullptr;
    Atom (*intern_atom)(Display*, const char*, Bool) = nullptr;
    Window (*default_root_window)(Display*) = nullptr;
    Window (*create_simple_window)(Display*, Window, int, int, unsigned, unsigned, unsigned, unsigned long,
                                   unsigned long) = nullptr;
    int (*select_input)(Display*, Window, long) = nullptr;
    Window (*get_selection_owner)(Display*, Atom) = nullptr;
    int (*convert_selection)(Display*, Atom, Atom, Atom, Window, Time) = nullptr;
    int (*get_window_property)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*,
                               unsigned long*, unsigned char**) = nullptr;
    int (*delete_property)(Display*, Window, Atom) = nullptr;
    int (*free)(void*) = nullptr;
    int (*pending)(Display*) = nullptr;
    int (*next_event)(Display*, XEvent*) = nullptr;
    int (*connection_number)(Display*) = nullptr;
    int (*flush)(Display*) = nullptr;
};

template <class F>
bool bind(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}

// Xlib, as SDL's X11 driver has loaded it (else loaded now); absent when it can't be had. It stays
// loaded.
const Xlib* xlib() {
    static const std::optional<Xlib> loaded = []() -> std::optional<Xlib> {
        void* library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (!library) library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!library) return std::nullopt;
        Xlib x;
        const bool bound = bind(library, "XOpenDisplay", x.open_display) && bind(library, "XInternAtom", x.intern_atom) &&
                           bind(library, "XDefaultRootWindow", x.default_root_window) &&
                           bind(library, "XCreateSimpleWindow", x.create_simple_window) &&
                           bind(library, "XSelectInput", x.select_input) &&
                           bind(library, "XGetSelectionOwner", x.get_selection_owner) &&
                           bind(library, "XConvertSelection", x.convert_selection) &&
                           bind(library, "XGetWindowProperty", x.get_window_property) &&
                           bind(library, "XDeleteProperty", x.delete_property) && bind(library, "XFree", x.free) &&
                           bind(library, "XPending", x.pending) && bind(library, "XNextEvent", x.next_event) &&
                           bind(library, "XConnectionNumber", x.connection_number) && bind(library, "XFlush", x.flush);
        if (!bound) return std::nullopt;
        return x;
    }();
    return loaded ? &*loaded : nullptr;
}

// The reader's connection to one display, with an unmapped window of its own that receives the
// selection, and the atoms it names.
struct Connection {
    std::string display_name;
    Display* display = nullptr;
    Window window = 0;
    Atom clipboard = 0, utf8 = 0, incr = 0, property = 0;
    Window written = None;  // SDL's window that took the clipboard for the text written last
};

// False once the server has closed the connection (a server gone, and another started later under
// the same name): Xlib would end the process at the connection's next use.
bool alive(const Xlib& x, const Connection& c) {
    char byte = 0;
    const ssize_t got = recv(x.connection_number(c.display), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

// The connection to the display SDL uses ($DISPLAY), opened the first time; null when it can't be
// opened. It stays open for the process's lifetime (a display named anew gets a connection of its
// own, and so does one whose server has gone: that connection is left as it is).
Connection* connection(const Xlib& x) {
    static std::mutex mutex;
    // Never destroyed: the connections stay open until the process ends.
    static auto& connections = *new std::vector<std::unique_ptr<Connection>>();
    const char* named = std::getenv("DISPLAY");
    const std::string name = named ? named : "";
    std::lock_guard lock(mutex);
    for (const auto& open : connections) {
        if (open->display_name != name || !open->display) continue;
        if (alive(x, *open)) return open.get();
        open->display_name.clear();
    }
    auto made = std::make_unique<Connection>();
    made->display_name = name;
    if (Display* display = x.open_display(name.empty() ? nullptr : name.c_str())) {
        made->display = display;
        made->window = x.create_simple_window(display, x.default_root_window(display), 0, 0, 1, 1, 0, 0, 0);
        x.select_input(display, made->window, PropertyChangeMask);
        made->clipboard = x.intern_atom(display, "CLIPBOARD", False);
        made->utf8 = x.intern_atom(display, "UTF8_STRING", False);
        made->incr = x.intern_atom(display, "INCR", False);
        made->property = x.intern_atom(display, "VARNHOLT_CLIPBOARD", False);
    }
    connections.push_back(std::move(made));
    Connection* got = connections.back().get();
    return got->display ? got : nullptr;
}

// Waits for an event that `wanted` accepts, pumping SDL's events meanwhile; false when `patience`
// passed first.
bool wait_for(const Xlib& x, const Connection& c, std::chrono::milliseconds patience,
              const std::function<bool(const XEvent&)>& wanted) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
        while (x.pending(c.display) > 0) {
            XEvent event;
            x.next_event(c.display, &event);
            if (wanted(event)) return true;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // SDL answers for a text this program owns only while its events are pumped.
        SDL_PumpEvents();
        pollfd ready{x.connection_number(c.display), POLLIN, 0};
        poll(&ready, 1, static_cast<int>(std::min<long long>(left, pump_interval_ms)));
    }
}

// A property of the reader's window as it stands, deleted as it is read (which, during an
// incremental transfer, asks the owner for the next piece).
struct Property {
    Atom type = None;
    std::string bytes;
};
std::optional<Property> take_property(const Xlib& x, const Connection& c) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (x.get_window_property(c.display, c.window, c.property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                              &items, &after, &data) != Success) {
        return std::nullopt;
    }
    Property property;
    property.type = type;
    // Text comes in 8-bit items.
    if (data && format == 8) property.bytes.assign(reinterpret_cast<const char*>(data), items);
    if (data) x.free(data);
    return property;
}

std::optional<std::string> read_sdl() {
    char* text = SDL_GetClipboardText();
    if (text == nullptr) return std::nullopt;
    std::string copy(text);
    SDL_free(text);
    // SDL gives an empty text when the clipboard holds none or can't be read.
    if (copy.empty()) return std::nullopt;
    return copy;
}

std::optional<std::string> read_x11(const Xlib& x, Connection& c, std::chrono::milliseconds patience) {
    // What is left of an earlier read that ran out of time.
    while (x.pending(c.display) > 0) {
        XEvent stale;
        x.next_event(c.display, &stale);
    }
    x.delete_property(c.display, c.window, c.property);
    // Whatever SDL asked of the server reaches it first.
    SDL_PumpEvents();
    const Window owner = x.get_selection_owner(c.display, c.clipboard);
    if (owner == None) return std::nullopt;
    // The text this program wrote: SDL has it.
    if (owner == c.written) return read_sdl();
    x.convert_selection(c.display, c.clipboard, c.utf8, c.property, c.window, CurrentTime);
    x.flush(c.display);

    bool converted = false;
    const bool answered = wait_for(x, c, patience, [&](const XEvent& event) {
        if (event.type != SelectionNotify || event.xselection.requestor != c.window) return false;
        converted = event.xselection.property != None;
        return true;
    });
    if (!answered || !converted) return std::nullopt;
    std::optional<Property> first = take_property(x, c);
    if (!first) return std::nullopt;
    if (first->type != c.incr) {
        if (first->bytes.empty()) return std::nullopt;
        return std::move(first->bytes);
    }

    // An incremental transfer: taking the INCR property asked for the first piece; each piece comes
    // as a new value of the property, and an empty one ends the text.
    std::string text;
    for (;;) {
        const bool piece = wait_for(x, c, patience, [&](const XEvent& event) {
            return event.type == PropertyNotify && event.xproperty.window == c.window &&
                   event.xproperty.atom == c.property && event.xproperty.state == PropertyNewValue;
        });
        if (!piece) return std::nullopt;
        std::optional<Property> next = take_property(x, c);
        if (!next) return std::nullopt;
        if (next->bytes.empty()) break;
        text += next->bytes;
    }
    if (text.empty()) return std::nullopt;
    return text;
}


// The reader's connection when SDL draws on X11 and Xlib can be had, else null.
Connection* x11_connection(const Xlib*& x) {
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || std::string_view(driver) != "x11") return nullptr;
    x = xlib();
    return x ? connection(*x) : nullptr;
}

}  // namespace

std::optional<std::string> read_text(std::chrono::milliseconds patience) {
    const Xlib* x = nullptr;
    if (Connection* c = x11_connection(x)) return read_x11(*x, *c, patience);
    return read_sdl();
}

std::expected<void, std::string> write_text(const std::string& text) {
    if (SDL_SetClipboardText(text.c_str()) != 0) return std::unexpected(std::string(SDL_GetError()));
    const Xlib* x = nullptr;
    if (Connection* c = x11_connection(x)) {
        // SDL's request to take the clipboard reaches the server first.
        SDL_PumpEvents();
        c->written = x->get_selection_owner(c->display, c->clipboard);
    }
    return {};
}

}  // namespace platform::clipboard
