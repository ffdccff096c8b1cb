// The chunk loop under test, outside the module: stand-in stages that fail on
// request, and (where the CUDA headers are there) stand-ins for the CUDA
// runtime that play a device, so that every stage's failures, the order they
// are reported in and the CUDA path's errors can be tried on any machine.
// Built by tests/test_pipeline_threads.py together with the engine's sources
// and loaded with ctypes.PyDLL, so the calls below hold the GIL as the
// module's do.
#include <Python.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cpl_conv.h>

#include "engine/compute/compute_ndvi.h"
#include "engine/compute/device.h"
#include "engine/errors.h"
#include "engine/call/threads.h"
#include "engine/loop/chunk_loop.h"

#if defined(VEGIDX_WITH_CUDA)
#include "engine/compute/device_calls.h"
#endif

namespace {

enum Stage { kRead = 0, kCompute = 1, kWrite = 2 };

struct Failure {
    int stage, chunk;
};

bool fails(const std::vector<Failure>& failures, int stage, int chunk) {
    for (const Failure& failure : failures) {
        if (failure.stage == stage && failure.chunk == chunk) {
            return true;
        }
    }
    return false;
}

int process_threads() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            count += entry->d_name[0] != '.';
        }
        closedir(tasks);
    }
    return count;
}

void copy_message(const std::string& text, char* message, int size) {
    std::snprintf(message, static_cast<std::size_t>(size), "%s", text.c_str());
}

#if defined(VEGIDX_WITH_CUDA)
// The stand-in device: "device memory" is host memory, the kernel runs on the
// CPU, and call number `fail_at` (from 1) of `failing` returns `status`.
enum Call { kMalloc = 0, kCopyIn = 1, kLaunch = 2, kSynchronize = 3, kCopyOut = 4, kSetDevice = 5 };

struct FakeDevice {
    std::mutex mutex;
    int failing = -1, fail_at = 0, status = 0;
    int calls[6] = {0, 0, 0, 0, 0, 0};
    int device_number = 0;
    bool refuse_page_locked = false;
    int page_locked = 0, page_locked_freed = 0, device_allocated = 0, device_freed = 0;
    std::set<int> devices_selected;
    std::set<std::thread::id> computing_threads;

    cudaError_t count(Call call) {
        const std::lock_guard<std::mutex> lock(mutex);
        ++calls[call];
        return call == failing && calls[call] == fail_at ? static_cast<cudaError_t>(status)
                                                        : cudaSuccess;
    }
};

FakeDevice fake;

cudaError_t fake_malloc(void** memory, std::size_t bytes) {
    if (const cudaError_t status = fake.count(kMalloc)) {
        return status;
    }
    *memory = std::malloc(bytes);
    const std::lock_guard<std::mutex> lock(fake.mutex);
    ++fake.device_allocated;
    return cudaSuccess;
}

cudaError_t fake_free(void* memory) {
    if (memory != nullptr) {
        std::free(memory);
        const std::lock_guard<std::mutex> lock(fake.mutex);
        ++fake.device_freed;
    }
    return cudaSuccess;
}

cudaError_t fake_host_alloc(void** memory, std::size_t bytes, unsigned int) {
    if (fake.refuse_page_locked) {
        return cudaErrorMemoryAllocation;
    }
    *memory = std::malloc(bytes);
    const std::lock_guard<std::mutex> lock(fake.mutex);
    ++fake.page_locked;
    return cudaSuccess;
}

cudaError_t fake_free_host(void* memory) {
    std::free(memory);
    const std::lock_guard<std::mutex> lock(fake.mutex);
    ++fake.page_locked_freed;
    return cudaSuccess;
}

