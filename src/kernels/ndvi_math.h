// Per-pixel NDVI arithmetic, shared by the CUDA kernel and the CPU path so
// that both produce the same bits.
#pragma once

#if defined(__CUDACC__)
#define VEGIDX_HOST_DEVICE __host__ __device__
#else
#define VEGIDX_HOST_DEVICE
#endif

namespace vegidx {

// The double nearest to 1e-6 (bit pattern 0x3EB0C6F7A0B5ED8D). Added to the
// denominator so that it is never exactly zero.
constexpr double kDenominatorOffset = 0x1.0c6f7a0b5ed8dp-20;

// NDVI = (nir - red) / (nir + red + 1e-6).
// The difference and the sum are rounded to float first, then widened to
// double (exact); the offset is added and the quotient formed with IEEE
// double division, and the result is rounded to the nearest float. Nothing is
// clamped: NaN, infinities and values outside [-1, 1] pass through as the
// arithmetic gives them. Must be compiled without fast-math, FMA contraction
// or flush-to-zero.
VEGIDX_HOST_DEVICE inline float ndvi_pixel(float red, float nir) {
    const float difference = nir - red;
    const float sum = nir + red;
    const double denominator = static_cast<double>(sum) + kDenominatorOffset;
    return static_cast<float>(static_cast<double>(difference) / denominator);
}

}  // namespace vegidx
