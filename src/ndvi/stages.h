// The chunk loop: read a chunk of rows, compute its NDVI, write it, for every
// chunk from top to bottom.
#pragma once

#include <functional>

#include "ndvi/device.h"

namespace vegidx {

// How many threads a call may use: `requested` when positive, else
// VEGIDX_NUM_THREADS when set, capped by the CPUs this process may run on.
int thread_budget(int requested);

struct ChunkWork {
    int width = 0;
    int height = 0;
    int chunk_rows = 1;  // rows per chunk; the last chunk may have fewer
    int threads = 1;     // the call's thread budget
    ComputeBuffers* device = nullptr;

    // Fills `red` and `nir` (width * rows floats each) with rows [row, row + rows).
    // `slot` (below kMaxSlots) identifies the buffers, so that a stage can keep
    // scratch space per slot. Throws on failure.
    std::function<void(int slot, int row, int rows, float* red, float* nir)> read;
    // Writes rows [row, row + rows) of the result. Throws on failure.
    std::function<void(int slot, int row, int rows, const float* result)> write;
    // Called on the calling thread, in row order, once rows [0, rows_done)
    // are written.
    std::function<void(int rows_done)> progress;
};

constexpr int kMaxSlots = 3;

// Runs every chunk. The calling thread, which holds the GIL, reports
// progress and checks for pending signals between chunks; a signal whose
// handler raises ends the loop with PythonErrorSet. The first failure, in
// row order, is thrown with its own text, after all work has stopped.
void run_chunks(ChunkWork& work);

}  // namespace vegidx
