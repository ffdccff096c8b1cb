// The compute paths behind the pipeline: the CUDA runtime, or the CPU.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif
#include <cfenv>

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
// floats (red, NIR, result) on CUDA, and the device they live on; nothing on
// the CPU, which computes straight from the host buffers.
struct ComputeBuffers {
    Backend backend;
    DeviceBuffer red, nir, result;
    int device_number = 0;
};

// Throws std::runtime_error with CUDA's reason when an allocation fails.
ComputeBuffers compute_buffers(Backend backend, std::size_t count);

// Host memory for one chunk's values. On the CUDA path it is page-locked when
// CUDA can give it, so that transfers run at the link's full rate; otherwise
// (and on the CPU path) it is ordinary memory, not zero-filled.
struct HostFree {
    bool page_locked = false;
    void operator()(float* memory) const noexcept;
};
using HostBuffer = std::unique_ptr<float[], HostFree>;

// Throws std::bad_alloc when not even ordinary memory can be had.
HostBuffer host_buffer(Backend backend, std::size_t count);

// NDVI of the first `n` elements of the host arrays `red` and `nir` into
// `out`, complete on return. On CUDA: copy both to the device, launch,
// synchronise, copy the result back. On the CPU, on the calling thread, in
// the default floating-point environment; the thread's own is restored on
// return.
void compute_chunk(ComputeBuffers& buffers, const float* red, const float* nir, float* out, int n);

// While one exists, the thread runs in the default floating-point
// environment: round to nearest, exceptions masked, subnormals neither
// flushed to zero nor read as zero, whatever the thread had before (a library
// built with -Ofast turns on flush-to-zero for the whole process, and new
// threads inherit it). The earlier environment comes back on destruction.
class DefaultFloatingPoint {
public:
    DefaultFloatingPoint();
    ~DefaultFloatingPoint();
    DefaultFloatingPoint(const DefaultFloatingPoint&) = delete;
    DefaultFloatingPoint& operator=(const DefaultFloatingPoint&) = delete;

private:
    std::fenv_t saved_;
    bool restore_;
#if defined(__x86_64__) || defined(__i386__)
    unsigned int saved_mxcsr_;
#endif
};

}  // namespace vegidx
