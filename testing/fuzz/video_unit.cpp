// Decodes arbitrary bytes as H.264 access units and converts every picture to RGB: the path a
// host's Video messages take. The input is split into units at each 0xFF 0xFE pair so that one
// input can hold parameter sets and pictures in separate units. One decoder serves every input,
// reset before each, so that no input sees what an earlier one left in it.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <link.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>

#include "session/video.h"

// The decoder library's large heap blocks are kept from one input to the next.
//
// A reset (the library's Uninitialize and Initialize) frees three blocks, 3.9 MB in all, asks for
// the same three again and zeroes them. AddressSanitizer's allocator gives every block of 128 KiB
// or more a mapping of its own and unmaps it when the block is released, so each reset touched
// about 1,070 new pages (the blocks and their shadow): some 13 ms of page faults and first
// touches, against 0.1 ms for the same reset without the sanitizer, whose heap reuses its pages,
// and 0.1 ms for decoding a typical input. No run-time option of the sanitizer's allocator keeps
// those mappings: without its quarantine, allocation stack traces and fills, and with its shadow
// cleared in place, a reset took a tenth less.
//
// So a block the library frees is kept here and handed back when the library asks for that size
// again, once a later block of that size has been freed. A kept block stays poisoned: the
// project's code reading a picture the decoder has released is still reported, as a use after
// poison. A block handed back is made addressable over exactly its size (the allocator's redzone
// after it stays) and filled as the allocator fills a new one, so that an input sees the same
// bytes as in a fresh process. Only blocks that the library itself asks for and frees are kept;
// the project's code allocates from the sanitizer as before.

// The sanitizer run-time's own malloc and free, to which its weak malloc and free forward (the
// names clang 16's run-time gives them); the definitions below take the weak ones' place.
extern "C" void* __interceptor_malloc(std::size_t size);
extern "C" void __interceptor_free(void* block);

namespace {

// Blocks below this size come from the allocator's size classes, which reuse their memory.
constexpr std::size_t large_block = std::size_t{1} << 17;
// What the allocator writes into a new block (its malloc_fill_byte and max_malloc_fill_size, at
// their defaults); the rest of a new large block is the zeroes of a new mapping.
constexpr unsigned char new_block_fill = 0xbe;
constexpr std::size_t new_block_fill_size = 4096;
// At most this many blocks and bytes are kept; beyond that the oldest are released. Between resets
// the three blocks the last one freed are kept; the rest holds the pictures of a large stream.
constexpr std::size_t kept_most = 128;
constexpr std::size_t kept_bytes_most = std::size_t{256} << 20;

struct Kept {
    void* block;
    std::size_t size;
};
Kept kept[kept_most];  // oldest first
std::size_t kept_count = 0;
std::size_t kept_bytes = 0;
std::atomic_flag kept_lock = ATOMIC_FLAG_INIT;

struct KeptLock {
    KeptLock() {
        while (kept_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~KeptLock() { kept_lock.clear(std::memory_order_release); }
};

// The decoder library's code, once a decoder has loaded it.
std::atomic<std::uintptr_t> library_begin{0};
std::atomic<std::uintptr_t> library_end{0};

void find_library() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) -> int {
            std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            name.remove_prefix(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
            if (!name.starts_with("libopenh264.")) return 0;
            std::uintptr_t begin = UINTPTR_MAX;
            std::uintptr_t end = 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
                begin = std::min<std::uintptr_t>(begin, info->dlpi_addr + segment.p_vaddr);
                end = std::max<std::uintptr_t>(end, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
            }
            if (begin >= end) return 0;
            library_begin.store(begin, std::memory_order_relaxed);
            library_end.store(end, std::memory_order_relaxed);
            return 1;
        },
        nullptr);
}

__attribute__((no_sanitize("address", "undefined", "coverage"))) bool from_library(const void* caller) {
    const auto at = reinterpret_cast<std::uintptr_t>(caller);
    return at >= library_begin.load(std::memory_order_relaxed) && at < library_end.load(std::memory_order_relaxed);
}

// The oldest kept block of exactly `size` bytes, made as a new one, or null. The block of each
// size freed last is not handed back: a block a reset frees stays poisoned through the input that
// follows, unless that input has the library free another block of its size.
__attribute__((no_sanitize("coverage"))) void* take(std::size_t size) {
    void* block = nullptr;
    {
        KeptLock lock;
        const auto sized = [size](const Kept& k) { return k.size == size; };
        const auto oldest = std::find_if(kept, kept + kept_count, sized);
        if (oldest != kept + kept_count && std::find_if(oldest + 1, kept + kept_count, sized) != kept + kept_count) {
            block = oldest->block;
            std::copy(oldest + 1, kept + kept_count, oldest);
            --kept_count;
            kept_bytes -= size;
        }
    }
    if (block == nullptr) return nullptr;
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    auto* bytes = static_cast<unsigned char*>(block);
    std::memset(bytes, new_block_fill, new_block_fill_size);
    std::memset(bytes + new_block_fill_size, 0, size - new_block_fill_size);
    return block;
}

// Keeps a large block the library frees; false when it must go to the allocator. A block freed
// twice is released at the second free, which the allocator then reports.
__attribute__((no_sanitize("coverage"))) bool keep(void* block) {
    Kept released[kept_most];
    std::size_t released_count = 0;
    bool kept_it = false;
    {
        KeptLock lock;
        const auto twice = std::find_if(kept, kept + kept_count, [&](const Kept& k) { return k.block == block; });
        if (twice != kept + kept_count) {
            released[released_count++] = *twice;
            kept_bytes -= twice->size;
            std::copy(twice + 1, kept + kept_count, twice);
            --kept_count;
        } else if (__sanitizer_get_ownership(block)) {
            const std::size_t size = __sanitizer_get_allocated_size(block);
            if (size >= large_block && size <= kept_bytes_most) {
                std::size_t oldest = 0;
                while (kept_count - oldest == kept_most || kept_bytes + size > kept_bytes_most) {
                    kept_bytes -= kept[oldest].size;
                    released[released_count++] = kept[oldest++];
                }
                std::copy(kept + oldest, kept + kept_count, kept);
                kept_count -= oldest;
                ASAN_POISON_MEMORY_REGION(block, size);
                kept[kept_count++] = Kept{block, size};
                kept_bytes += size;
                kept_it = true;
            }
        }
    }
    for (std::size_t i = 0; i < released_count; ++i) __interceptor_free(released[i].block);
    return kept_it;
}

}  // namespace

