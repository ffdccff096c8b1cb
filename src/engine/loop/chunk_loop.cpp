#include "engine/call/threads.h"
#include "engine/loop/chunk_loop.h"

#include <Python.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include <cpl_conv.h>
#include <cpl_string.h>

#include "engine/errors.h"
#include "engine/call/released_call.h"
#include "engine/text.h"
#include "engine/gdal/gdal.h"

namespace vegidx {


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

// The planes of one chunk in flight: what is read, or what is computed.
struct Buffers {
    std::vector<HostBuffer> planes;
    std::array<float*, kMaxPlanes> pointers{};

    Planes data() const { return pointers.data(); }
    // The planes from value `start` on.
    std::array<float*, kMaxPlanes> from(std::size_t start) const {
        std::array<float*, kMaxPlanes> moved{};
        for (std::size_t p = 0; p < planes.size(); ++p) {
            moved[p] = pointers[p] + start;
        }
        return moved;
    }
};

Buffers chunk_buffers(const ChunkWork& work, int count) {
    if (count < 1 || count > kMaxPlanes) {
        throw std::invalid_argument("a chunk has 1 to " + std::to_string(kMaxPlanes) +
                                    " planes, not " + std::to_string(count));
    }
    const std::size_t elements = static_cast<std::size_t>(work.chunk_rows) * work.width;
    const Backend backend = work.device != nullptr ? work.device->backend : Backend::cpu;
    Buffers buffers;
    for (int p = 0; p < count; ++p) {
        buffers.planes.push_back(host_buffer(backend, elements));
        buffers.pointers[static_cast<std::size_t>(p)] = buffers.planes.back().get();
    }
    return buffers;
}

// The arithmetic of `n` values from value `start` on of a chunk's planes.
void compute(ChunkWork& work, const Buffers& input, const Buffers& output, std::size_t start,
             int n) {
    const std::array<float*, kMaxPlanes> in = input.from(start);
    const std::array<float*, kMaxPlanes> out = output.from(start);
    if (work.compute) {
        work.compute(in.data(), out.data(), n);
    } else {
        compute_index(*work.device, work.index, in.data(), out[0], n);
    }
}

void run_in_order(ChunkWork& work) {
    const Buffers input = chunk_buffers(work, work.inputs);
    const Buffers output = chunk_buffers(work, work.outputs);
    const int chunks = chunk_count(work);
    for (int index = 0; index < chunks; ++index) {
        const ChunkRows chunk = chunk_rows_of(work, index);
        {
            // Scaled reads and quantised writes do arithmetic too.
            const DefaultFloatingPoint default_environment;
            work.read(0, chunk.row, chunk.rows, input.data());
            if (work.prepare) {
                work.prepare(0, 0, static_cast<std::size_t>(work.width) * chunk.rows,
                             input.data());
            }
            compute(work, input, output, 0, work.width * chunk.rows);
            work.write(0, chunk.row, chunk.rows, output.data());
        }
        work.progress(chunk.row + chunk.rows);
        check_signals();
    }
}


// The three stages and what they share. Chunk k uses input buffers k % 2 and
// output buffers k % 2: the reader may run two chunks ahead of the
// arithmetic, which may run two chunks ahead of the writer.
//
// On the CPU the arithmetic of a chunk (preparing the values, then NDVI) is
// cut into pieces, and every thread takes pieces whenever its own stage has
// to wait: the reader when it is two chunks ahead, the writer while the chunk
// it is to write is not computed yet. So the arithmetic lands wherever a core
// would otherwise idle: on the writer when reading is the slower stage, on
// the reader when writing is. Threads beyond those two take pieces and
// nothing else; they are started only as far as a chunk has pieces to share.
// On a GPU a chunk is one piece, computed by one thread (the writer, or a
// thread of its own from a budget of three), as the device's calls are
// synchronous anyway.
class Overlapped {
public:
    enum Stage { reading = 0, computing = 1, writing = 2, nothing_else = 3 };
    static constexpr int kStages = 3;
    static constexpr int kInFlight = 2;
    // A piece of the arithmetic: 256 Ki values, a millisecond or less, and a
    // multiple of 64 so that the vector loops stay whole.
    static constexpr std::size_t kPieceValues = std::size_t{1} << 18;

    // What one thread does: its own stage, for every chunk in turn, and
    // whether it takes pieces of the arithmetic while that stage waits.
    struct Crew {
        Stage stage;
        bool computes;
    };

    Overlapped(ChunkWork& work, int threads)
        : work_(work), chunks_(chunk_count(work)) {
        const bool on_cpu = work.device == nullptr || work.device->backend == Backend::cpu;
        piece_values_ = on_cpu ? kPieceValues
                               : static_cast<std::size_t>(work.chunk_rows) * work.width;
        if (on_cpu) {
            // Pieces are handed out a chunk at a time, so no more threads
            // than a chunk has pieces can compute at once.
            const int extra = std::min(threads - 2, pieces_of(0) - 1);
            crews_ = {{reading, true}, {writing, true}};
            crews_.resize(static_cast<std::size_t>(2 + std::max(0, extra)),
                          Crew{nothing_else, true});
        } else if (threads >= 3) {
            crews_ = {{reading, false}, {nothing_else, true}, {writing, false}};
        } else {
            crews_ = {{reading, false}, {writing, true}};
        }
        for (int slot = 0; slot < kInFlight; ++slot) {
            input_[slot] = chunk_buffers(work, work.inputs);
            output_[slot] = chunk_buffers(work, work.outputs);
        }
    }

