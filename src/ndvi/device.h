// The compute paths behind the pipeline: the CUDA runtime, and a CPU stand-in
// offering the same operations (allocate, copy in, compute, copy out, free).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vegidx {

enum class Backend { cpu, cuda };

// Picks the path from VEGIDX_DEVICE:
//   "auto" (or unset/empty): CUDA when a usable device is present, else the
//          CPU; `fallback_reason` then says why CUDA is not used.
//   "cpu":  the CPU path.
//   "cuda": the CUDA path; throws std::runtime_error with CUDA's reason when it
//           is unusable.
// Any other value throws std::invalid_argument.
Backend choose_backend(std::string& fallback_reason);

const char* backend_name(Backend backend);

struct DeviceFree {
    Backend backend;
    void operator()(float* memory) const noexcept;
};
using DeviceBuffer = std::unique_ptr<float[], DeviceFree>;

// `count` floats of the backend's memory. Throws on failure.
DeviceBuffer device_alloc(Backend backend, std::size_t count);

void copy_to_device(Backend backend, float* device, const float* host, std::size_t count);
void copy_to_host(Backend backend, float* host, const float* device, std::size_t count);

// NDVI of the first `n` elements of the device buffers; returns once the
// result is complete.
void device_compute(Backend backend, const float* red, const float* nir, float* out, int n);

}  // namespace vegidx
