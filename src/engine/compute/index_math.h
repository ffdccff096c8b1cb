// Per-pixel arithmetic of the indices other than NDVI, shared by the CUDA
// kernel and the CPU path so that both produce the same bits: each formula
// in double precision from the calibrated float32 band values, in the order
// it is written (as numpy evaluates the same expression in float64), rounded
// once to float. A zero or non-finite denominator gives NaN, as every NaN
// result is the canonical one. Must be compiled without fast-math or FMA
// contraction, and run without flush-to-zero.
#pragma once

#include <cmath>

#include "engine/compute/ndvi_math.h"

namespace vegidx {

// numerator / denominator rounded to float; NaN when the denominator is 0 or
// not finite, or the quotient is NaN. The tests are combined without
// short-circuits into one select, so that the CPU loops stay vectorised.
VEGIDX_HOST_DEVICE inline float index_ratio(double numerator, double denominator) {
    const bool usable = (denominator != 0.0) & (denominator - denominator == 0.0);
    const float value = static_cast<float>(numerator / denominator);
    return (usable & (value == value)) ? value : canonical_nan();
}

// (a - b) / (a + b).
VEGIDX_HOST_DEVICE inline float normalized_difference(float a, float b) {
    const double x = a, y = b;
    return index_ratio(x - y, x + y);
}

// EVI = 2.5 (N - R) / (N + 6 R - 7.5 B + 1).
VEGIDX_HOST_DEVICE inline float evi_pixel(float blue, float red, float nir) {
    const double b = blue, r = red, n = nir;
    return index_ratio(2.5 * (n - r), n + 6.0 * r - 7.5 * b + 1.0);
}

// EVI2 = 2.5 (N - R) / (N + 2.4 R + 1).
VEGIDX_HOST_DEVICE inline float evi2_pixel(float red, float nir) {
    const double r = red, n = nir;
    return index_ratio(2.5 * (n - r), n + 2.4 * r + 1.0);
}

// SAVI = 1.5 (N - R) / (N + R + 0.5), with L = 0.5.
VEGIDX_HOST_DEVICE inline float savi_pixel(float red, float nir) {
    const double r = red, n = nir;
    return index_ratio(1.5 * (n - r), n + r + 0.5);
}

// MSAVI = (2 N + 1 - sqrt((2 N + 1)^2 - 8 (N - R))) / 2; NaN where the root's
// argument is negative or the inputs are not finite.
VEGIDX_HOST_DEVICE inline float msavi_pixel(float red, float nir) {
    const double r = red, n = nir;
    const double a = 2.0 * n + 1.0;
    const float value = static_cast<float>((a - std::sqrt(a * a - 8.0 * (n - r))) / 2.0);
    return value == value ? value : canonical_nan();
}

}  // namespace vegidx