cudaError_t fake_memcpy(void* to, const void* from, std::size_t bytes, cudaMemcpyKind kind) {
    if (const cudaError_t status =
            fake.count(kind == cudaMemcpyHostToDevice ? kCopyIn : kCopyOut)) {
        return status;
    }
    {
        const std::lock_guard<std::mutex> lock(fake.mutex);
        fake.computing_threads.insert(std::this_thread::get_id());
    }
    std::memcpy(to, from, bytes);
    return cudaSuccess;
}

cudaError_t fake_launch(const float* red, const float* nir, float* out, int n) {
    if (const cudaError_t status = fake.count(kLaunch)) {
        return status;
    }
    vegidx::compute_ndvi_host(red, nir, out, n);
    return cudaSuccess;
}

cudaError_t fake_synchronize() { return fake.count(kSynchronize); }

cudaError_t fake_get_device(int* device) {
    *device = fake.device_number;
    return cudaSuccess;
}

cudaError_t fake_set_device(int device) {
    if (const cudaError_t status = fake.count(kSetDevice)) {
        return status;
    }
    const std::lock_guard<std::mutex> lock(fake.mutex);
    fake.devices_selected.insert(device);
    return cudaSuccess;
}

cudaError_t fake_get_last_error() { return cudaSuccess; }
#endif

}  // namespace

#if defined(VEGIDX_WITH_CUDA)
// device.cpp's table of the real runtime names the kernel's launcher; the
// harness has no kernel, and replaces that entry anyway.
namespace vegidx {
cudaError_t launch_compute_ndvi(const float*, const float*, float*, int) {
    return cudaErrorNoDevice;
}
cudaError_t probe_compute_ndvi(cudaFuncAttributes*) { return cudaErrorNoDevice; }
}  // namespace vegidx
#endif

