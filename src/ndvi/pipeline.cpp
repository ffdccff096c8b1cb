#include "ndvi/pipeline.h"

#include <Python.h>

#include <climits>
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

#include "ndvi/block_decoder.h"
#include "ndvi/device.h"
#include "ndvi/input.h"
#include "ndvi/output_file.h"
#include "ndvi/remote.h"
#include "ndvi/stages.h"
#include "ndvi/text.h"
#include "ndvi/writer.h"

namespace vegidx {

namespace {

// A failure can stop a progress line midway: flush C stdout whichever way
// the call ends.
struct FlushStdout {
    ~FlushStdout() { std::fflush(stdout); }
};

// Refuses a chunk_size whose chunk_size x width is not a usable 32-bit pixel
// count.
void check_chunk_element_count(int chunk_size, int width) {
    const std::int64_t count = static_cast<std::int64_t>(chunk_size) * width;
    if (count < 0) {
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    if (chunk_size == 0) {
        throw std::invalid_argument("chunk_size must be at least 1 row, not 0");
    }
    if (count > INT_MAX) {
        throw std::overflow_error("chunk_size " + std::to_string(chunk_size) + " x width " +
                                  std::to_string(width) + " = " + std::to_string(count) +
                                  " pixels exceeds the limit of " + std::to_string(INT_MAX) +
                                  " pixels per chunk; use a smaller chunk_size");
    }
}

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

    void show(double fraction) {
        if (!shown) {
            return;
        }
        const double complete = start + span * fraction;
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
    static int relay(double fraction, const char*, void* data) {
        auto* self = static_cast<Progress*>(data);
        self->show(fraction);
        return PyErr_CheckSignals() == 0 ? TRUE : FALSE;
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

// Reads rows through `direct` while it can; on its first failure it is
// dropped, and GDAL reads those rows and the rest.
bool read_directly(std::unique_ptr<DirectBands>& direct, int row, int rows, float* const* out) {
    if (!direct) {
        return false;
    }
    if (direct->read(row, rows, out)) {
        return true;
    }
    direct.reset();
    return false;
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

    const bool one_file = request.red_file == request.nir_file;
    GDALDatasetUniquePtr red_input = open_input(request.red_file, decode_threads(threads));
    GDALDatasetUniquePtr nir_input;
    if (!one_file) {
        nir_input = open_input(request.nir_file, decode_threads(threads));
    }
    GDALDataset& nir_dataset = one_file ? *red_input : *nir_input;
    refuse_overwriting_input(request.output_file, request.red_file);
    if (!one_file) {
        refuse_overwriting_input(request.output_file, request.nir_file);
    }
    GDALRasterBand* red = band_of(*red_input, request.red_file, "red_band_index", request.red_band);
    GDALRasterBand* nir = band_of(nir_dataset, request.nir_file, "nir_band_index", request.nir_band);
    if (!one_file) {
        check_same_grid(*red_input, request.red_file, nir_dataset, request.nir_file);
    }
    const int width = red->GetXSize();
    const int height = red->GetYSize();
    if (nir->GetXSize() != width || nir->GetYSize() != height) {
        throw std::invalid_argument(
            "the NIR band (band " + std::to_string(request.nir_band) + ", " +
            std::to_string(nir->GetXSize()) + "x" + std::to_string(nir->GetYSize()) +
            ") and the red band (band " + std::to_string(request.red_band) + ", " +
            std::to_string(width) + "x" + std::to_string(height) + ") of " +
            quoted(request.red_file) + " differ in size");
    }
    check_chunk_element_count(request.chunk_size, width);
    const BandReader red_reader = band_reader(red, request.red_file, request.red_band, request);
    const BandReader nir_reader = band_reader(nir, request.nir_file, request.nir_band, request);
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

    // A chunk never holds more rows than the raster has, so the buffers need
    // not either.
    const int chunk_rows = network_chunk_rows(
        *red_input, request.red_file,
        request.chunk_size < height ? request.chunk_size : (height > 0 ? height : 1), width,
        height);
    ComputeBuffers device =
        compute_buffers(backend, static_cast<std::size_t>(chunk_rows) * width);

    // Without a geotransform GDAL leaves its default (0, 1, 0, 0, 0, 1) here,
    // and that is what the output gets.
    double geotransform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    red_input->GetGeoTransform(geotransform);
    const char* projection = red_input->GetProjectionRef();

    OutputFile output(request.output_file, cog);
    std::unique_ptr<OutputFile> scratch;
    if (cog) {
        scratch = std::make_unique<OutputFile>(scratch_path_for(request.output_file));
    }
    const std::string& pixels_path = cog ? scratch->gdal_path() : output.gdal_path();
    // GDAL cannot tell the free space behind /proc/self/fd/N (it sees none);
    // a full disk still fails the write, and the call then leaves nothing.
    ThreadConfig no_space_check("CHECK_DISK_FREE_SPACE", "FALSE");
    GDALDatasetUniquePtr dataset =
        create_output(request, pixels_path, request.output_file, width, height, geotransform,
                      projection, cog ? tiled_options : options,
                      request.mask && (red_reader.masks() || nir_reader.masks()));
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

    ConsumedBlocks consumed;
    consumed.add(*red_input);
    if (!one_file) {
        consumed.add(nir_dataset);
    }
    ReadScratch scratch_space[kMaxSlots][2];
    // Compressed GeoTIFFs that vegidx decodes itself, one per input file.
    std::unique_ptr<DirectBands> direct_red, direct_nir;
    // A band masked by a mask band reads that mask through GDAL, and a type
    // float cannot hold is not decoded here either (direct_refusal).
    if (red_reader.validity != BandReader::Validity::mask_band &&
        nir_reader.validity != BandReader::Validity::mask_band) {
        const int decoders = decode_threads(threads);
        if (one_file) {
            direct_red = direct_bands(*red_input, request.red_file,
                                      {request.red_band, request.nir_band}, decoders, chunk_rows);
        } else {
            direct_red = direct_bands(*red_input, request.red_file, {request.red_band}, decoders,
                                      chunk_rows);
            direct_nir = direct_bands(nir_dataset, request.nir_file, {request.nir_band}, decoders,
                                      chunk_rows);
        }
    }

    ChunkWork work;
    work.width = width;
    work.height = height;
    work.chunk_rows = chunk_rows;
    work.threads = threads;
    work.device = &device;
    work.read = [&](int slot, int row, int rows, float* red_values, float* nir_values) {
        float* both[2] = {red_values, nir_values};
        if (one_file) {
            if (!read_directly(direct_red, row, rows, both)) {
                read_rows(red_reader, row, width, rows, red_values, scratch_space[slot][0]);
                read_rows(nir_reader, row, width, rows, nir_values, scratch_space[slot][1]);
            }
        } else {
            if (!read_directly(direct_red, row, rows, &both[0])) {
                read_rows(red_reader, row, width, rows, red_values, scratch_space[slot][0]);
            }
            if (!read_directly(direct_nir, row, rows, &both[1])) {
                read_rows(nir_reader, row, width, rows, nir_values, scratch_space[slot][1]);
            }
        }
        consumed.release_above(row + rows);
    };
    if (!red_reader.plain() || !nir_reader.plain()) {
        work.prepare = [&](int slot, std::size_t start, std::size_t count, float* red_values,
                           float* nir_values) {
            finish_rows(red_reader, start, count, red_values, scratch_space[slot][0]);
            finish_rows(nir_reader, start, count, nir_values, scratch_space[slot][1]);
        };
    }
    work.write = [&](int, int row, int rows, const float* result) {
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

    // Device memory goes back before the output is closed and put in place.
    device = ComputeBuffers{backend, nullptr, nullptr, nullptr};
    close_checked(dataset, request.output_file);
    if (cog) {
        progress.start = 0.5;
        write_cog(pixels_path, output.gdal_path(), request.output_file, options, Progress::relay,
                  &progress);
        scratch.reset();
    }
    // A signal that arrived during the last chunk stops the call before the
    // output is touched.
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
