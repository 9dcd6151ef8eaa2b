// The vector instruction sets the pixel kernels (video conversion, texture expansion) are written
// for, and the best one this processor runs.
#pragma once

namespace viewer {

// From least to most: every processor; AVX2 with FMA; AVX-512 F, BW, VL and VBMI.
enum class Simd { Portable, Avx2, Avx512 };

Simd best_simd();

// `wanted` when this processor runs it, else the best it runs below it.
Simd usable_simd(Simd wanted);

}  // namespace viewer
