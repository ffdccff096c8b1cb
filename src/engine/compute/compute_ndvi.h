// Element-wise NDVI over one row chunk: out[i] = ndvi_pixel(red[i], nir[i])
// for 0 <= i < n.
#pragma once

#if defined(VEGIDX_WITH_CUDA) || defined(__CUDACC__)
#include <cuda_runtime_api.h>
#endif

namespace vegidx {

constexpr int kThreadsPerBlock = 256;

// CPU path. The three arrays are host memory and may not overlap.
void compute_ndvi_host(const float* red, const float* nir, float* out, int n);

#if defined(VEGIDX_WITH_CUDA) || defined(__CUDACC__)
// Launches the kernel on the legacy default stream over ceil(n / 256) blocks
// of 256 threads, without waiting for it. The three arrays are device memory.
// Returns the launch status; n <= 0 launches nothing.
cudaError_t launch_compute_ndvi(const float* red, const float* nir, float* out, int n);

// Whether the current device has an image of the kernel (cudaSuccess) or why not.
cudaError_t probe_compute_ndvi(cudaFuncAttributes* attributes);
#endif

}  // namespace vegidx
