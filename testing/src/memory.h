// How much memory the process holds, for tests that check that outside input can't make the
// program hold memory without bound.
#pragma once

#include <cstdint>

namespace testing_support {

// Bytes of the process resident in memory now (the second field of /proc/self/statm times the page
// size); 0 when it can't be read.
std::uint64_t resident_bytes();

// The memory the program holds now: its resident bytes, except in a sanitizer build, whose
// allocator keeps freed memory in quarantine (resident, but no longer the program's): there the
// bytes allocated and not yet freed.
std::uint64_t memory_in_use();

// False in a sanitizer build, whose runtime reserves far more address space than any limit of it
// (RLIMIT_AS) would let a program have: there the limit isn't set.
bool address_space_can_be_limited();

}  // namespace testing_support
