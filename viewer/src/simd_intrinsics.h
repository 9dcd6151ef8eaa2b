// The processor's vector intrinsics, for the files that hold the pixel kernels (included before
// their other headers' templates are used, as the warnings below stay off for the whole file).
#pragma once

// GCC 12's AVX-512 intrinsics start their results from _mm512_undefined_*(), which its own
// uninitialised-value warnings then report at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