    ~Overlapped() { stop_and_join(); }

    // Starts the threads. False when a thread cannot be started; none is
    // left running then, and no chunk has been touched.
    bool start() {
        const AsynchronousSignalsBlocked signals_blocked;
        try {
            for (const Crew& crew : crews_) {
                threads_.emplace_back(&Overlapped::crew_main, this, crew);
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

    // On the calling thread: progress and signals until every thread has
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
            case nothing_else:
                break;
        }
        return false;
    }

    // Whether stage `stage` should give up before chunk `chunk`: a signal,
    // or a failure earlier in row order.
    bool abandoned(Stage stage, int chunk) const {
        return stopped_ || order(chunk, stage) > failed_at_;
    }

    // Whether no piece of the arithmetic is left to take, now or later.
    bool arithmetic_over() const {
        const int chunk = done_[computing];
        return stopped_ || chunk >= chunks_ || order(chunk, computing) >= failed_at_;
    }

    int crew_count() const { return static_cast<int>(crews_.size()); }

    std::size_t values_of(int chunk) const {
        return static_cast<std::size_t>(work_.width) * chunk_rows_of(work_, chunk).rows;
    }

    int pieces_of(int chunk) const {
        return static_cast<int>(
            std::max<std::size_t>(1, (values_of(chunk) + piece_values_ - 1) / piece_values_));
    }

    void crew_main(Crew crew) {
        bool go;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return started_ || stopped_; });
            go = !stopped_;
        }
        if (go) {
            const WorkerContext::Scope context(context_);
            const DefaultFloatingPoint default_environment;
            if (crew.stage == nothing_else) {
                compute_until_over();
            } else {
                for (int chunk = 0; chunk < chunks_ && run_stage(crew, chunk); ++chunk) {
                }
            }
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++ended_;
        }
        progressed_.notify_all();
    }

    // Runs the crew's stage on `chunk` once it may, taking pieces of the
    // arithmetic meanwhile if the crew computes; false when the stage gives up.
    bool run_stage(const Crew& crew, int chunk) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                if (abandoned(crew.stage, chunk)) {
                    return false;
                }
                if (ready(crew.stage, chunk)) {
                    break;
                }
                if (!(crew.computes && compute_piece(lock))) {
                    changed_.wait(lock);
                }
            }
        }
        try {
            run_step(crew.stage, chunk);
        } catch (...) {
            fail(order(chunk, crew.stage), std::current_exception());
            return false;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++done_[crew.stage];
        }
        changed_.notify_all();
        if (crew.stage == writing) {
            progressed_.notify_all();
        }
        return true;
    }

    void compute_until_over() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!arithmetic_over()) {
            if (!compute_piece(lock)) {
                changed_.wait(lock);
            }
        }
    }

    // With `lock` held: takes the next piece of the oldest chunk whose
    // arithmetic is unfinished, if that chunk may be computed, and runs it
    // with the lock released. False when there is no piece to take.
    bool compute_piece(std::unique_lock<std::mutex>& lock) {
        const int chunk = done_[computing];
        if (arithmetic_over() || !ready(computing, chunk) || claimed_ == pieces_of(chunk)) {
            return false;
        }
        const int piece = claimed_++;
        lock.unlock();
        std::exception_ptr failure;
        try {
            run_piece(chunk, piece);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        if (failure) {
            record_failure(order(chunk, computing), failure);
        } else if (++finished_ == pieces_of(chunk)) {
            ++done_[computing];
            claimed_ = 0;
            finished_ = 0;
        }
        changed_.notify_all();
        return true;
    }

    void run_piece(int chunk, int piece) {
        const std::size_t start = static_cast<std::size_t>(piece) * piece_values_;
        const std::size_t length = std::min(piece_values_, values_of(chunk) - start);
        const int slot = chunk % kInFlight;
        if (work_.prepare) {
            work_.prepare(slot, start, length, input_[slot].data());
        }
        compute(work_, input_[slot], output_[slot], start, static_cast<int>(length));
    }

    void run_step(Stage stage, int chunk) {
        const ChunkRows rows = chunk_rows_of(work_, chunk);
        const int slot = chunk % kInFlight;
        if (stage == reading) {
            work_.read(slot, rows.row, rows.rows, input_[slot].data());
        } else {
            work_.write(slot, rows.row, rows.rows, output_[slot].data());
        }
    }

    // With the lock held: keeps `failure` if it comes first in row order.
    void record_failure(std::int64_t at, std::exception_ptr failure) {
        if (at < failed_at_) {
            failed_at_ = at;
            failure_ = std::move(failure);
        }
    }

    void fail(std::int64_t at, std::exception_ptr failure) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            record_failure(at, std::move(failure));
        }
        changed_.notify_all();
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
    const WorkerContext context_;  // the calling thread's, for the workers
    std::size_t piece_values_ = kPieceValues;
    Buffers input_[kInFlight], output_[kInFlight];
    std::vector<Crew> crews_;  // one a thread
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::condition_variable changed_;     // the workers wait on it
    std::condition_variable progressed_;  // the calling thread waits on it
    bool started_ = false;
    bool stopped_ = false;
    int done_[kStages] = {0, 0, 0};  // chunks each stage has finished
    int claimed_ = 0;                // pieces of chunk done_[computing] taken
    int finished_ = 0;               // and finished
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
    Overlapped overlapped(work, work.threads);
    if (!overlapped.start()) {
        run_in_order(work);
        return;
    }
    overlapped.supervise();
}

}  // namespace vegidx
