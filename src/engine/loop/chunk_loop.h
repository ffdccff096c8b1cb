// The chunk loop: read a chunk of rows, compute its NDVI, write it, for every
// chunk from top to bottom; with a budget of more than one thread, the three
// stages run at once on threads of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "engine/call/threads.h"
#include "engine/compute/device.h"

namespace vegidx {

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
    // Optional: turns what `read` left in the slot into the values NDVI is
    // computed from (scaling, masking), in place, for the `count` values from
    // `start` on of the slot's buffers `red` and `nir`; runs in the computing
    // stage, piece by piece and on any thread, so that the reading stage only
    // reads.
    std::function<void(int slot, std::size_t start, std::size_t count, float* red, float* nir)>
        prepare;
    // Writes rows [row, row + rows) of the result. Throws on failure.
    std::function<void(int slot, int row, int rows, const float* result)> write;
    // Called on the calling thread, in row order, once rows [0, rows_done)
    // are written.
    std::function<void(int rows_done)> progress;
    // The arithmetic, when it is not compute_chunk on `device` (which then
    // may be null): NDVI of `n` elements. On the CPU it is given a chunk's
    // values a piece at a time, on any thread; on a GPU, a chunk at a time.
    std::function<void(const float* red, const float* nir, float* out, int n)> compute;
};

constexpr int kMaxSlots = 3;

// Runs every chunk. With a budget of one thread, everything runs on the
// calling thread, one chunk after another. Otherwise reading, computing and
// writing run at once on threads started and joined within the call, with two
// chunks' buffers between each pair of stages: one thread reads, one writes,
// and the arithmetic goes to whichever of them would otherwise wait, and to
// every thread the budget has beyond those two. `read` and `write` must then
// be safe to run at the same time as each other. Workers
// never touch Python: they run with asynchronous signals blocked, GDAL's
// errors collected (not printed) on their own thread, the calling thread's
// thread-local GDAL settings, and the default floating-point environment.
//
// The calling thread, which holds the GIL, reports progress in row order and
// checks for pending signals at least every 50 ms; a signal whose handler
// raises stops every stage and ends the call with PythonErrorSet. On a
// failure, the chunks before it are still finished, so that the failure
// thrown, with its own text, after all work has stopped, is the first in row
// order (chunk, then read before compute before write), as one chunk after
// another would have met it.
void run_chunks(ChunkWork& work);

}  // namespace vegidx
