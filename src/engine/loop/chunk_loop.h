// The chunk loop: read a chunk of rows, compute its NDVI, write it, for every
// chunk from top to bottom; with a budget of more than one thread, the three
// stages run at once on threads of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "engine/call/threads.h"
#include "engine/compute/device.h"
#include "engine/compute/indices.h"

namespace vegidx {

// A chunk's planes, one pointer each: the input planes a chunk is read into
// (one per band), or the output planes it is computed into (one per band of
// the output). Each holds width * rows floats.
constexpr int kMaxPlanes = 64;
using Planes = float* const*;
using ConstPlanes = const float* const*;

struct ChunkWork {
    int width = 0;
    int height = 0;
    int chunk_rows = 1;  // rows per chunk; the last chunk may have fewer
    int threads = 1;     // the call's thread budget
    int inputs = 2;      // input planes a chunk is read into (at most kMaxPlanes)
    int outputs = 1;     // output planes a chunk is computed into (at most kMaxPlanes)
    ComputeBuffers* device = nullptr;
    // The index `compute` defaults to: its arithmetic on `device` from the
    // input planes in the index's band order, into output plane 0.
    IndexId index = IndexId::ndvi;

    // Fills the input planes with rows [row, row + rows). `slot` (below
    // kMaxSlots) identifies the buffers, so that a stage can keep scratch
    // space per slot. Throws on failure.
    std::function<void(int slot, int row, int rows, Planes inputs)> read;
    // Optional: turns what `read` left in the slot's input planes into the
    // values the arithmetic takes (scaling, masking), in place, for the
    // `count` values from `start` on; runs in the computing stage, piece by
    // piece and on any thread, so that the reading stage only reads.
    std::function<void(int slot, std::size_t start, std::size_t count, Planes inputs)> prepare;
    // Writes rows [row, row + rows) of the output planes. Throws on failure.
    std::function<void(int slot, int row, int rows, ConstPlanes outputs)> write;
    // Called on the calling thread, in row order, once rows [0, rows_done)
    // are written.
    std::function<void(int rows_done)> progress;
    // The arithmetic, when it is not `index` on `device` (which then may be
    // null): the output planes of `n` elements from the input planes. On
    // the CPU it is given a chunk's values a piece at a time, on any thread;
    // on a GPU, a chunk at a time.
    std::function<void(ConstPlanes inputs, Planes outputs, int n)> compute;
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
