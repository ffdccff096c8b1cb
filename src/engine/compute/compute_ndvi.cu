#include "engine/compute/compute_ndvi.h"

#include <cstdint>

#include "engine/compute/ndvi_math.h"

// One thread per pixel. The block size is taken from the launch.
__global__ void compute_ndvi(const float* red, const float* nir, float* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) {
        return;
    }
    out[i] = vegidx::ndvi_pixel(red[i], nir[i]);
}

namespace vegidx {

cudaError_t launch_compute_ndvi(const float* red, const float* nir, float* out, int n) {
    if (n <= 0) {
        return cudaSuccess;
    }
    // ceil(n / kThreadsPerBlock), formed in 64 bits: at most 2^23 blocks for
    // any int n.
    const auto blocks = static_cast<unsigned>(
        (static_cast<std::uint64_t>(static_cast<std::int64_t>(n)) + kThreadsPerBlock - 1) /
        kThreadsPerBlock);
    compute_ndvi<<<dim3(blocks, 1, 1), dim3(kThreadsPerBlock, 1, 1), 0, 0>>>(red, nir, out, n);
    return cudaGetLastError();
}

cudaError_t probe_compute_ndvi(cudaFuncAttributes* attributes) {
    return cudaFuncGetAttributes(attributes, compute_ndvi);
}

}  // namespace vegidx
