#include "engine/compute/device.h"

#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "engine/compute/compute_ndvi.h"

#if defined(VEGIDX_WITH_CUDA)
#include <cuda_runtime_api.h>
#include <dlfcn.h>

#include "engine/compute/device_calls.h"
#endif

namespace vegidx {

#if defined(VEGIDX_WITH_CUDA)
CudaCalls& cuda_calls() {
    static CudaCalls calls{&cudaMalloc,   &cudaFree,      &cudaHostAlloc,
                           &cudaFreeHost, &cudaMemcpy,    &launch_compute_ndvi,
                           &cudaDeviceSynchronize,        &cudaGetDevice,
                           &cudaSetDevice, &cudaGetLastError};
    return calls;
}
#endif

namespace {

#if defined(VEGIDX_WITH_CUDA)
std::string cuda_reason(cudaError_t status) {
    return std::string(cudaGetErrorName(status)) + ": " + cudaGetErrorString(status);
}

void check_cuda(cudaError_t status, const char* context) {
    if (status != cudaSuccess) {
        // Clear a non-sticky error so that it does not resurface in a later call.
        cuda_calls().get_last_error();
        throw std::runtime_error(std::string("CUDA ") + context + " failed: " + cuda_reason(status));
    }
}

// "12.4" from CUDA's encoding 1000 * major + 10 * minor.
std::string cuda_version_text(int version) {
    return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}

// The runtime loads the driver library itself, but when that fails it reports
// "insufficient driver", which sends users after the wrong fix. Loading the
// library first tells a missing or broken driver apart from an old one.
// Empty when libcuda.so.1 loads, else the reason it does not.
std::string driver_library_problem() {
    dlerror();
    void* driver = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (driver != nullptr) {
        dlclose(driver);
        return {};
    }
    const char* error = dlerror();
    const std::string detail = error ? error : "";
    if (detail.empty() || detail.find("No such file") != std::string::npos) {
        return "no NVIDIA driver is installed (libcuda.so.1 was not found); install the NVIDIA "
               "driver to use the GPU";
    }
    return "the NVIDIA driver library cannot be loaded (" + detail + "); reinstall the NVIDIA "
           "driver";
}

std::string driver_too_old_reason(cudaError_t status) {
    int driver_version = 0;
    const std::string installed = cudaDriverGetVersion(&driver_version) == cudaSuccess &&
                                          driver_version > 0
                                      ? "supports CUDA " + cuda_version_text(driver_version)
                                      : "does not report its CUDA version";
    return "the NVIDIA driver is too old: it " + installed + ", and this build of vegidx needs " +
           "CUDA " + cuda_version_text(CUDART_VERSION) + "; update the NVIDIA driver (" +
           cudaGetErrorName(status) + ")";
}

// The current device's compute capability as 10 * major + minor (86 for
// 8.6), or 0 when CUDA cannot say.
int compute_capability() {
    int device = 0;
    int major = 0;
    int minor = 0;
    if (cudaGetDevice(&device) != cudaSuccess ||
        cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess ||
        cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device) != cudaSuccess) {
        cudaGetLastError();
        return 0;
    }
    return 10 * major + minor;
}

// The kernel is built for the architectures of CMAKE_CUDA_ARCHITECTURES, with
// PTX that newer GPUs compile at load time; an older GPU has no code to run.
std::string no_kernel_image_reason(cudaError_t status) {
    const int capability = compute_capability();
    const std::string gpu = capability == 0 ? std::string("this GPU's architecture")
                                            : "the GPU's compute capability " +
                                                  std::to_string(capability / 10) + "." +
                                                  std::to_string(capability % 10);
    const std::string value = capability == 0 ? std::string(" set to it") : "=" + std::to_string(capability);
    return "this build of vegidx has no GPU code for " + gpu +
           "; rebuild it with -DCMAKE_CUDA_ARCHITECTURES" + value +
           ", using a CUDA toolkit that still supports that GPU (" + cudaGetErrorName(status) + ")";
}

// Empty when CUDA can run the kernel here, else the reason it cannot, in
// words that point at the fix, with CUDA's error name at the end.
std::string cuda_unusable_reason() {
    std::string driver_problem = driver_library_problem();
    if (!driver_problem.empty()) {
        return driver_problem;
    }
    int count = 0;
    cudaError_t status = cudaGetDeviceCount(&count);
    if (status != cudaSuccess) {
        cudaGetLastError();
    }
    if (status == cudaErrorInsufficientDriver) {
        return driver_too_old_reason(status);
    }
    if (status == cudaErrorNoDevice || (status == cudaSuccess && count == 0)) {
        return "the NVIDIA driver finds no GPU; check that one is installed and visible to this "
               "process (nvidia-smi, CUDA_VISIBLE_DEVICES)" +
               (status == cudaSuccess ? std::string() : std::string(" (") + cudaGetErrorName(status) + ")");
    }
    if (status != cudaSuccess) {
        return cuda_reason(status);
    }
    cudaFuncAttributes attributes;
    status = probe_compute_ndvi(&attributes);
    if (status != cudaSuccess) {
        cudaGetLastError();
        switch (status) {
            case cudaErrorNoKernelImageForDevice:
            case cudaErrorInvalidDeviceFunction:
                return no_kernel_image_reason(status);
            case cudaErrorUnsupportedPtxVersion:
            case cudaErrorInsufficientDriver:
                return driver_too_old_reason(status);
            default:
                return cuda_reason(status);
        }
    }
    return {};
}
#else
std::string cuda_unusable_reason() { return "this build of vegidx has no CUDA support"; }
#endif

}  // namespace

