// The decoding threads: a batch of blocks decoded by a crew that the asking thread joins.
#include "engine/tiff/crew.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "engine/call/threads.h"

namespace vegidx::tiff {

Crew::Crew(int threads, std::size_t block_bytes, SpareSpace* spares) {
    const std::size_t most = static_cast<std::size_t>(std::max(1, threads));
    own_.reserve(most);
    own_.push_back(std::make_unique<Scratch>(block_bytes, spares));
    while (own_.size() < most) {
        try {
            own_.push_back(std::make_unique<Scratch>(block_bytes, spares));
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    threads_.reserve(own_.size() - 1);
    // Signals go to the threads Python expects them on, never to these.
    const AsynchronousSignalsBlocked signals_blocked;
    for (std::size_t i = 1; i < own_.size(); ++i) {
        try {
            threads_.emplace_back(&Crew::helper_main, this, own_[i].get());
        } catch (const std::system_error&) {
            break;  // fewer helpers, then
        }
    }
}

Crew::~Crew() {
    batches_.quit();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

bool Crew::run(int jobs, const Task& task) {
    batches_.start(static_cast<int>(threads_.size()), [&] {
        task_ = &task;
        jobs_ = jobs;
        next_.store(0);
        failed_.store(false);
        first_failure_ = jobs;
        first_overlong_ = false;
    });
    work(*own_.front());
    batches_.wait();
    task_ = nullptr;
    return !failed_.load();
}

void Crew::release_space() {
    // Between batches: the helpers wait for the next one.
    for (const std::unique_ptr<Scratch>& scratch : own_) {
        scratch->release();
    }
}

void Crew::work(Scratch& scratch) {
    for (int job = next_.fetch_add(1); job < jobs_ && !failed_.load(std::memory_order_relaxed);
         job = next_.fetch_add(1)) {
        bool done = false;
        const OverlongBlock* overlong = nullptr;
        OverlongBlock thrown;
        try {
            done = (*task_)(job, scratch);
        } catch (const OverlongBlock& block) {
            thrown = block;
            overlong = &thrown;
        } catch (...) {
            // Out of memory, say: GDAL then reads these rows instead.
        }
        if (!done) {
            const std::lock_guard<std::mutex> lock(failure_mutex_);
            if (job < first_failure_) {
                first_failure_ = job;
                first_overlong_ = overlong != nullptr;
                if (overlong != nullptr) {
                    overlong_ = *overlong;
                }
            }
            failed_.store(true);
        }
    }
}

void Crew::helper_main(Scratch* scratch) {
    long seen = 0;
    while (batches_.next(seen)) {
        work(*scratch);
        batches_.done();
    }
}

}  // namespace vegidx::tiff