extern "C" {

int harness_has_cuda() {
#if defined(VEGIDX_WITH_CUDA)
    return 1;
#else
    return 0;
#endif
}

// Sets up the stand-in device for the next run: call `failing` (see Call; -1
// for none) fails with `status` the `fail_at`-th time; the device in use is
// `device_number`; page-locked memory is refused when asked.
void harness_fake_device(int failing, int fail_at, int status, int device_number,
                         int refuse_page_locked) {
#if defined(VEGIDX_WITH_CUDA)
    {
        const std::lock_guard<std::mutex> lock(fake.mutex);
        fake.failing = failing;
        fake.fail_at = fail_at;
        fake.status = status;
        std::memset(fake.calls, 0, sizeof fake.calls);
        fake.device_number = device_number;
        fake.refuse_page_locked = refuse_page_locked != 0;
        fake.page_locked = fake.page_locked_freed = fake.device_allocated = fake.device_freed = 0;
        fake.devices_selected.clear();
        fake.computing_threads.clear();
    }
    vegidx::CudaCalls& calls = vegidx::cuda_calls();
    calls.malloc = fake_malloc;
    calls.free = fake_free;
    calls.host_alloc = fake_host_alloc;
    calls.free_host = fake_free_host;
    calls.memcpy = fake_memcpy;
    calls.launch = fake_launch;
    calls.synchronize = fake_synchronize;
    calls.get_device = fake_get_device;
    calls.set_device = fake_set_device;
    calls.get_last_error = fake_get_last_error;
#else
    (void)failing, (void)fail_at, (void)status, (void)device_number, (void)refuse_page_locked;
#endif
}

// What the stand-in device saw in the last run: page-locked buffers handed
// out and freed, device buffers allocated and freed, the devices selected
// (as a bit set), and how many threads did the copies.
void harness_device_report(int* report) {
#if defined(VEGIDX_WITH_CUDA)
    const std::lock_guard<std::mutex> lock(fake.mutex);
    report[0] = fake.page_locked;
    report[1] = fake.page_locked_freed;
    report[2] = fake.device_allocated;
    report[3] = fake.device_freed;
    report[4] = 0;
    for (const int device : fake.devices_selected) {
        report[4] |= 1 << device;
    }
    report[5] = static_cast<int>(fake.computing_threads.size());
#else
    std::memset(report, 0, 6 * sizeof(int));
#endif
}

// Runs a width x height raster through run_chunks in chunks of `chunk_rows`
// rows with a budget of `threads`, on the CPU (cuda == 0) or the stand-in
// device. Red values come from `red`, NIR from `nir`; results go to `out`.
// Stage `fail_stage[i]` throws "<stage> failed at chunk <k>" at chunk
// `fail_chunk[i]`. Each read sleeps `read_delay_us` and each write
// `write_delay_us`; after writing chunk `interrupt_after` the writer sends the
// process SIGINT. `written[k]` is set when chunk k is written; `progress`
// receives the rows_done values in the order reported (up to `height` of
// them) and `progress_count` their number. `computed_on` counts the compute
// calls made on the thread that read, on the thread that wrote, and on any
// other; `most_threads` is the most threads the process had beyond those it
// had before, seen at any write. Returns 0 when all went through, 1 with the exception's text in
// `message`, -1 with a Python error set.
int harness_run(int width, int height, int chunk_rows, int threads, int cuda, const float* red,
                const float* nir, float* out, const int* fail_stage, const int* fail_chunk,
                int failure_count, int read_delay_us, int write_delay_us, int interrupt_after,
                int* written, int* progress, int* progress_count, int* computed_on,
                int* most_threads, char* message, int message_size) {
    std::vector<Failure> failures;
    for (int i = 0; i < failure_count; ++i) {
        failures.push_back({fail_stage[i], fail_chunk[i]});
    }
    *progress_count = 0;
    try {
        vegidx::ComputeBuffers device{vegidx::Backend::cpu, nullptr, nullptr, nullptr};
        if (cuda != 0) {
            device = vegidx::compute_buffers(vegidx::Backend::cuda,
                                             static_cast<std::size_t>(chunk_rows) * width);
        }
        vegidx::ChunkWork work;
        work.width = width;
        work.height = height;
        work.chunk_rows = chunk_rows;
        work.threads = threads;
        work.device = &device;
        const int threads_before = process_threads();
        *most_threads = 0;
        std::mutex threads_seen;
        std::thread::id reading_thread, writing_thread;
        std::vector<std::thread::id> computing_threads;
        work.read = [&](int, int row, int rows, vegidx::Planes bands) {
            float* red_values = bands[0];
            float* nir_values = bands[1];
            {
                const std::lock_guard<std::mutex> lock(threads_seen);
                reading_thread = std::this_thread::get_id();
            }
            if (read_delay_us > 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(read_delay_us));
            }
            if (fails(failures, kRead, row / chunk_rows)) {
                throw std::runtime_error("read failed at chunk " + std::to_string(row / chunk_rows));
            }
            const std::size_t first = static_cast<std::size_t>(row) * width;
            std::memcpy(red_values, red + first, sizeof(float) * rows * width);
            std::memcpy(nir_values, nir + first, sizeof(float) * rows * width);
        };
        work.write = [&](int, int row, int rows, vegidx::ConstPlanes results) {
            const float* result = results[0];
            {
                const std::lock_guard<std::mutex> lock(threads_seen);
                writing_thread = std::this_thread::get_id();
            }
            *most_threads = std::max(*most_threads, process_threads() - threads_before);
            const int chunk = row / chunk_rows;
            if (write_delay_us > 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(write_delay_us));
            }
            if (fails(failures, kWrite, chunk)) {
                throw std::runtime_error("write failed at chunk " + std::to_string(chunk));
            }
            std::memcpy(out + static_cast<std::size_t>(row) * width, result,
                        sizeof(float) * rows * width);
            written[chunk] = 1;
            if (chunk == interrupt_after) {
                kill(getpid(), SIGINT);
            }
        };
        work.progress = [&](int rows_done) {
            if (*progress_count < height) {
                progress[(*progress_count)++] = rows_done;
            }
        };
        // Compute goes through compute_chunk, as in the module; a failure
        // asked of the computing stage is raised before it. The chunk a
        // compute call is for is known by the buffer its red values lie in
        // (on the CPU a call gets a piece of a chunk).
        std::mutex read_positions;
        auto read = work.read;
        std::map<const float*, int> last_read;  // a buffer's latest chunk
        const std::size_t chunk_values = static_cast<std::size_t>(chunk_rows) * width;
        work.read = [&, read](int slot, int row, int rows, vegidx::Planes bands) {
            read(slot, row, rows, bands);
            const std::lock_guard<std::mutex> lock(read_positions);
            last_read[bands[0]] = row / chunk_rows;
        };
        work.compute = [&](vegidx::ConstPlanes bands, vegidx::Planes results, int n) {
            const float* red_values = bands[0];
            const float* nir_values = bands[1];
            float* result = results[0];
            {
                const std::lock_guard<std::mutex> lock(threads_seen);
                computing_threads.push_back(std::this_thread::get_id());
            }
            int chunk = -1;
            {
                const std::lock_guard<std::mutex> lock(read_positions);
                for (const auto& [buffer, buffer_chunk] : last_read) {
                    if (red_values >= buffer && red_values < buffer + chunk_values) {
                        chunk = buffer_chunk;
                    }
                }
            }
            if (fails(failures, kCompute, chunk)) {
                throw std::runtime_error("compute failed at chunk " + std::to_string(chunk));
            }
            vegidx::compute_chunk(device, red_values, nir_values, result, n);
        };
        vegidx::run_chunks(work);
        computed_on[0] = computed_on[1] = computed_on[2] = 0;
        for (const std::thread::id thread : computing_threads) {
            ++computed_on[thread == reading_thread ? 0 : thread == writing_thread ? 1 : 2];
        }
        return 0;
    } catch (const vegidx::PythonErrorSet&) {
        return -1;
    } catch (const std::exception& error) {
        copy_message(error.what(), message, message_size);
        return 1;
    }
}

