#include "ndvi/stages.h"

#include <Python.h>

#include <sched.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ndvi/errors.h"

namespace vegidx {

int thread_budget(int requested) {
    int cpus = 1;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        cpus = CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
    }
    int budget = requested;
    if (budget <= 0) {
        const char* setting = std::getenv("VEGIDX_NUM_THREADS");
        budget = setting != nullptr ? std::atoi(setting) : 0;
    }
    return budget > 0 && budget < cpus ? budget : cpus;
}

void run_chunks(ChunkWork& work) {
    const std::size_t elements = static_cast<std::size_t>(work.chunk_rows) * work.width;
    const std::unique_ptr<float[]> red(new float[elements]);
    const std::unique_ptr<float[]> nir(new float[elements]);
    const std::unique_ptr<float[]> result(new float[elements]);
    for (std::int64_t row_offset = 0; row_offset < work.height; row_offset += work.chunk_rows) {
        const int row = static_cast<int>(row_offset);
        const int rows = static_cast<int>(work.height - row_offset < work.chunk_rows
                                              ? work.height - row_offset
                                              : work.chunk_rows);
        work.read(0, row, rows, red.get(), nir.get());
        compute_chunk(*work.device, red.get(), nir.get(), result.get(), work.width * rows);
        work.write(0, row, rows, result.get());
        work.progress(row + rows);
        // Ctrl-C: a pending signal's handler runs here; if it raises, the
        // call unwinds, releasing everything and removing the partial output.
        if (PyErr_CheckSignals() != 0) {
            throw PythonErrorSet();
        }
    }
}

}  // namespace vegidx
