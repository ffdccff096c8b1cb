/*
 * Builds the output raster and writes it. output_options merges format defaults with the request's
 * KEY=VALUE options and has GDAL validate them. create_output makes a one-band GTiff dataset with
 * georeferencing, nodata and, for Int16, a scale. RowWriter pushes result rows into band 1 and
 * flushes each completed row of blocks, and close_checked closes the dataset, judging success by
 * GDAL's error state. write_cog reopens a finished tiled file and copies it through the COG
 * driver. Each GDAL call is preceded by CPLErrorReset so that gdal_reason reports that call's
 * failure and not an older one.
 */
#include "ndvi/writer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <cpl_error.h>

#include "kernels/ndvi_math.h"
#include "ndvi/errors.h"
#include "ndvi/text.h"

namespace vegidx {

namespace {

// Throws std::runtime_error with GDAL's reason when no driver of that name is registered.
GDALDriver* driver_named(const char* name) {
    CPLErrorReset();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(name);
    if (driver == nullptr) {
        throw std::runtime_error(std::string("GDAL has no \"") + name + "\" driver: " +
                                 gdal_reason());
    }
    return driver;
}

// COMPRESS counts as set unless it is absent or NONE, compared case-insensitively.
bool compressed(const CPLStringList& options) {
    const char* compression = options.FetchNameValue("COMPRESS");
    return compression != nullptr && !EQUAL(compression, "NONE");
}

}  // namespace

CPLStringList output_options(const Request& request, int threads) {
    CPLStringList given;
    for (const std::string& option : request.creation_options) {
        // An empty option is refused by the first test, which short-circuits before front() is
        // evaluated. "TILED" has no '=', and "=DEFLATE" has an empty key, so both are refused too.
        if (option.find('=') == std::string::npos || option.front() == '=') {
            throw std::invalid_argument("creation option " + quoted(option) +
                                        " is not of the form KEY=VALUE");
        }
        given.AddString(option.c_str());
    }
    CPLStringList options;
    const bool cog = request.format == OutputFormat::cog;
    // Defaults go in first so the request's options, applied after them, override them. For
    // example, COMPRESS=ZSTD replaces DEFLATE while PREDICTOR and BLOCKSIZE stay.
    if (cog) {
        options.SetNameValue("COMPRESS", "DEFLATE");
        options.SetNameValue("PREDICTOR", request.type == OutputType::int16 ? "YES"
                                                                           : "FLOATING_POINT");
        options.SetNameValue("BLOCKSIZE", "512");
    }
    for (int i = 0; i < given.size(); ++i) {
        char* key = nullptr;
        // CPLParseNameValue hands back an allocated key, which is freed here. An entry that yields
        // no key is skipped.
        const char* value = CPLParseNameValue(given[i], &key);
        if (key != nullptr) {
            options.SetNameValue(key, value);
            CPLFree(key);
        }
    }
    // BIGTIFF and NUM_THREADS are added only to compressed output, and only when not already
    // given. A request with COMPRESS=NONE therefore gets neither, even for COG.
    if (compressed(options)) {
        if (options.FetchNameValue("BIGTIFF") == nullptr) {
            options.SetNameValue("BIGTIFF", "IF_SAFER");
        }
        if (options.FetchNameValue("NUM_THREADS") == nullptr) {
            options.SetNameValue("NUM_THREADS", std::to_string(threads).c_str());
        }
    }
    // The options are checked against the driver of the requested format, COG or GTiff.
    GDALDriver* driver = driver_named(cog ? "COG" : "GTiff");
    CPLErrorReset();
    if (!GDALValidateCreationOptions(driver, options.List())) {
        throw std::invalid_argument(std::string("creation options refused by GDAL's ") +
                                    (cog ? "COG" : "GTiff") + " driver: " + gdal_reason());
    }
    return options;
}

GDALDatasetUniquePtr create_output(const Request& request, const std::string& path,
                                   const std::string& shown_path, int width, int height,
                                   const double* geotransform, const char* projection,
                                   const CPLStringList& options, bool declare_nodata) {
    GDALDriver* gtiff = driver_named("GTiff");
    const GDALDataType type = request.type == OutputType::int16 ? GDT_Int16 : GDT_Float32;
    CPLErrorReset();
    GDALDatasetUniquePtr dataset(
        gtiff->Create(path.c_str(), width, height, 1, type, const_cast<char**>(options.List())));
    if (!dataset) {
        throw std::runtime_error("cannot create output " + quoted(shown_path) + ": " +
                                 gdal_reason());
    }
    auto check = [&](CPLErr status, const char* what) {
        if (status != CE_None) {
            throw std::runtime_error(std::string("cannot set the ") + what + " of " +
                                     quoted(shown_path) + ": " + gdal_reason());
        }
    };
    CPLErrorReset();
    check(dataset->SetGeoTransform(const_cast<double*>(geotransform)), "geotransform");
    CPLErrorReset();
    // A null projection is passed on as an empty string.
    check(dataset->SetProjection(projection ? projection : ""), "projection");
    GDALRasterBand* band = dataset->GetRasterBand(1);
    // For Int16 output, readers recover NDVI as stored value × 1/kInt16Scale + 0. Float32 output
    // declares NaN as nodata only when declare_nodata asks for it.
    if (request.type == OutputType::int16) {
        CPLErrorReset();
        check(band->SetNoDataValue(kInt16Nodata), "nodata value");
        check(band->SetScale(1.0 / kInt16Scale), "scale");
        check(band->SetOffset(0.0), "offset");
    } else if (declare_nodata) {
        CPLErrorReset();
        check(band->SetNoDataValue(std::numeric_limits<double>::quiet_NaN()), "nodata value");
    }
    return dataset;
}

RowWriter::RowWriter(GDALDataset& dataset, const std::string& shown_path, OutputType type)
    : band_(dataset.GetRasterBand(1)), path_(shown_path), type_(type) {
    width_ = band_->GetXSize();
    height_ = band_->GetYSize();
    int block_width = 0;
    block_height_ = 0;
    band_->GetBlockSize(&block_width, &block_height_);
    // If GDAL reports a non-positive block size, the band is treated as one-row blocks spanning
    // the full width.
    if (block_width < 1 || block_height_ < 1) {
        block_width = width_ > 0 ? width_ : 1;
        block_height_ = 1;
    }
    // Ceiling division: a width of 1000 with 512-pixel blocks gives 2 blocks across.
    blocks_across_ = (width_ + block_width - 1) / block_width;
}

// Expects chunks in order, top to bottom and contiguous, with `values` holding width_ × rows
// floats.
void RowWriter::write(int row, int rows, const float* values) {
    const std::size_t count = static_cast<std::size_t>(width_) * rows;
    const void* data = values;
    GDALDataType type = GDT_Float32;
    if (type_ == OutputType::int16) {
        // The buffer is kept across calls and only resized, so equal-sized chunks reuse it.
        quantised_.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            quantised_[i] = quantise_int16(values[i]);
        }
        data = quantised_.data();
        type = GDT_Int16;
    }
    CPLErrorReset();
    if (band_->RasterIO(GF_Write, 0, row, width_, rows, const_cast<void*>(data), width_, rows,
                        type, 0, 0, nullptr) != CE_None) {
        throw std::runtime_error("failed to write " + rows_text(row, rows) + " of band 1 of " +
                                 quoted(path_) + ": " + gdal_reason());
    }
    // Write out the rows of blocks this chunk completed.
    const int done = row + rows;
    // Counts block rows fully written. For a height of 1000 and blocks 512 rows high, after 600
    // rows complete = 1. Once the last row is in, the partial last block row counts too: (1000 +
    // 511) / 512 = 2.
    const int complete = done >= height_ ? (height_ + block_height_ - 1) / block_height_
                                         : done / block_height_;
    // flushed_block_rows_ persists between calls, so each block row is flushed once.
    for (; flushed_block_rows_ < complete; ++flushed_block_rows_) {
        for (int column = 0; column < blocks_across_; ++column) {
            CPLErrorReset();
            if (band_->FlushBlock(column, flushed_block_rows_, TRUE) != CE_None) {
                throw std::runtime_error("failed to write " + rows_text(row, rows) + " of " +
                                         quoted(path_) + ": " + gdal_reason());
            }
        }
    }
}

