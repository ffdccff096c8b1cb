// The decoding threads: a batch of blocks decoded by a crew that the asking thread joins.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/call/batches.h"
#include "engine/tiff/codecs.h"

namespace vegidx::tiff {

// Threads that decode a batch of blocks together with the thread that asks
// for it, started and joined with the reader.
class Crew {
public:
    // One job; false when it failed, and the batch is then abandoned.
    using Task = std::function<bool(int job, Scratch& scratch)>;

    // Every thread's scratch (its inflater) is made before any helper
    // starts, so that a failure to make one leaves nothing running: the
    // asking thread's failure is the constructor's, a helper's means fewer
    // helpers. The space for blocks is made as blocks come (Scratch::make);
    // a job that cannot have it fails, and the caller reads through GDAL.
    Crew(int threads, std::size_t block_bytes, SpareSpace* spares = nullptr);

    ~Crew();

    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Runs task(0) .. task(jobs - 1) on every thread of the crew, and returns
    // once all have run or one has failed: whether all succeeded. Jobs start
    // in order, and every job started runs to its end, so the first job that
    // fails is always run, whatever the threads: overlong() then tells
    // whether it threw OverlongBlock.
    bool run(int jobs, const Task& task);

    // The block of the batch's first failed job, when that job threw
    // OverlongBlock.
    const OverlongBlock* overlong() const { return first_overlong_ ? &overlong_ : nullptr; }

    // Between batches: every thread's decoding space goes back (Scratch::release),
    // to the spares given.
    void release_space();

private:
    void work(Scratch& scratch);

    void helper_main(Scratch* scratch);

    std::vector<std::unique_ptr<Scratch>> own_;  // [0] is the asking thread's
    std::vector<std::thread> threads_;
    Batches batches_;
    std::mutex failure_mutex_;  // over the first failure's fields
    const Task* task_ = nullptr;
    int jobs_ = 0;
    std::atomic<int> next_{0};
    std::atomic<bool> failed_{false};
    int first_failure_ = 0;  // the lowest failed job of the batch, or jobs_
    bool first_overlong_ = false;
    OverlongBlock overlong_;
};

}  // namespace vegidx::tiff
