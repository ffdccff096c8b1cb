#include "ndvi/stages.h"

#include <Python.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <cpl_conv.h>
#include <cpl_string.h>

#include "ndvi/errors.h"
#include "ndvi/text.h"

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

void check_signals() {
    // Ctrl-C: a pending signal's handler runs here; if it raises, the call
    // unwinds, releasing everything and removing the partial output.
    if (PyErr_CheckSignals() != 0) {
        throw PythonErrorSet();
    }
}

AsynchronousSignalsBlocked::AsynchronousSignalsBlocked() {
    sigset_t signals;
    sigfillset(&signals);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
        sigdelset(&signals, fault);
    }
    blocked_ = pthread_sigmask(SIG_BLOCK, &signals, &previous_) == 0;
}

AsynchronousSignalsBlocked::~AsynchronousSignalsBlocked() {
    if (blocked_) {
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
}

int decode_threads(int budget) { return budget > 1 ? budget : 1; }

namespace {

// Rows [row, row + rows) of chunk `index`.
struct ChunkRows {
    int row, rows;
};

ChunkRows chunk_rows_of(const ChunkWork& work, int index) {
    const std::int64_t row = static_cast<std::int64_t>(index) * work.chunk_rows;
    const std::int64_t rows = std::min<std::int64_t>(work.chunk_rows, work.height - row);
    return {static_cast<int>(row), static_cast<int>(rows)};
}

int chunk_count(const ChunkWork& work) {
    return static_cast<int>((static_cast<std::int64_t>(work.height) + work.chunk_rows - 1) /
                            work.chunk_rows);
}

void compute(ChunkWork& work, const float* red, const float* nir, float* out, int n,
             int threads) {
    if (work.compute) {
        work.compute(red, nir, out, n, threads);
    } else {
        compute_chunk(*work.device, red, nir, out, n, threads);
    }
}

// Buffers for one chunk in flight: what is read, or what is written.
struct Buffers {
    HostBuffer first, second;
};

Buffers chunk_buffers(const ChunkWork& work, bool pair) {
    const std::size_t elements = static_cast<std::size_t>(work.chunk_rows) * work.width;
    const Backend backend = work.device != nullptr ? work.device->backend : Backend::cpu;
    Buffers buffers;
    buffers.first = host_buffer(backend, elements);
    if (pair) {
        buffers.second = host_buffer(backend, elements);
    }
    return buffers;
}

void run_in_order(ChunkWork& work) {
    const Buffers input = chunk_buffers(work, true);
    const Buffers output = chunk_buffers(work, false);
    const int chunks = chunk_count(work);
    for (int index = 0; index < chunks; ++index) {
        const ChunkRows chunk = chunk_rows_of(work, index);
        {
            // Scaled reads and quantised writes do arithmetic too.
            const DefaultFloatingPoint default_environment;
            work.read(0, chunk.row, chunk.rows, input.first.get(), input.second.get());
            if (work.prepare) {
                work.prepare(0, chunk.rows, input.first.get(), input.second.get());
            }
            compute(work, input.first.get(), input.second.get(), output.first.get(),
                    work.width * chunk.rows, 1);
            work.write(0, chunk.row, chunk.rows, output.first.get());
        }
        work.progress(chunk.row + chunk.rows);
        check_signals();
    }
}

// Gives a worker the calling thread's thread-local GDAL settings, and drops
// them when it ends.
class ThreadSettings {
public:
    explicit ThreadSettings(const CPLStringList& settings) {
        CPLSetThreadLocalConfigOptions(settings.List());
    }
    ~ThreadSettings() { CPLSetThreadLocalConfigOptions(nullptr); }
    ThreadSettings(const ThreadSettings&) = delete;
    ThreadSettings& operator=(const ThreadSettings&) = delete;
};

// The three stages and what they share. Chunk k uses input buffers k % 2 and
// output buffers k % 2: the reader may run two chunks ahead of the computing
// stage, which may run two chunks ahead of the writer. Each thread runs one
// stage, or, where the budget allows only two threads, the writing thread
// computes each chunk before it writes it (the arithmetic is a small part of
// a chunk's time, and a hand-over less per chunk matters on a busy machine).
class Overlapped {
public:
    enum Stage { reading = 0, computing = 1, writing = 2 };
    static constexpr int kStages = 3;
    static constexpr int kInFlight = 2;

    Overlapped(ChunkWork& work, int threads)
        : work_(work),
          chunks_(chunk_count(work)),
          compute_threads_(std::max(1, threads - 2)),
          settings_(CPLGetThreadLocalConfigOptions(), TRUE) {
        if (threads >= 3) {
            crews_ = {{reading}, {computing}, {writing}};
        } else {
            crews_ = {{reading}, {computing, writing}};
        }
        for (int slot = 0; slot < kInFlight; ++slot) {
            input_[slot] = chunk_buffers(work, true);
            output_[slot] = chunk_buffers(work, false);
        }
    }

    ~Overlapped() { stop_and_join(); }

    // Starts the stages' threads. False when a thread cannot be started;
    // none is left running then, and no chunk has been touched.
    bool start() {
        const AsynchronousSignalsBlocked signals_blocked;
        try {
            for (const std::vector<Stage>& crew : crews_) {
                threads_.emplace_back(&Overlapped::crew_main, this, std::cref(crew));
            }
        } catch (const std::system_error&) {
            stop_and_join();
            return false;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            started_ = true;
        }
        changed_.notify_all();
        return true;
    }

    // On the calling thread: progress and signals until every stage has
    // ended; then the first failure, if any, is thrown.
    void supervise() {
        int reported = 0;
        for (;;) {
            int written;
            bool ended;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                progressed_.wait_for(lock, std::chrono::milliseconds(50), [&] {
                    return done_[writing] > reported || ended_ == crew_count();
                });
                written = done_[writing];
                ended = ended_ == crew_count();
            }
            for (; reported < written; ++reported) {
                const ChunkRows chunk = chunk_rows_of(work_, reported);
                work_.progress(chunk.row + chunk.rows);
            }
            check_signals();
            if (ended) {
                break;
            }
        }
        stop_and_join();
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

private:
    static std::int64_t order(int chunk, Stage stage) {
        return static_cast<std::int64_t>(chunk) * kStages + stage;
    }

    // Whether stage `stage` may start on chunk `chunk`.
    bool ready(Stage stage, int chunk) const {
        switch (stage) {
            case reading:
                return chunk - done_[computing] < kInFlight;
            case computing:
                return done_[reading] > chunk && chunk - done_[writing] < kInFlight;
            case writing:
                return done_[computing] > chunk;
        }
        return false;
    }

    // Whether stage `stage` should give up before chunk `chunk`: a signal,
    // or a failure earlier in row order.
    bool abandoned(Stage stage, int chunk) const {
        return stopped_ || order(chunk, stage) > failed_at_;
    }

    int crew_count() const { return static_cast<int>(crews_.size()); }

    void crew_main(const std::vector<Stage>& stages) {
        bool go;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return started_ || stopped_; });
            go = !stopped_;
        }
        if (go) {
            const ThreadSettings settings(settings_);
            const GdalErrorScope gdal_errors;
            const DefaultFloatingPoint default_environment;
            run_stages(stages);
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++ended_;
        }
        progressed_.notify_all();
    }

    // Runs `stages`, in that order, on every chunk in turn.
    void run_stages(const std::vector<Stage>& stages) {
        for (int chunk = 0; chunk < chunks_; ++chunk) {
            for (const Stage stage : stages) {
                if (!run_stage(stage, chunk)) {
                    return;
                }
            }
        }
    }

    // Runs `stage` on `chunk` once it may; false when the stage gives up.
    bool run_stage(Stage stage, int chunk) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return abandoned(stage, chunk) || ready(stage, chunk); });
            if (abandoned(stage, chunk)) {
                return false;
            }
        }
        try {
            run_step(stage, chunk);
        } catch (...) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (order(chunk, stage) < failed_at_) {
                    failed_at_ = order(chunk, stage);
                    failure_ = std::current_exception();
                }
            }
            changed_.notify_all();
            return false;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++done_[stage];
        }
        changed_.notify_all();
        if (stage == writing) {
            progressed_.notify_all();
        }
        return true;
    }

    void run_step(Stage stage, int chunk) {
        const ChunkRows rows = chunk_rows_of(work_, chunk);
        const int slot = chunk % kInFlight;
        Buffers& input = input_[slot];
        Buffers& output = output_[slot];
        switch (stage) {
            case reading:
                work_.read(slot, rows.row, rows.rows, input.first.get(), input.second.get());
                break;
            case computing:
                if (work_.prepare) {
                    work_.prepare(slot, rows.rows, input.first.get(), input.second.get());
                }
                compute(work_, input.first.get(), input.second.get(), output.first.get(),
                        work_.width * rows.rows, compute_threads_);
                break;
            case writing:
                work_.write(slot, rows.row, rows.rows, output.first.get());
                break;
        }
    }

    void stop_and_join() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }

    ChunkWork& work_;
    const int chunks_;
    const int compute_threads_;
    const CPLStringList settings_;
    Buffers input_[kInFlight], output_[kInFlight];
    std::vector<std::vector<Stage>> crews_;  // the stages each thread runs
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::condition_variable changed_;     // the workers wait on it
    std::condition_variable progressed_;  // the calling thread waits on it
    bool started_ = false;
    bool stopped_ = false;
    int done_[kStages] = {0, 0, 0};  // chunks each stage has finished
    int ended_ = 0;                  // threads that have returned
    std::int64_t failed_at_ = INT64_MAX;
    std::exception_ptr failure_;
};

}  // namespace

void run_chunks(ChunkWork& work) {
    if (work.threads <= 1 || chunk_count(work) <= 1) {
        run_in_order(work);
        return;
    }
    // The reader and the writer each have a thread; from three threads on,
    // the arithmetic has its own, and what is left of the budget shares out
    // the arithmetic of a chunk.
    Overlapped overlapped(work, work.threads);
    if (!overlapped.start()) {
        run_in_order(work);
        return;
    }
    overlapped.supervise();
}

}  // namespace vegidx
