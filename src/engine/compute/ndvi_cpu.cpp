#include "engine/compute/compute_ndvi.h"
#include "engine/compute/ndvi_math.h"

// Function multi-versioning exists for x86 only; elsewhere (aarch64 has NEON
// as its baseline) the one default build serves.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define VEGIDX_X86_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef VEGIDX_X86_CLONES
#define VEGIDX_X86_CLONES
#endif

namespace vegidx {

// A plain loop over independent elements; the compiler vectorises the
// float->double widening and the double division without changing a bit
// (IEEE operations, no contraction). An AVX2 clone, picked at load time where
// the processor has it, divides four doubles at a time instead of two.
VEGIDX_X86_CLONES
void compute_ndvi_host(const float* __restrict red, const float* __restrict nir,
                       float* __restrict out, int n) {
    for (int i = 0; i < n; ++i) {
        out[i] = ndvi_pixel(red[i], nir[i]);
    }
}

}  // namespace vegidx
