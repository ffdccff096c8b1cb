// Text for messages: paths that may hold any bytes, GDAL's own reasons, row
// ranges; and the scope in which GDAL's errors are collected, not printed.
#pragma once

#include <string>

namespace vegidx {

// Valid UTF-8 is kept; any other byte becomes \xNN.
std::string printable(const std::string& text);

// A path in single quotes, printable.
std::string quoted(const std::string& path);

// GDAL's own text for the last failure on this thread.
std::string gdal_reason();

// "rows A to B", for messages about one chunk.
std::string rows_text(int row_offset, int rows);

bool starts_with(const std::string& text, const char* prefix);

// While one exists on a thread, GDAL's errors on that thread are collected for
// our exceptions instead of being printed to stderr. GDAL's handler stack and
// last-error state are per thread: every thread that calls GDAL needs its own.
struct GdalErrorScope {
    GdalErrorScope();
    ~GdalErrorScope();
    GdalErrorScope(const GdalErrorScope&) = delete;
    GdalErrorScope& operator=(const GdalErrorScope&) = delete;
};

// Registers GDAL's drivers only when none is registered: a host that
// deregistered some, to narrow what it will parse, keeps them deregistered.
void register_drivers();

// Sets a GDAL configuration option for this thread only, until destroyed.
struct ThreadConfig {
    ThreadConfig(const char* key, const char* value);
    ~ThreadConfig();
    ThreadConfig(const ThreadConfig&) = delete;
    ThreadConfig& operator=(const ThreadConfig&) = delete;

    std::string key;
    std::string previous;
    bool had_value;
};

}  // namespace vegidx
