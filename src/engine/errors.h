// The exceptions the engine throws beyond the standard ones.
#pragma once

#include <stdexcept>
#include <string>

namespace vegidx {

// A file that cannot be opened, created or replaced. The binding raises it as
// OSError, or the subclass Python picks for `error_number` (FileNotFoundError
// for ENOENT, PermissionError for EACCES, ...). With an error number the
// exception also carries `errno` and `filename`.
struct FileError : std::runtime_error {
    FileError(const std::string& message, int error_number, std::string filename = {})
        : std::runtime_error(message), error_number(error_number), filename(std::move(filename)) {}
    int error_number;
    std::string filename;
};

// A Python error (a warning turned into an error, KeyboardInterrupt, ...) is
// already set.
struct PythonErrorSet : std::exception {
    const char* what() const noexcept override { return "a Python error is set"; }
};

// The caller asked a call running on an engine thread to stop; what it
// raised (KeyboardInterrupt, a cancellation) is raised in its place.
struct CallStopped : std::exception {
    const char* what() const noexcept override { return "the call was stopped"; }
};

// Other failures are standard exceptions: std::invalid_argument and
// std::length_error (ValueError), std::out_of_range (IndexError),
// std::overflow_error (OverflowError), std::bad_alloc (MemoryError) and
// std::runtime_error (RuntimeError, for I/O and device faults).

}  // namespace vegidx
