/*
 * Runs one body over the indices [0, count) on helper threads and the calling thread, which claim
 * indices from a shared atomic counter. Each helper sleeps in Batches until run starts a new
 * batch, drains indices, then reports done. Exceptions are kept per index and rethrown after every
 * worker has finished.
 */
#include "engine/call/pool.h"

#include <algorithm>
#include <cstddef>

namespace vegidx {

Pool::Pool(int threads) {
    try {
        // Worker 0 is the calling thread, so a pool of one thread starts no helper.
        for (int t = 1; t < threads; ++t) {
            helpers_.emplace_back([this, t] { main(t); });
        }
    } catch (...) {
        // Joins the helpers already started, since destroying a joinable std::thread would
        // terminate the process.
        stop();
        throw;
    }
}

Pool::~Pool() { stop(); }

void Pool::run(int count, const std::function<void(int k, int worker)>& body) {
    // One slot per index, so workers record failures without a lock because no two share an index.
    failures_.assign(static_cast<std::size_t>(std::max(0, count)), nullptr);
    batches_.start(static_cast<int>(helpers_.size()), [&] {
        body_ = &body;
        count_ = count;
        next_.store(0);
        failed_.store(false);
    });
    work(0);
    batches_.wait();
    body_ = nullptr;
    // Scanned in index order: if k=3 and k=7 both fail, k=3's exception is the one rethrown.
    for (const std::exception_ptr& failure : failures_) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    check_signals();
}

void Pool::work(int worker) {
    for (;;) {
        const int k = next_.fetch_add(1);
        if (k >= count_) {
            return;
        }
        try {
            // After a failure or stop, the remaining indices are still claimed but skipped, so
            // every worker reaches count_ and reports done.
            if (!failed_.load() && !stop_pending()) {
                (*body_)(k, worker);
            }
        } catch (...) {
            failures_[static_cast<std::size_t>(k)] = std::current_exception();
            failed_.store(true);
        }
    }
}

void Pool::main(int worker) {
    const WorkerContext::Scope scope(context_);
    long seen = 0;
    while (batches_.next(seen)) {
        work(worker);
        batches_.done();
    }
}

void Pool::stop() {
    batches_.quit();
    for (std::thread& thread : helpers_) {
        thread.join();
    }
    helpers_.clear();
}

}  // namespace vegidx
