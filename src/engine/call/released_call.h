// Running a call with the GIL released: the work goes to an engine thread of
// its own, and the calling thread, which holds the GIL when it enters,
// waits with the GIL released. It takes the GIL back at least every 50 ms,
// and whenever the engine has news, to report progress, issue warnings, run
// pending signal handlers and ask the caller whether to go on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vegidx {

struct CallerHooks {
    // Called with the GIL held, in order, for every fraction the engine
    // reports (see report_progress).
    std::function<void(double fraction)> progress;
    // Called with the GIL held at every wake-up; throws to stop the call (a
    // Python exception as pybind11's error_already_set, or PythonErrorSet).
    std::function<void()> check;
};

// Runs `body` on an engine thread and returns its result, or rethrows its
// exception. The engine thread starts with asynchronous signals blocked and
// the calling thread's thread-local GDAL settings.
//
// When a signal handler or `hooks.check` raises, the engine is told to stop
// (check_signals() throws on it from then on) and the call ends with that
// exception once the engine thread has ended. An engine thread that does not
// end within `kStopGrace`, because it waits on a network read that cannot be
// interrupted, is left to end on its own: it holds nothing of the caller's,
// never commits its output, and releases everything when its read times out.
std::int64_t run_released(std::function<std::int64_t()> body, const CallerHooks& hooks);

struct EngineCall;

// The call the current thread works for (null outside one), and a scope that
// makes a worker thread work for it too, so that its warnings, progress and
// stop checks reach the same caller.
EngineCall* current_engine_call();

class EngineCallScope {
public:
    explicit EngineCallScope(EngineCall* call);
    ~EngineCallScope();
    EngineCallScope(const EngineCallScope&) = delete;
    EngineCallScope& operator=(const EngineCallScope&) = delete;

private:
    EngineCall* previous_;
};

// On an engine thread: whether the caller asked the call to stop. Elsewhere
// false.
bool stop_requested();

// On an engine thread: hands `fraction` of the work done to the caller (the
// latest first fraction no lower than the one before). Elsewhere nothing.
void report_progress(double fraction);

// On an engine thread: has the caller issue a RuntimeWarning with `text`, and
// waits until it has; throws CallStopped when the warning was turned into an
// error. Returns false elsewhere, without doing anything.
bool warn_through_caller(const std::string& text);

// On an engine thread: waits until the caller has taken every progress
// report so far and run its checks once more; throws CallStopped when they
// stopped the call. The engine calls it just before its output goes in
// place, so that a call the caller stopped before then leaves nothing.
// Elsewhere nothing.
void confirm_with_caller();

// On an engine thread: a stop must wait for this engine to end rather than
// leave it running after kStopGrace (its output is written in place, where
// removing it later could remove a newer file). Elsewhere nothing.
void keep_caller_waiting();

// How many engine threads were left running by stopped calls and have not
// ended yet.
int engine_threads_left();

}  // namespace vegidx
