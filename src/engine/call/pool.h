// A call's worker threads for work in parallel pieces: the composite's
// scenes and pixels, the plans of many scenes.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "engine/call/batches.h"
#include "engine/call/threads.h"

namespace vegidx {

// Threads kept for a call's whole life, each with the calling thread's
// settings, joined when it ends: run(count, body) runs body(k, worker) for k
// in [0, count) on them and the calling thread (worker 0), then rethrows the
// failure of the lowest k, if any.
class Pool {
public:
    explicit Pool(int threads);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    int workers() const { return static_cast<int>(helpers_.size()) + 1; }

    void run(int count, const std::function<void(int k, int worker)>& body);

private:
    void work(int worker);
    void main(int worker);
    void stop();

    const WorkerContext context_;
    std::vector<std::thread> helpers_;
    Batches batches_;
    const std::function<void(int, int)>* body_ = nullptr;
    int count_ = 0;
    std::atomic<int> next_{0};
    std::atomic<bool> failed_{false};
    std::vector<std::exception_ptr> failures_;
};

}  // namespace vegidx