void close_checked(GDALDatasetUniquePtr& dataset, const std::string& shown_path) {
    CPLErrorReset();
    // release() hands ownership to GDALClose, leaving `dataset` null whether or not the close
    // fails. Only failures raised during the close itself are counted; warnings do not throw.
    GDALClose(GDALDataset::ToHandle(dataset.release()));
    if (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal) {
        throw std::runtime_error("failed to finish writing " + quoted(shown_path) + ": " +
                                 gdal_reason());
    }
}

void write_cog(const std::string& source, const std::string& path, const std::string& shown_path,
               const CPLStringList& options, GDALProgressFunc progress, void* progress_data) {
    GDALDriver* cog = driver_named("COG");
    CPLErrorReset();
    GDALDatasetUniquePtr tiled(GDALDataset::Open(source.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!tiled) {
        throw std::runtime_error("cannot reopen the tiled copy of " + quoted(shown_path) + ": " +
                                 gdal_reason());
    }
    bool stopped = false;
    // Forwards GDAL's progress to the caller's function, which may be null, and records whether
    // the caller asked to stop. This lets a stop be told apart from a failed copy.
    struct Relay {
        GDALProgressFunc progress;
        void* data;
        bool* stopped;
    } relay{progress, progress_data, &stopped};
    auto relay_progress = [](double fraction, const char* message, void* data) -> int {
        auto* r = static_cast<Relay*>(data);
        if (r->progress != nullptr && !r->progress(fraction, message, r->data)) {
            *r->stopped = true;
            return FALSE;
        }
        return TRUE;
    };
    CPLErrorReset();
    GDALDatasetUniquePtr copy(cog->CreateCopy(path.c_str(), tiled.get(), FALSE,
                                              const_cast<char**>(options.List()), relay_progress,
                                              &relay));
    // A stop is checked before the result, so it throws PythonErrorSet even if `copy` is non-null.
    // In that case the unique_ptr closes the partial copy.
    if (stopped) {
        throw PythonErrorSet();
    }
    if (!copy) {
        throw std::runtime_error("failed to write " + quoted(shown_path) +
                                 " as a Cloud Optimized GeoTIFF: " + gdal_reason());
    }
    // Finishing the COG file can still fail, and close_checked reports that.
    close_checked(copy, shown_path);
}

}  // namespace vegidx
