// Batches of work handed from the thread that asks for them to helper
// threads kept for many batches: the asker starts a batch, each helper wakes
// for it and says when its part is done, the asker waits for them all.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vegidx {

class Batches {
public:
    // The asker: a batch for `helpers` threads, after `setup` has set the
    // batch's own fields under the lock (helpers read them once woken).
    template <typename Setup>
    void start(int helpers, Setup setup) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            setup();
            busy_ = helpers;
            ++generation_;
        }
        wake_.notify_all();
    }

    // The asker: until every helper has done its part of the batch.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
    }

    // A helper: waits for the batch after the one it saw last (`seen`);
    // false once the helpers are to quit.
    bool next(long& seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
        seen = generation_;
        return !quit_;
    }

    // A helper: its part of the batch is done.
    void done() {
        bool last = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            last = --busy_ == 0;
        }
        if (last) {
            done_.notify_all();
        }
    }

    // Every helper leaves at its next wait.
    void quit() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    long generation_ = 0;
    bool quit_ = false;
    int busy_ = 0;
};

}  // namespace vegidx
