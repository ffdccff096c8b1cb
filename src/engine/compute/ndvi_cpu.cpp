#include "engine/compute/clones.h"
#include "engine/compute/compute_ndvi.h"
#include "engine/compute/ndvi_math.h"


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
