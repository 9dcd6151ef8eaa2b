// Allocations system libraries keep until the process ends, which are not ours to fix, so the
// leak checker of the sanitizer build leaves them out: the D-Bus connection SDL's video start-up
// opens, and what the sound server's client library (SDL's PulseAudio driver) never frees.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n"
           "leak:libpulse.so\n"
           "leak:libpulsecommon\n";
}
