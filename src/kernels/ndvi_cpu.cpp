#include "kernels/compute_ndvi.h"
#include "kernels/ndvi_math.h"

namespace vegidx {

// A plain loop over independent elements; the compiler vectorises the
// float->double widening and the double division without changing a bit.
void compute_ndvi_host(const float* __restrict red, const float* __restrict nir,
                       float* __restrict out, int n) {
    for (int i = 0; i < n; ++i) {
        out[i] = ndvi_pixel(red[i], nir[i]);
    }
}

}  // namespace vegidx
