// The CUDA runtime calls the compute path makes, through one table. The
// module only ever uses the runtime's own functions; a test program built
// from these sources can put stand-ins in their place to play a device, so
// that the CUDA path's failures can be tried on a machine without one.
#pragma once

#if defined(VEGIDX_WITH_CUDA)
#include <cstddef>

#include <cuda_runtime_api.h>

namespace vegidx {

struct CudaCalls {
    cudaError_t (*malloc)(void** memory, std::size_t bytes);
    cudaError_t (*free)(void* memory);
    cudaError_t (*host_alloc)(void** memory, std::size_t bytes, unsigned int flags);
    cudaError_t (*free_host)(void* memory);
    cudaError_t (*memcpy)(void* to, const void* from, std::size_t bytes, cudaMemcpyKind kind);
    cudaError_t (*launch)(const float* red, const float* nir, float* out, int n);
    cudaError_t (*synchronize)();
    cudaError_t (*get_device)(int* device);
    cudaError_t (*set_device)(int device);
    cudaError_t (*get_last_error)();
};

// The table in use; the CUDA runtime's functions unless replaced.
CudaCalls& cuda_calls();

}  // namespace vegidx
#endif
