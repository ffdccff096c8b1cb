#include "engine/engine.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_progress.h>
#include <gdal_priv.h>

#include "engine/compute/device.h"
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

// GDAL's terminal progress bar ("0...10...20...", up to "100 - done."), over
// [start, start + span) of the bar, checking for pending signals as it goes
// (the calling thread holds the GIL). Drawn here rather than by
// GDALTermProgress, which keeps its position in a static: after a call that
// stopped midway, the next call's bar would start where that one stopped.
struct Progress {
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

// Where the pixels are written first for a COG: a tiled GeoTIFF beside the
// output, or in memory for outputs that are not plain files.
std::string scratch_path_for(const std::string& output) {
    if (starts_with(output, "/vsi") && !starts_with(output, "/vsimem/")) {
        return "/vsimem/" + leftover_prefix(output) + "scratch.tif";
    }
    return output;
}

std::int64_t count_nan(const float* values, std::size_t count) {
    std::int64_t nan = 0;
    for (std::size_t i = 0; i < count; ++i) {
        nan += values[i] != values[i] ? 1 : 0;
    }
    return nan;
}

// The request's metadata items, the cloud mask's description (CLOUD_MASK)
// and MASKED_FRACTION, into the default domain
// of the dataset the pixels went to (a COG's scratch file passes them on).
void write_provenance(GDALDataset& dataset, const Request& request, std::int64_t masked,
                      std::int64_t pixels) {
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, "%.4f",
                  pixels > 0 ? static_cast<double>(masked) / static_cast<double>(pixels) : 0.0);
    std::vector<std::pair<std::string, std::string>> items = request.metadata;
    const std::string& description = request.cloud_mask.description;
    if (request.cloud_mask.kind != CloudMaskRule::Kind::none && !description.empty() &&
        std::none_of(items.begin(), items.end(),
                     [](const auto& item) { return item.first == "CLOUD_MASK"; })) {
        items.emplace_back("CLOUD_MASK", description);
    }
    items.emplace_back("MASKED_FRACTION", fraction);
    for (const auto& item : items) {
        CPLErrorReset();
        if (dataset.SetMetadataItem(item.first.c_str(), item.second.c_str()) != CE_None) {
            throw std::runtime_error("cannot write the metadata item " + printable(item.first) +
                                     " to " + quoted(request.output_file) + ": " + gdal_reason());
        }
    }
}

}  // namespace

