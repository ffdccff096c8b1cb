/*
 * Sizes a call's threads and routes stop checks and warnings either through the engine call's
 * caller or straight to Python. It also blocks asynchronous signals while threads are created, and
 * carries GDAL settings and the engine call over to workers.
 */
#include "engine/call/threads.h"

#include <Python.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cstdlib>
#include <stdexcept>

#include <cpl_conv.h>

#include "engine/errors.h"

namespace vegidx {

int thread_budget(int requested) {
    int cpus = 1;
    cpu_set_t set;
    // Counts the CPUs in this process's affinity mask; if the query fails, one CPU is assumed.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        cpus = CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
    }
    int budget = requested;
    if (budget <= 0) {
        const char* setting = std::getenv("VEGIDX_NUM_THREADS");
        // A value atoi cannot read gives 0, which falls back to the CPU count.
        budget = setting != nullptr ? std::atoi(setting) : 0;
    }
    // With requested 0, VEGIDX_NUM_THREADS=4 and 8 CPUs this gives 4; a setting of 16 gives 8.
    return budget > 0 && budget < cpus ? budget : cpus;
}

void check_signals() {
    // On an engine thread the caller runs the signal handlers; it asks the
    // call to stop when one raises.
    if (current_engine_call() != nullptr) {
        if (stop_requested()) {
            throw CallStopped();
        }
        return;
    }
    // Ctrl-C: a pending signal's handler runs here; if it raises, the call
    // unwinds, releasing everything and removing the partial output.
    if (PyErr_CheckSignals() != 0) {
        throw PythonErrorSet();
    }
}

bool stop_pending() {
    if (current_engine_call() != nullptr) {
        return stop_requested();
    }
    return PyErr_CheckSignals() != 0;
}

void warn(const std::string& text) {
    // Off an engine thread this returns false, so the warning is issued directly below.
    if (warn_through_caller(text)) {
        return;
    }
    // A thread outside an engine call that does not hold the GIL has no way to raise a Python
    // warning.
    if (!PyGILState_Check()) {
        throw std::logic_error("a warning was issued on a thread that cannot reach Python: " +
                               text);
    }
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) {
        throw PythonErrorSet();
    }
}

AsynchronousSignalsBlocked::AsynchronousSignalsBlocked() {
    sigset_t signals;
    sigfillset(&signals);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
        sigdelset(&signals, fault);
    }
    // The destructor restores the previous mask only when it was saved here.
    blocked_ = pthread_sigmask(SIG_BLOCK, &signals, &previous_) == 0;
}

AsynchronousSignalsBlocked::~AsynchronousSignalsBlocked() {
    if (blocked_) {
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
}

WorkerContext::WorkerContext()
    : settings_(CPLGetThreadLocalConfigOptions(), TRUE), call_(current_engine_call()) {}

WorkerContext::Scope::Settings::Settings(const CPLStringList& settings) {
    CPLSetThreadLocalConfigOptions(settings.List());
}

WorkerContext::Scope::Settings::~Settings() { CPLSetThreadLocalConfigOptions(nullptr); }

// Members are built in declaration order, so the settings are in place before the GDAL error scope
// starts and are dropped after it ends.
WorkerContext::Scope::Scope(const WorkerContext& context)
    : settings_(context.settings_), call_(context.call_) {}

// A budget of 0 or below also gives one decoding thread.
int decode_threads(int budget) { return budget > 1 ? budget : 1; }

}  // namespace vegidx
