// Opens arbitrary bytes as a recording file. Every indexed record must lie within the file, in
// file order, and read back with its full length.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "recording/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("recording", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    auto opened = recording::Recording::open("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    if (!opened) return 0;
    std::uint64_t end = 0;
    for (const recording::RecordEntry& entry : opened->index) {
        if (entry.offset < end + recording::record_head_size || entry.offset + entry.len > size) std::abort();
        if (entry.keyframe && (entry.kind != 1 || entry.len == 0 || data[entry.offset] != 1)) std::abort();
        if (opened->read_payload(entry).size() != entry.len) std::abort();
        end = entry.offset + entry.len;
    }
    return 0;
}
