// A call's progress, drawn and reported by the calling thread: the
// caller's reports, and GDAL's terminal progress bar.
#pragma once

#include <cstdio>

#include <cpl_port.h>

#include "engine/call/released_call.h"
#include "engine/call/threads.h"

namespace vegidx {

// GDAL's terminal progress bar ("0...10...20...", up to "100 - done."), over
// [start, start + span) of the bar, checking for pending signals as it goes
// (the calling thread holds the GIL). Drawn here rather than by
// GDALTermProgress, which keeps its position in a static: after a call that
// stopped midway, the next call's bar would start where that one stopped.
struct Progress {
    // Prints "Writing NDVI to disk..." when the call announces itself, then
    // shows 0 over the first `span` of the bar (the rows' share of the call).
    Progress(bool shown_, bool announce, double span_) : shown(shown_), span(span_) {
        if (announce) {
            std::fputs("Writing NDVI to disk...\n", stdout);
            std::fflush(stdout);
        }
        show(0.0);
    }
    // From here on, the rest of the bar.
    void rest() {
        start += span;
        span = 1.0 - start;
    }

    bool shown;
    double start = 0.0, span = 1.0;
    int ticks = -1;  // of 40

    void draw(double complete) {
        if (!shown) {
            return;
        }
        const int tick = complete >= 1.0 ? 40 : complete <= 0.0 ? 0 : static_cast<int>(complete * 40.0);
        if (tick <= ticks) {
            return;
        }
        while (ticks < tick) {
            ++ticks;
            if (ticks % 4 == 0) {
                std::printf("%d", ticks / 4 * 10);
            } else {
                std::fputc('.', stdout);
            }
        }
        if (tick == 40) {
            std::fputs(" - done.\n", stdout);
        }
        std::fflush(stdout);
    }
    void show(double fraction) {
        const double complete = start + span * fraction;
        report_progress(complete >= 1.0 ? 1.0 : complete <= 0.0 ? 0.0 : complete);
        draw(complete);
    }
    static int relay(double fraction, const char*, void* data) {
        auto* self = static_cast<Progress*>(data);
        self->show(fraction);
        return stop_pending() ? FALSE : TRUE;
    }
};

}  // namespace vegidx
