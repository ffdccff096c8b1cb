#include "engine/call/released_call.h"

#include <Python.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <cpl_conv.h>
#include <cpl_string.h>

#include "engine/errors.h"
#include "engine/call/threads.h"
#include "engine/loop/chunk_loop.h"

namespace vegidx {

// What the calling thread and the engine thread share. Owned by both, so that
// an engine thread left running after a stop still has it.
struct EngineCall {
    std::mutex mutex;
    std::condition_variable news;      // the calling thread waits on it
    std::condition_variable answered;  // an engine-side thread waits on it for a warning's fate
    std::vector<double> progress;      // fractions not yet handed to the caller
    double last_fraction = -1.0;
    std::string warning;
    bool warning_pending = false;
    bool warning_raised = false;
    bool confirm_requested = false;  // the engine waits for one more round of the caller's checks
    bool confirmed = false;
    bool done = false;
    bool left_running = false;
    bool must_be_joined = false;  // see keep_caller_waiting
    std::int64_t result = 0;
    std::exception_ptr failure;
    std::atomic<bool> stop{false};
};

namespace {

constexpr auto kWake = std::chrono::milliseconds(50);
constexpr auto kStopGrace = std::chrono::milliseconds(1500);

std::atomic<int> threads_left{0};

thread_local EngineCall* current = nullptr;

// Releases the GIL for its lifetime; the calling thread's Python error
// indicator stays as it is.
class GilReleased {
public:
    GilReleased() : state_(PyEval_SaveThread()) {}
    ~GilReleased() { PyEval_RestoreThread(state_); }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

private:
    PyThreadState* state_;
};

void engine_main(std::shared_ptr<EngineCall> call, std::function<std::int64_t()> body,
                 CPLStringList settings) {
    current = call.get();
    CPLSetThreadLocalConfigOptions(settings.List());
    std::int64_t result = 0;
    std::exception_ptr failure;
    try {
        result = body();
    } catch (...) {
        failure = std::current_exception();
    }
    // What the body holds (its request, the engine's own exceptions) goes
    // with this thread, whichever of the two ends last.
    body = nullptr;
    CPLSetThreadLocalConfigOptions(nullptr);
    current = nullptr;
    {
        const std::lock_guard<std::mutex> lock(call->mutex);
        call->result = result;
        call->failure = std::move(failure);
        call->done = true;
        if (call->left_running) {
            --threads_left;
        }
    }
    call->news.notify_all();
}

}  // namespace

EngineCall* current_engine_call() { return current; }

EngineCallScope::EngineCallScope(EngineCall* call) : previous_(current) { current = call; }

EngineCallScope::~EngineCallScope() { current = previous_; }

bool stop_requested() { return current != nullptr && current->stop.load(); }

void report_progress(double fraction) {
    EngineCall* call = current;
    if (call == nullptr) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(call->mutex);
        if (fraction <= call->last_fraction) {
            return;
        }
        call->last_fraction = fraction;
        call->progress.push_back(fraction);
    }
    call->news.notify_all();
}

bool warn_through_caller(const std::string& text) {
    EngineCall* call = current;
    if (call == nullptr) {
        return false;
    }
    std::unique_lock<std::mutex> lock(call->mutex);
    call->answered.wait(lock, [&] { return !call->warning_pending || call->stop; });
    if (call->stop) {
        throw CallStopped();
    }
    call->warning = text;
    call->warning_pending = true;
    call->news.notify_all();
    call->answered.wait(lock, [&] { return !call->warning_pending || call->stop; });
    if (call->stop || call->warning_raised) {
        throw CallStopped();
    }
    return true;
}

void confirm_with_caller() {
    EngineCall* call = current;
    if (call == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lock(call->mutex);
    call->confirm_requested = true;
    call->news.notify_all();
    call->answered.wait(lock, [&] { return call->confirmed || call->stop; });
    if (call->stop) {
        throw CallStopped();
    }
}

void keep_caller_waiting() {
    EngineCall* call = current;
    if (call == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> lock(call->mutex);
    call->must_be_joined = true;
}

int engine_threads_left() { return threads_left.load(); }

std::int64_t run_released(std::function<std::int64_t()> body, const CallerHooks& hooks) {
    auto call = std::make_shared<EngineCall>();
    std::thread engine;
    {
        // The engine thread, and the threads it starts, never take a signal
        // meant for Python.
        const AsynchronousSignalsBlocked signals_blocked;
        engine = std::thread(engine_main, call, std::move(body),
                             CPLStringList(CPLGetThreadLocalConfigOptions(), TRUE));
    }
    std::exception_ptr stopped_by;
    // Once the engine has had the last word from the caller it puts its
    // output in place: from then on the caller runs no signal handler and
    // no hook that could still stop it (a pending signal is raised by
    // Python once this call has returned).
    bool confirmed = false;
    try {
        for (;;) {
            std::vector<double> fractions;
            std::string warning;
            bool warning_pending;
            bool confirming;
            bool done;
            {
                const GilReleased released;
                std::unique_lock<std::mutex> lock(call->mutex);
                call->news.wait_for(lock, kWake, [&] {
                    return call->done || !call->progress.empty() || call->warning_pending ||
                           (call->confirm_requested && !call->confirmed);
                });
                fractions.swap(call->progress);
                warning_pending = call->warning_pending;
                if (warning_pending) {
                    warning = call->warning;
                }
                confirming = call->confirm_requested && !call->confirmed;
                done = call->done;
            }
            for (const double fraction : fractions) {
                if (hooks.progress) {
                    hooks.progress(fraction);
                }
            }
            if (warning_pending) {
                const bool raised = PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) != 0;
                {
                    const std::lock_guard<std::mutex> lock(call->mutex);
                    call->warning_pending = false;
                    call->warning_raised = raised;
                }
                call->answered.notify_all();
                if (raised) {
                    throw PythonErrorSet();
                }
            }
            if (done) {
                break;
            }
            if (!confirmed) {
                if (PyErr_CheckSignals() != 0) {
                    throw PythonErrorSet();
                }
                if (hooks.check) {
                    hooks.check();
                }
            }
            if (confirming) {
                {
                    const std::lock_guard<std::mutex> lock(call->mutex);
                    call->confirmed = true;
                }
                confirmed = true;
                call->answered.notify_all();
            }
        }
    } catch (...) {
        stopped_by = std::current_exception();
    }
    if (stopped_by) {
        bool ended;
        {
            const GilReleased released;
            std::unique_lock<std::mutex> lock(call->mutex);
            call->stop = true;
            call->answered.notify_all();
            // An engine writing its output in place on object storage is
            // waited for: left running, it would remove that object once
            // it stopped, even if a later call had written it meanwhile.
            if (call->must_be_joined) {
                call->news.wait(lock, [&] { return call->done; });
                ended = true;
            } else {
                ended = call->news.wait_for(lock, kStopGrace, [&] { return call->done; });
            }
            if (!ended) {
                call->left_running = true;
                ++threads_left;
            }
        }
        if (ended) {
            engine.join();
        } else {
            engine.detach();
        }
        std::rethrow_exception(stopped_by);
    }
    {
        const GilReleased released;
        engine.join();
    }
    if (call->failure) {
        std::rethrow_exception(call->failure);
    }
    return call->result;
}

}  // namespace vegidx