Backend choose_backend(const std::string& setting, std::string& fallback_reason) {
    fallback_reason.clear();
    const char* environment = std::getenv("VEGIDX_DEVICE");
    const std::string choice = !setting.empty() ? setting : environment ? environment : "";
    if (choice == "cpu") {
        return Backend::cpu;
    }
    if (choice == "cuda") {
        const std::string reason = cuda_unusable_reason();
        if (!reason.empty()) {
            throw std::runtime_error("VEGIDX_DEVICE=cuda, but CUDA cannot be used: " + reason);
        }
        return Backend::cuda;
    }
    if (choice == "auto" || choice.empty()) {
        fallback_reason = cuda_unusable_reason();
        return fallback_reason.empty() ? Backend::cuda : Backend::cpu;
    }
    throw std::invalid_argument("VEGIDX_DEVICE must be 'auto', 'cpu' or 'cuda', not '" + choice + "'");
}

void DeviceFree::operator()(float* memory) const noexcept {
#if defined(VEGIDX_WITH_CUDA)
    // Any fault this could report was already raised by the synchronisation
    // that follows every launch.
    cuda_calls().free(memory);
#else
    (void)memory;
#endif
}

ComputeBuffers compute_buffers(Backend backend, std::size_t count) {
    ComputeBuffers buffers{backend, nullptr, nullptr, nullptr};
#if defined(VEGIDX_WITH_CUDA)
    if (backend == Backend::cuda) {
        check_cuda(cuda_calls().get_device(&buffers.device_number), "device query");
        for (DeviceBuffer* buffer : {&buffers.red, &buffers.nir, &buffers.result}) {
            void* memory = nullptr;
            check_cuda(cuda_calls().malloc(&memory, count * sizeof(float)), "allocation");
            buffer->reset(static_cast<float*>(memory));
        }
    }
#else
    (void)count;
#endif
    return buffers;
}

void HostFree::operator()(float* memory) const noexcept {
#if defined(VEGIDX_WITH_CUDA)
    if (page_locked) {
        cuda_calls().free_host(memory);
        return;
    }
#endif
    delete[] memory;
}

HostBuffer host_buffer(Backend backend, std::size_t count) {
#if defined(VEGIDX_WITH_CUDA)
    if (backend == Backend::cuda) {
        void* memory = nullptr;
        if (cuda_calls().host_alloc(&memory, count * sizeof(float), cudaHostAllocDefault) ==
            cudaSuccess) {
            return HostBuffer(static_cast<float*>(memory), HostFree{true});
        }
        // Page-locked memory is a limited resource; ordinary memory only
        // makes the transfers slower.
        cuda_calls().get_last_error();
    }
#else
    (void)backend;
#endif
    return HostBuffer(new float[count], HostFree{false});
}

DefaultFloatingPoint::DefaultFloatingPoint() {
    restore_ = std::fegetenv(&saved_) == 0;
#if defined(__x86_64__) || defined(__i386__)
    saved_mxcsr_ = _mm_getcsr();
#endif
    std::fesetenv(FE_DFL_ENV);
#if defined(__x86_64__) || defined(__i386__)
    // Every exception masked, round to nearest, and bits 15 (flush to zero)
    // and 6 (denormals are zero) clear.
    _mm_setcsr(0x1F80);
#endif
}

DefaultFloatingPoint::~DefaultFloatingPoint() {
    if (restore_) {
        std::fesetenv(&saved_);
    }
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(saved_mxcsr_);
#endif
}

void compute_chunk(ComputeBuffers& buffers, const float* red, const float* nir, float* out,
                   int n) {
#if defined(VEGIDX_WITH_CUDA)
    if (buffers.backend == Backend::cuda) {
        // The calling thread may be another than the one that allocated the
        // buffers, and a thread's current device is its own.
        const CudaCalls& cuda = cuda_calls();
        check_cuda(cuda.set_device(buffers.device_number), "device selection");
        const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
        check_cuda(cuda.memcpy(buffers.red.get(), red, bytes, cudaMemcpyHostToDevice),
                   "copy to the device");
        check_cuda(cuda.memcpy(buffers.nir.get(), nir, bytes, cudaMemcpyHostToDevice),
                   "copy to the device");
        check_cuda(cuda.launch(buffers.red.get(), buffers.nir.get(), buffers.result.get(), n),
                   "kernel launch");
        check_cuda(cuda.synchronize(), "synchronisation");
        check_cuda(cuda.memcpy(out, buffers.result.get(), bytes, cudaMemcpyDeviceToHost),
                   "copy from the device");
        return;
    }
#else
    (void)buffers;
#endif
    const DefaultFloatingPoint default_environment;
    compute_ndvi_host(red, nir, out, n);
}

}  // namespace vegidx