// The sanitizer's start-up frees memory through these before it is ready to check anything, so
// they carry no instrumentation; what they call once the library is loaded does. None of it is
// counted as coverage: what the allocator does is no property of the input.
extern "C" __attribute__((no_sanitize("address", "undefined", "coverage"))) void* malloc(std::size_t size) {
    if (size >= large_block && from_library(__builtin_return_address(0))) {
        if (void* block = take(size)) return block;
    }
    return __interceptor_malloc(size);
}

extern "C" __attribute__((no_sanitize("address", "undefined", "coverage"))) void free(void* block) {
    if (block != nullptr && from_library(__builtin_return_address(0)) && keep(block)) return;
    __interceptor_free(block);
}

std::optional<session::VideoDecoder> decoder;

// The first decoder loads the library, whose code the allocation functions above then know.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (auto created = session::VideoDecoder::create()) decoder.emplace(std::move(*created));
    find_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!decoder) {
        auto created = session::VideoDecoder::create();
        if (!created) return 0;
        decoder.emplace(std::move(*created));
    } else if (!decoder->reset()) {
        decoder.reset();
        return 0;
    }
    std::span<const std::uint8_t> rest(data, size);
    std::vector<std::uint8_t> rgb;
    while (true) {
        std::size_t cut = 0;
        while (cut + 1 < rest.size() && !(rest[cut] == 0xFF && rest[cut + 1] == 0xFE)) ++cut;
        const bool last = cut + 1 >= rest.size();
        const auto unit = last ? rest : rest.first(cut);
        auto picture = decoder->decode(unit);
        if (picture && picture->has_value()) {
            const session::I420View& view = **picture;
            rgb.assign(std::size_t{view.width} * view.height * 3, 0);
            session::i420_to_rgb(view, rgb);
        }
        if (last) break;
        rest = rest.subspan(cut + 2);
    }
    return 0;
}
