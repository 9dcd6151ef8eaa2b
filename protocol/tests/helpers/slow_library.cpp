// A library whose loading takes as long as its loader wants: its constructor, which the dynamic
// loader runs while it holds its lock, tells the file descriptor in VARNHOLT_SLOW_LIBRARY_STARTED
// that it runs and then waits for a byte on the one in VARNHOLT_SLOW_LIBRARY_GO.
#include <cstdlib>

#include <unistd.h>

namespace {

int descriptor(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : -1;
}

__attribute__((constructor)) void hold_the_loading() {
    const int started = descriptor("VARNHOLT_SLOW_LIBRARY_STARTED");
    const int go = descriptor("VARNHOLT_SLOW_LIBRARY_GO");
    if (started < 0 || go < 0) return;
    const char byte = 1;
    (void)!::write(started, &byte, 1);
    char got = 0;
    (void)!::read(go, &got, 1);
}

}  // namespace
