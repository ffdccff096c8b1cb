// The compute paths behind the pipeline: the CUDA runtime, or the CPU.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vegidx {

enum class Backend { cpu, cuda };

// Picks the path from `setting`, or from VEGIDX_DEVICE when it is empty:
//   "auto" (or unset/empty): CUDA when a usable device is present, else the
//          CPU; `fallback_reason` then says why CUDA is not used.
//   "cpu":  the CPU path.
//   "cuda": the CUDA path; throws std::runtime_error with CUDA's reason when it
//           is unusable.
// Any other value throws std::invalid_argument.
Backend choose_backend(const std::string& setting, std::string& fallback_reason);

struct DeviceFree {
    void operator()(float* memory) const noexcept;
};
using DeviceBuffer = std::unique_ptr<float[], DeviceFree>;

// What one call holds on its compute path: three device buffers of `count`
// floats (red, NIR, result) on CUDA; nothing on the CPU, which computes
// straight from the host buffers.
struct ComputeBuffers {
    Backend backend;
    DeviceBuffer red, nir, result;
};

// Throws std::runtime_error with CUDA's reason when an allocation fails.
ComputeBuffers compute_buffers(Backend backend, std::size_t count);

// NDVI of the first `n` elements of the host arrays `red` and `nir` into
// `out`, complete on return. On CUDA: copy both to the device, launch,
// synchronise, copy the result back.
void compute_chunk(ComputeBuffers& buffers, const float* red, const float* nir, float* out, int n);

}  // namespace vegidx