// Sets a thread-local GDAL setting on the calling thread, then runs six
// one-row chunks with a budget of `threads`; returns how many of the read,
// compute and write calls saw the setting (18 when all did), or -1 when the
// calling thread's own setting did not survive the run.
int harness_settings_seen(int threads) {
    constexpr int kWidth = 4, kHeight = 6;
    std::vector<float> values(kWidth * kHeight, 1.0f), out(kWidth * kHeight);
    std::atomic<int> seen{0};
    auto look = [&] {
        const char* value = CPLGetConfigOption("VEGIDX_HARNESS_PROBE", nullptr);
        if (value != nullptr && std::strcmp(value, "seen") == 0) {
            ++seen;
        }
    };
    CPLSetThreadLocalConfigOption("VEGIDX_HARNESS_PROBE", "seen");
    vegidx::ChunkWork work;
    work.width = kWidth;
    work.height = kHeight;
    work.chunk_rows = 1;
    work.threads = threads;
    work.read = [&](int, int, int, vegidx::Planes bands) {
        look();
        std::memcpy(bands[0], values.data(), sizeof(float) * kWidth);
        std::memcpy(bands[1], values.data(), sizeof(float) * kWidth);
    };
    work.compute = [&](vegidx::ConstPlanes bands, vegidx::Planes results, int n) {
        look();
        vegidx::compute_ndvi_host(bands[0], bands[1], results[0], n);
    };
    work.write = [&](int, int, int, vegidx::ConstPlanes) { look(); };
    work.progress = [](int) {};
    vegidx::run_chunks(work);
    const char* after = CPLGetThreadLocalConfigOption("VEGIDX_HARNESS_PROBE", nullptr);
    const bool kept = after != nullptr && std::strcmp(after, "seen") == 0;
    CPLSetThreadLocalConfigOption("VEGIDX_HARNESS_PROBE", nullptr);
    return kept ? seen.load() : -1;
}

}  // extern "C"
