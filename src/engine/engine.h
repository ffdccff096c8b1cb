// The engine's entry: one request in, one call: the source's bands read in
// row chunks onto its grid, the index computed, the output written and put
// in place (run); the module's public `ndvi`; the preview.
#pragma once

#include <cstdint>

#include <exception>
#include <string>
#include <vector>
#include <utility>

#include "engine/errors.h"
#include "engine/grid.h"
#include "engine/request.h"

namespace vegidx {

// The module's `ndvi`: one stacked input, a plain Float32 GeoTIFF.
//
// After a failure nothing of the call is left behind: no handle, no buffer, no
// output file. Must be called with the GIL held: it may issue a Python
// warning and runs signal handlers between chunks.
void ndvi(const std::string& input_file, const std::string& output_file,
          const int& red_band_index, const int& nir_band_index, const int& chunk_size,
          const bool& verbose);

// Everything a request can ask for; the same guarantees as `ndvi`. Returns
// the pixel count of the output written (width x height).
std::int64_t run(const Request& request);

// What a request would read and write, without reading a pixel: the output's
// grid, and the bands the source reads onto it. With `headers_only`, a
// request without an area or a target grid gets its finest band's grid from
// the files' headers alone (one coordinate system read, nothing checked
// beyond the files opening and having the bands): what a caller that reads
// the scene later, checks and all, needs to place it.
struct Plan {
    Grid grid;
    std::vector<BandInput> bands;
};
Plan plan(const Request& request, bool headers_only = false);

// `plan` of each request, on up to `threads` threads of one call (at least
// kNetworkReaders when any reads the network, so that round trips overlap):
// each thread's coordinate-system caches (PROJ's, per thread) stay warm from
// one scene to the next, where a call per scene starts cold. Each outcome is
// the plan, or the failure `plan` would have thrown for that request.
struct PlanOutcome {
    Plan plan;
    std::exception_ptr failure;
};
std::vector<PlanOutcome> plan_each(const std::vector<Request>& requests, bool headers_only,
                                   int threads);

// Draws an RGBA PNG quick look of an NDVI raster (brown -1, yellow 0, green 1,
// NaN transparent), at most `max_side` pixels on the long side, never larger
// than the raster. Returns its (width, height).
std::pair<int, int> preview(const std::string& ndvi_file, const std::string& png_file,
                            int max_side);

}  // namespace vegidx
