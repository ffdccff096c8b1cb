#include "engine/engine.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_progress.h>
#include <gdal_priv.h>

#include "engine/compute/device.h"
#include "engine/compute/indices.h"
#include "engine/call/pool.h"
#include "engine/call/progress.h"
#include "engine/output/output.h"
#include "engine/output/output_file.h"
#include "engine/call/released_call.h"
#include "engine/gdal/network.h"
#include "engine/source/scene_source.h"
#include "engine/call/threads.h"
#include "engine/loop/chunk_loop.h"
#include "engine/text.h"
#include "engine/gdal/gdal.h"
#include "engine/output/writer.h"

namespace vegidx {

namespace {

// A failure can stop a progress line midway: flush C stdout whichever way
// the call ends.
struct FlushStdout {
    ~FlushStdout() { std::fflush(stdout); }
};

void warn_about_fallback(const std::string& reason) {
    const std::string warning = "vegidx runs on the CPU: CUDA is not used because " +
                                printable(reason);
    warn(warning);
}

// One index of the output: what it computes, from which source planes.
struct IndexPlan {
    IndexId id;
    std::vector<int> planes;
};

std::vector<IndexPlan> index_plans(const Request& request, const SceneSource& source) {
    std::vector<IndexPlan> plans;
    // check_request made sure that every index is known and its bands named.
    for (const std::string& name : request.output.index_names()) {
        const IndexFormula& formula = index_named(name);
        IndexPlan plan{formula.id, {}};
        for (const char* band : formula.bands) {
            const int plane = source.plane_of(band);
            if (plane < 0) {
                throw std::logic_error(std::string("no plane for the ") + band + " band");
            }
            plan.planes.push_back(plane);
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

// The chunk loop's work for this call: the source's rows in, NDVI computed
// on `device`, the output's rows out, progress reported in row order.
ChunkWork chunk_work(const Request& request, SceneSource& source, Output& output,
                     ComputeBuffers& device, Progress& progress, int threads) {
    const Grid& grid = source.grid();
    ChunkWork work;
    work.width = grid.width;
    work.height = grid.height;
    work.chunk_rows = source.chunk_rows();
    work.threads = threads;
    work.device = &device;
    // Each index from the source's planes of its bands, into an output
    // plane of its own.
    const std::vector<IndexPlan> plans = index_plans(request, source);
    work.inputs = source.planes();
    work.outputs = static_cast<int>(plans.size());
    work.index = plans.front().id;
    if (plans.size() != 1 || plans.front().id != IndexId::ndvi || plans.front().planes[0] != 0 ||
        plans.front().planes[1] != 1) {
        work.compute = [&device, plans](ConstPlanes bands, Planes results, int n) {
            for (std::size_t m = 0; m < plans.size(); ++m) {
                const float* index_bands[kMaxPlanes];
                for (std::size_t k = 0; k < plans[m].planes.size(); ++k) {
                    index_bands[k] = bands[plans[m].planes[k]];
                }
                compute_index(device, plans[m].id, index_bands, results[m], n);
            }
        };
    }
    work.read = [&source](int slot, int row, int rows, Planes bands) {
        source.read(slot, row, rows, bands);
    };
    if (source.needs_prepare()) {
        work.prepare = [&source](int slot, std::size_t start, std::size_t count, Planes bands) {
            source.prepare(slot, start, count, bands);
        };
    }
    work.write = [&request, &source, &output, width = grid.width](int, int row, int rows,
                                                                  ConstPlanes results) {
        if (request.settings.warn_all_nan) {
            source.saw_output(results[0], static_cast<std::size_t>(width) * rows);
        }
        output.write(row, rows, results);
    };
    work.progress = [&progress, height = grid.height](int rows_done) {
        progress.show(static_cast<double>(rows_done) / static_cast<double>(height));
    };
    return work;
}

// After the last chunk: what the source has to say of the call's values.
void source_warnings(const Request& request, const SceneSource& source) {
    if (!source.suspect_warning().empty()) {
        warn(source.suspect_warning());
    }
    if (request.settings.warn_all_nan) {
        const std::string all_nan = source.all_nan_warning(source.grid().pixels());
        if (!all_nan.empty()) {
            warn(all_nan);
        }
    }
}

Backend chosen_backend(const Request& request) {
    std::string fallback_reason;
    const Backend backend =
        choose_backend(request.settings.device.value_or(""), fallback_reason);
    if (!fallback_reason.empty() && request.settings.warn_fallback) {
        warn_about_fallback(fallback_reason);
    }
    return backend;
}

void check_names(const Request& request) {
    bool one_file = true;
    for (const BandInput& band : request.bands) {
        one_file = one_file && band.file == request.bands.front().file;
    }
    for (const BandInput& band : request.bands) {
        const std::string argument = one_file ? "input_file" : band.name + "_file";
        check_no_nul(band.file, argument.c_str());
    }
    check_no_nul(request.output.file, "output_file");
}

}  // namespace

Plan plan(const Request& request, bool headers_only) {
    const CallSettings settings(request);
    GdalErrorScope gdal_errors;
    check_names(request);
    register_drivers();
    Grid grid;
    if (headers_only && !request.area && !request.aoi && !request.target) {
        const FinestBand finest = open_finest_band(request.bands, request.settings.product_inputs);
        grid = SceneSource::grid_of(*finest.file);
        grid.width = finest.band->GetXSize();
        grid.height = finest.band->GetYSize();
    } else {
        grid = SceneSource(request, 1).grid();
    }
    grid.crs = crs_text(grid);
    return Plan{std::move(grid), request.bands};
}

std::vector<PlanOutcome> plan_each(const std::vector<Request>& requests, bool headers_only,
                                   int threads) {
    std::vector<PlanOutcome> outcomes(requests.size());
    register_drivers();
    threads = scene_readers(threads, std::any_of(requests.begin(), requests.end(), reads_network));
    Pool pool(std::max(1, std::min(threads, static_cast<int>(requests.size()))));
    pool.run(static_cast<int>(requests.size()), [&](int k, int) {
        PlanOutcome& outcome = outcomes[static_cast<std::size_t>(k)];
        try {
            outcome.plan = plan(requests[static_cast<std::size_t>(k)], headers_only);
        } catch (...) {
            outcome.failure = std::current_exception();
        }
    });
    return outcomes;
}

std::int64_t run(const Request& request) {
    const CallSettings settings(request);
    GdalErrorScope gdal_errors;
    FlushStdout flush_stdout;
    check_names(request);
    const Backend backend = chosen_backend(request);
    register_drivers();
    const int threads = thread_budget(request.settings.threads.value_or(0));

    SceneSource source(request, threads);
    // Opening a network input may take a while; a call stopped meanwhile
    // creates no output.
    check_signals();
    const Grid& grid = source.grid();
    // Provenance: the request's items and the share of output pixels that
    // are NaN. Plain calls get neither: their outputs carry no metadata.
    Output output(request, grid, threads, source.marks_invalid(),
                  !request.output.metadata.empty() || source.cloud_masked());
    ComputeBuffers device =
        compute_buffers(backend, static_cast<std::size_t>(source.chunk_rows()) * grid.width);
    Progress progress(request.settings.verbose, request.settings.announce,
                      output.rows_share());

    source.start();
    ChunkWork work = chunk_work(request, source, output, device, progress, threads);
    run_chunks(work);
    source_warnings(request, source);
    // Device memory goes back before the output is closed and put in place.
    device = ComputeBuffers{backend, nullptr, nullptr, nullptr};
    progress.rest();
    output.finish(Progress::relay, &progress);
    // A signal that arrived during the last chunk, or a caller that stopped
    // the call on its last report, stops it before the output is touched.
    confirm_with_caller();
    check_signals();
    output.commit();
    return grid.pixels();
}

void ndvi(const std::string& input_file, const std::string& output_file,
          const int& red_band_index, const int& nir_band_index, const int& chunk_size,
          const bool& verbose) {
    Request request;
    request.bands.push_back(BandInput{"red", input_file, red_band_index});
    request.bands.push_back(BandInput{"nir", input_file, nir_band_index});
    request.output.file = output_file;
    request.settings.chunk_size = chunk_size;
    request.settings.verbose = verbose;
    run(request);
}

}  // namespace vegidx