std::int64_t run(const Request& request) {
    const CallSettings settings(request);
    GdalErrorScope gdal_errors;
    FlushStdout flush_stdout;

    check_no_nul(request.red_file, request.red_file == request.nir_file ? "input_file" : "red_file");
    check_no_nul(request.nir_file, "nir_file");
    check_no_nul(request.output_file, "output_file");

    std::string fallback_reason;
    const Backend backend = choose_backend(request.device, fallback_reason);
    if (!fallback_reason.empty() && request.warn_fallback) {
        warn_about_fallback(fallback_reason);
    }
    register_drivers();
    const int threads = thread_budget(request.threads);

    SceneSource source(request, threads);
    // Opening a network input may take a while; a call stopped meanwhile
    // creates no output.
    check_signals();
    const int width = source.width();
    const int height = source.height();
    const bool cog = request.format == OutputFormat::cog;
    const CPLStringList options = output_options(request, threads);
    // The pixels of a COG go first to a tiled GeoTIFF, which the COG driver
    // then copies with overviews.
    // A COG's tiles, and so the scratch file's and its overviews' blocks.
    const char* cog_block = options.FetchNameValue("BLOCKSIZE");
    const std::string block_size = cog_block != nullptr ? cog_block : "512";
    CPLStringList tiled_options;
    if (cog) {
        tiled_options.SetNameValue("TILED", "YES");
        tiled_options.SetNameValue("BLOCKXSIZE", block_size.c_str());
        tiled_options.SetNameValue("BLOCKYSIZE", block_size.c_str());
        tiled_options.SetNameValue("BIGTIFF", "IF_SAFER");
    }

    const int chunk_rows = source.chunk_rows();
    ComputeBuffers device =
        compute_buffers(backend, static_cast<std::size_t>(chunk_rows) * width);

    double geotransform[6];
    source.geotransform(geotransform);
    const char* projection = source.projection();

    OutputFile output(request.output_file, cog, request.temporary_token);
    std::unique_ptr<OutputFile> scratch;
    if (cog) {
        scratch = std::make_unique<OutputFile>(scratch_path_for(request.output_file), false,
                                               request.temporary_token);
    }
    const std::string& pixels_path = cog ? scratch->gdal_path() : output.gdal_path();
    // GDAL cannot tell the free space behind /proc/self/fd/N (it sees none);
    // a full disk still fails the write, and the call then leaves nothing.
    ThreadConfig no_space_check("CHECK_DISK_FREE_SPACE", "FALSE");
    GDALDatasetUniquePtr dataset =
        create_output(request, pixels_path, request.output_file, width, height, geotransform,
                      projection, cog ? tiled_options : options,
                      source.marks_invalid());
    RowWriter writer(dataset->GetRasterBand(1), request.output_file, request.type);
    // A COG's overviews are averaged as the rows pass, unless the caller
    // asked the COG driver for a resampling or for no overviews.
    std::unique_ptr<OverviewPyramid> overviews;
    if (cog && options.FetchNameValue("RESAMPLING") == nullptr &&
        options.FetchNameValue("OVERVIEW_RESAMPLING") == nullptr &&
        options.FetchNameValue("OVERVIEWS") == nullptr) {
        overviews = std::make_unique<OverviewPyramid>(*dataset, request.output_file, request.type,
                                                      std::atoi(block_size.c_str()));
    }

    if (request.announce) {
        std::fputs("Writing NDVI to disk...\n", stdout);
        std::fflush(stdout);
    }
    Progress progress{request.verbose};
    if (cog) {
        progress.span = 0.5;
    }
    progress.show(0.0);

    source.start();
    // Provenance: the request's items and the share of output pixels that
    // are NaN, counted as the chunks are written. Plain calls get neither:
    // their outputs carry no metadata.
    const bool provenance = !request.metadata.empty() || source.cloud_masked();
    std::int64_t masked_pixels = 0;

    ChunkWork work;
    work.width = width;
    work.height = height;
    work.chunk_rows = chunk_rows;
    work.threads = threads;
    work.device = &device;
    work.read = [&](int slot, int row, int rows, float* red_values, float* nir_values) {
        source.read(slot, row, rows, red_values, nir_values);
    };
    if (source.needs_prepare()) {
        work.prepare = [&](int slot, std::size_t start, std::size_t count, float* red_values,
                           float* nir_values) {
            source.prepare(slot, start, count, red_values, nir_values);
        };
    }
    work.write = [&](int, int row, int rows, const float* result) {
        if (provenance) {
            masked_pixels += count_nan(result, static_cast<std::size_t>(width) * rows);
        }
        if (request.warn_all_nan) {
            source.saw_output(result, static_cast<std::size_t>(width) * rows);
        }
        writer.write(row, rows, result);
        if (overviews) {
            overviews->add(rows, result);
            if (row + rows == height) {
                overviews->finish();
            }
        }
    };
    work.progress = [&](int rows_done) {
        progress.show(static_cast<double>(rows_done) / static_cast<double>(height));
    };
    run_chunks(work);
    if (!source.suspect_warning().empty()) {
        warn(source.suspect_warning());
    }
    if (request.warn_all_nan) {
        const std::string all_nan =
            source.all_nan_warning(static_cast<std::int64_t>(width) * height);
        if (!all_nan.empty()) {
            warn(all_nan);
        }
    }
    if (provenance) {
        write_provenance(*dataset, request, masked_pixels,
                         static_cast<std::int64_t>(width) * height);
    }

    // Device memory goes back before the output is closed and put in place.
    device = ComputeBuffers{backend, nullptr, nullptr, nullptr};
    close_checked(dataset, request.output_file);
    if (cog) {
        progress.start = 0.5;
        try {
            write_cog(pixels_path, output.gdal_path(), request.output_file, options,
                      Progress::relay, &progress);
        } catch (const std::runtime_error&) {
            // The tiled copy is read again by its name: gone, it is what
            // failed.
            if (scratch->vanished()) {
                throw scratch->vanished_error();
            }
            throw;
        }
        scratch.reset();
    }
    // A signal that arrived during the last chunk, or a caller that stopped
    // the call on its last report, stops it before the output is touched.
    confirm_with_caller();
    check_signals();
    output.commit();
    return static_cast<std::int64_t>(width) * height;
}

void ndvi(const std::string& input_file, const std::string& output_file,
          const int& red_band_index, const int& nir_band_index, const int& chunk_size,
          const bool& verbose) {
    Request request;
    request.red_file = input_file;
    request.nir_file = input_file;
    request.output_file = output_file;
    request.red_band = red_band_index;
    request.nir_band = nir_band_index;
    request.chunk_size = chunk_size;
    request.verbose = verbose;
    run(request);
}

}  // namespace vegidx
