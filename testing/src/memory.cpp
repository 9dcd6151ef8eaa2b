#include "memory.h"

#include <unistd.h>

#include <cstddef>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#define VARNHOLT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNHOLT_ASAN 1
#endif
#endif

#ifdef VARNHOLT_ASAN
// The sanitizer runtime's count of live heap bytes. GCC ships no header for its public
// interface, so it is declared here.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace testing_support {

std::uint64_t resident_bytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr) return 0;
    unsigned long long total = 0;
    unsigned long long resident = 0;
    const int read = std::fscanf(file, "%llu %llu", &total, &resident);
    std::fclose(file);
    if (read != 2) return 0;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t memory_in_use() {
#ifdef VARNHOLT_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return resident_bytes();
#endif
}

bool address_space_can_be_limited() {
#ifdef VARNHOLT_ASAN
    return false;
#else
    return true;
#endif
}

}  // namespace testing_support
