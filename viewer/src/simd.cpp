/*
 * Detects the processor's level on the first call, keeps it for later ones, and lowers a wanted
 * level to it by comparing enum values, whose order must therefore stay ascending.
 */
#include "simd.h"

namespace viewer {

Simd best_simd() {
    static const Simd best = [] {
        if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return Simd::Portable;
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
            __builtin_cpu_supports("avx512vbmi")) {
            return Simd::Avx512;
        }
        return Simd::Avx2;
    }();
    return best;
}

Simd usable_simd(Simd wanted) { return static_cast<int>(wanted) <= static_cast<int>(best_simd()) ? wanted : best_simd(); }

}  // namespace viewer
