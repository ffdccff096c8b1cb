// Per-pixel NDVI arithmetic, shared by the CUDA kernel and the CPU path so
// that both produce the same bits.
#pragma once

#include <cmath>

#if defined(__CUDACC__)
#define VEGIDX_HOST_DEVICE __host__ __device__
#else
#define VEGIDX_HOST_DEVICE
#endif

namespace vegidx {

// The double nearest to 1e-6 (bit pattern 0x3EB0C6F7A0B5ED8D). Added to the
// denominator so that it is never exactly zero.
constexpr double kDenominatorOffset = 0x1.0c6f7a0b5ed8dp-20;

// The one NaN every NaN result becomes: the quiet NaN 0x7FC00000. Left alone,
// x86 would keep an input NaN's payload and sign, or give 0xFFC00000 for
// inf / inf, and NVIDIA hardware its own 0x7FFFFFFF.
VEGIDX_HOST_DEVICE inline float canonical_nan() {
#if defined(__CUDA_ARCH__)
    return __int_as_float(0x7FC00000);
#else
    return __builtin_bit_cast(float, 0x7FC00000u);
#endif
}

// NDVI = (nir - red) / (nir + red + 1e-6).
// The difference and the sum are rounded to float first, then widened to
// double (exact); the offset is added and the quotient formed with IEEE
// double division, and the result is rounded to the nearest float. Nothing is
// clamped: NaN, infinities and values outside [-1, 1] pass through as the
// arithmetic gives them, except that every NaN is canonical_nan(). A select,
// not a branch, so the CPU loop stays vectorised. Must be compiled without
// fast-math, FMA contraction or flush-to-zero, and run without flush-to-zero
// or denormals-are-zero.
VEGIDX_HOST_DEVICE inline float ndvi_pixel(float red, float nir) {
    const float difference = nir - red;
    const float sum = nir + red;
    const double denominator = static_cast<double>(sum) + kDenominatorOffset;
    const float quotient = static_cast<float>(static_cast<double>(difference) / denominator);
    return quotient == quotient ? quotient : canonical_nan();
}

// Int16 delivery: round-half-even(NDVI x 10000), the band's scale 0.0001
// giving NDVI back. NaN becomes the nodata value; values beyond what Int16
// holds besides nodata (from inputs outside [0, inf)) are clamped.
constexpr double kInt16Scale = 10000.0;
constexpr short kInt16Nodata = -32768;
constexpr double kInt16Largest = 32767.0;

// NDVI x 10000 is exact in double, so rounding it is the only rounding. Done
// by hand rather than with nearbyint, which follows the thread's rounding mode.
// `scale` other than kInt16Scale: whole numbers (counts, dates) are written
// as they are with scale 1.
inline short quantise_int16(float ndvi, double scale = kInt16Scale) {
    if (ndvi != ndvi) {
        return kInt16Nodata;
    }
    const double scaled = static_cast<double>(ndvi) * scale;
    if (scaled >= kInt16Largest) {
        return static_cast<short>(kInt16Largest);
    }
    if (scaled <= -kInt16Largest) {
        return static_cast<short>(-kInt16Largest);
    }
    const double floor_value = std::floor(scaled);
    const double fraction = scaled - floor_value;
    const long whole = static_cast<long>(floor_value);
    const long rounded = fraction > 0.5 || (fraction == 0.5 && (whole & 1) != 0) ? whole + 1 : whole;
    return static_cast<short>(rounded);
}

}  // namespace vegidx
