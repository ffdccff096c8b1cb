// The threads of one engine call: how many it may use, what a worker takes
// over from the thread that starts it, and how workers and the calling thread
// learn that the call must stop (signals, a caller's request), or warn.
#pragma once

#include <signal.h>

#include <string>

#include <cpl_string.h>

#include "engine/call/released_call.h"
#include "engine/gdal/gdal.h"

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

}  // namespace vegidx
