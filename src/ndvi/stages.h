// The chunk loop: read a chunk of rows, compute its NDVI, write it, for every
// chunk from top to bottom; with a budget of more than one thread, the three
// stages run at once on threads of their own.
#pragma once

#include <signal.h>

#include <cstddef>
#include <functional>
#include <string>

#include <cpl_string.h>

#include "ndvi/device.h"
#include "ndvi/released_call.h"
#include "ndvi/text.h"

namespace vegidx {

// How many threads a call may use: `requested` when positive, else
// VEGIDX_NUM_THREADS when set, capped by the CPUs this process may run on.
int thread_budget(int requested);

// How many threads GDAL may decode a compressed input's blocks on, out of a
// call's budget. The reading stage waits while they decode, so they take its
// place; with a budget of one thread, the reading stage decodes itself.
int decode_threads(int budget);

// Runs the handlers of pending signals (the calling thread holds the GIL);
// throws PythonErrorSet when one raises, as Ctrl-C's does. On an engine
// thread (see released_call.h): throws CallStopped once the caller asked the
// call to stop.
void check_signals();

// Whether the call should stop now: on an engine thread, whether the caller
// asked it to; elsewhere, whether a pending signal's handler raised (the
// Python error is then set). For callbacks that cannot throw.
bool stop_pending();

// Issues a RuntimeWarning with `text` to the caller: through the caller's
// thread for a call on an engine thread, else directly (the thread must hold
// the GIL). Throws PythonErrorSet or CallStopped when warnings are errors.
void warn(const std::string& text);

// What a worker thread takes over from the thread that starts it: that
// thread's thread-local GDAL settings (a call's network defaults among them)
// and the engine call it works for. Made on the starting thread; the worker
// holds a Scope while it runs, which also collects GDAL's errors on it.
class WorkerContext {
public:
    WorkerContext();

    class Scope {
    public:
        explicit Scope(const WorkerContext& context);
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        // The settings for the worker's lifetime, dropped when it ends.
        struct Settings {
            explicit Settings(const CPLStringList& settings);
            ~Settings();
        } settings_;
        EngineCallScope call_;
        GdalErrorScope gdal_errors_;
    };

private:
    CPLStringList settings_;
    EngineCall* call_;
};

// Blocks asynchronous signals on the calling thread while it exists, so that
// the threads it starts meanwhile inherit the mask: a signal sent to the
// process then never lands on a worker, where it would interrupt GDAL's
// system calls, but on a thread that Python set up to take it. Signals that a
// fault raises stay unblocked.
class AsynchronousSignalsBlocked {
public:
    AsynchronousSignalsBlocked();
    ~AsynchronousSignalsBlocked();
    AsynchronousSignalsBlocked(const AsynchronousSignalsBlocked&) = delete;
    AsynchronousSignalsBlocked& operator=(const AsynchronousSignalsBlocked&) = delete;

private:
    sigset_t previous_;
    bool blocked_ = false;
};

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
