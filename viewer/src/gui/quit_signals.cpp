#include "gui/quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <SDL.h>

#include "threads.h"

namespace gui {

namespace {

std::atomic<bool> loop_runs{false};
// The handlers write a byte here; the "quit" thread turns it into SDL's quit event (SDL's event
// queue can't be used from a signal handler).
int quit_pipe[2] = {-1, -1};

void on_quit_signal(int) {
    if (!loop_runs.load()) _exit(0);
    const int saved = errno;
    const char byte = 'q';
    (void)!::write(quit_pipe[1], &byte, 1);
    errno = saved;
}

void quit_thread_main() {
    for (;;) {
        char byte = 0;
        const ssize_t got = ::read(quit_pipe[0], &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    }
}

}  // namespace

void install_quit_signals() {
    if (quit_pipe[0] >= 0) return;
    // The write end never blocks a handler: with the pipe full a quit is on its way already.
    if (::pipe2(quit_pipe, O_CLOEXEC) != 0) return;
    ::fcntl(quit_pipe[1], F_SETFL, ::fcntl(quit_pipe[1], F_GETFL) | O_NONBLOCK);
    // The thread lives as long as the process.
    if (!protocol::try_spawn_detached("quit", quit_thread_main)) {
        ::close(quit_pipe[0]);
        ::close(quit_pipe[1]);
        quit_pipe[0] = quit_pipe[1] = -1;
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void quit_signals_reach_the_loop() { loop_runs.store(true); }

void quit_signals_end_the_process() { loop_runs.store(false); }

}  // namespace gui
