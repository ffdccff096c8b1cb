#include "engine/output/writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <cpl_error.h>

#include "engine/compute/ndvi_math.h"
#include "engine/errors.h"
#include "engine/text.h"
#include "engine/gdal/gdal.h"

namespace vegidx {

namespace {

GDALDriver* driver_named(const char* name) {
    CPLErrorReset();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(name);
    if (driver == nullptr) {
        throw std::runtime_error(std::string("GDAL has no \"") + name + "\" driver: " +
                                 gdal_reason());
    }
    return driver;
}

bool compressed(const CPLStringList& options) {
    const char* compression = options.FetchNameValue("COMPRESS");
    return compression != nullptr && !EQUAL(compression, "NONE");
}

// `text` with every occurrence of `name` (a temporary or scratch file GDAL
// wrote to) replaced by the user's name for the output, so that no message
// shows a name the user never gave.
std::string with_name(std::string text, const std::string& name, const std::string& shown) {
    if (name.empty() || name == shown) {
        return text;
    }
    for (std::size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + shown.size())) {
        text.replace(at, name.size(), shown);
    }
    return text;
}

// GDAL's reason for the last failure, naming `shown` where GDAL named `path`.
// libtiff's messages may give a hidden temporary file's last component only.
std::string gdal_reason_for(const std::string& path, const std::string& shown) {
    std::string reason = with_name(gdal_reason(), printable(path), printable(shown));
    const std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && path.compare(slash + 1, 8, ".vegidx-") == 0) {
        reason = with_name(reason, printable(path.substr(slash + 1)), printable(shown));
    }
    return reason;
}

// Collects the first warning or error GDAL reports on this thread while it
// exists: a creation option GDAL does not understand is only a warning when
// the dataset is made, and would otherwise be ignored.
class FirstComplaint {
public:
    FirstComplaint() { CPLPushErrorHandlerEx(&FirstComplaint::handle, this); }
    ~FirstComplaint() { CPLPopErrorHandler(); }
    FirstComplaint(const FirstComplaint&) = delete;
    FirstComplaint& operator=(const FirstComplaint&) = delete;

    bool any() const { return complained_; }
    const std::string& message() const { return message_; }

private:
    static void CPL_STDCALL handle(CPLErr kind, CPLErrorNum, const char* message) {
        auto* self = static_cast<FirstComplaint*>(CPLGetErrorHandlerUserData());
        if (self == nullptr || kind == CE_None || kind == CE_Debug || self->complained_) {
            return;
        }
        self->complained_ = true;
        self->message_ = message != nullptr && *message != '\0' ? message : "GDAL gave no reason";
    }

    bool complained_ = false;
    std::string message_;
};

bool as_gtiff_cog_options(const CPLStringList& options, GDALDataType type, CPLStringList& gtiff);

// Makes a tiny in-memory file with the driver, data type and creation
// options the output will be written with, and throws std::invalid_argument
// with GDAL's reason (warnings included) and the user's file name when GDAL
// refuses them or does not understand one. Runs before any pixel is read:
// some options are only checked by the driver when a file is made (a
// predictor that does not suit the type, a tile size that is not a multiple
// of 16), and a COG's are otherwise only used once all pixels are computed.
void try_options(const Request& request, const CPLStringList& options) {
    const bool cog = request.output.format == OutputFormat::cog;
    const GDALDataType type =
        request.output.type == OutputType::int16 ? GDT_Int16 : GDT_Float32;
    // The COG path writes through GTiff when every option has a GTiff
    // counterpart (write_cog): the trial uses the same driver and options.
    CPLStringList gtiff_cog;
    const bool direct = cog && as_gtiff_cog_options(options, type, gtiff_cog);
    const char* driver_name = cog && !direct ? "COG" : "GTiff";
    GDALDriver* driver = driver_named(driver_name);
    const std::string trial = "/vsimem/vegidx-options-" +
                              std::to_string(reinterpret_cast<std::uintptr_t>(&options)) + "-" +
                              std::to_string(CPLGetPID()) + ".tif";
    std::string complaint;
    {
        FirstComplaint complaints;
        char** list = const_cast<char**>(direct ? gtiff_cog.List() : options.List());
        GDALDatasetUniquePtr made;
        if (cog) {
            GDALDriver* memory = driver_named("MEM");
            GDALDatasetUniquePtr source(memory->Create("", 1, 1, 1, type, nullptr));
            if (source) {
                made.reset(driver->CreateCopy(trial.c_str(), source.get(), FALSE, list, nullptr,
                                              nullptr));
            }
        } else {
            made.reset(driver->Create(trial.c_str(), 1, 1, 1, type, list));
        }
        if (made) {
            // Some drivers only check the codec when the first block goes out.
            const double zero = 0.0;
            if (!cog) {
                (void)made->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 1, 1, const_cast<double*>(&zero),
                                                       1, 1, GDT_Float64, 0, 0, nullptr);
            }
            GDALClose(GDALDataset::ToHandle(made.release()));
        } else if (!complaints.any()) {
            complaint = "GDAL gave no reason";
        }
        if (complaints.any()) {
            complaint = complaints.message();
        }
    }
    VSIUnlink(trial.c_str());
    VSIUnlink((trial + ".ovr").c_str());
    CPLErrorReset();
    if (!complaint.empty()) {
        throw std::invalid_argument(
            "creation options for " + quoted(request.output.file) + " refused by GDAL's " +
            (cog ? "COG" : "GTiff") + " driver: " +
            with_name(printable(complaint), printable(trial), printable(request.output.file)));
    }
}

}  // namespace

CPLStringList output_options(const Request& request, int threads) {
    CPLStringList given;
    for (const std::string& option : request.output.creation_options) {
        if (option.find('=') == std::string::npos || option.front() == '=') {
            throw std::invalid_argument("creation option " + quoted(option) +
                                        " is not of the form KEY=VALUE");
        }
        given.AddString(option.c_str());
    }
    CPLStringList options;
    const bool cog = request.output.format == OutputFormat::cog;
    if (cog) {
        options.SetNameValue("COMPRESS", "DEFLATE");
        options.SetNameValue("PREDICTOR", request.output.type == OutputType::int16
                                              ? "YES"
                                              : "FLOATING_POINT");
        options.SetNameValue("BLOCKSIZE", "512");
    }
    for (int i = 0; i < given.size(); ++i) {
        char* key = nullptr;
        const char* value = CPLParseNameValue(given[i], &key);
        if (key != nullptr) {
            options.SetNameValue(key, value);
            CPLFree(key);
        }
    }
    if (compressed(options)) {
        if (options.FetchNameValue("BIGTIFF") == nullptr) {
            options.SetNameValue("BIGTIFF", "IF_SAFER");
        }
        if (options.FetchNameValue("NUM_THREADS") == nullptr) {
            options.SetNameValue("NUM_THREADS", std::to_string(threads).c_str());
        }
    }
    GDALDriver* driver = driver_named(cog ? "COG" : "GTiff");
    CPLErrorReset();
    if (!GDALValidateCreationOptions(driver, options.List())) {
        throw std::invalid_argument("creation options for " + quoted(request.output.file) +
                                    " refused by GDAL's " + (cog ? "COG" : "GTiff") +
                                    " driver: " + gdal_reason());
    }
    try_options(request, options);
    return options;
}

GDALDatasetUniquePtr create_output(const Request& request, const std::string& path,
                                   const std::string& shown_path, int width, int height,
                                   const double* geotransform, const char* projection,
                                   const CPLStringList& options, bool declare_nodata,
                                   const std::vector<std::string>& band_names) {
    GDALDriver* gtiff = driver_named("GTiff");
    const GDALDataType type = request.output.type == OutputType::int16 ? GDT_Int16 : GDT_Float32;
    const int band_count = band_names.empty() ? 1 : static_cast<int>(band_names.size());
    CPLErrorReset();
    GDALDatasetUniquePtr dataset(gtiff->Create(path.c_str(), width, height, band_count, type,
                                               const_cast<char**>(options.List())));
    if (!dataset) {
        throw std::runtime_error("cannot create output " + quoted(shown_path) + ": " +
                                 gdal_reason_for(path, shown_path));
    }
    auto check = [&](CPLErr status, const char* what) {
        if (status != CE_None) {
            throw std::runtime_error(std::string("cannot set the ") + what + " of " +
                                     quoted(shown_path) + ": " +
                                     gdal_reason_for(path, shown_path));
        }
    };
    CPLErrorReset();
    check(dataset->SetGeoTransform(const_cast<double*>(geotransform)), "geotransform");
    CPLErrorReset();
    check(dataset->SetProjection(projection ? projection : ""), "projection");
    for (int number = 1; number <= band_count; ++number) {
        GDALRasterBand* band = dataset->GetRasterBand(number);
        if (request.output.type == OutputType::int16) {
            CPLErrorReset();
            check(band->SetNoDataValue(kInt16Nodata), "nodata value");
            const bool whole = number > band_count - request.output.whole_number_bands;
            check(band->SetScale(whole ? 1.0 : 1.0 / kInt16Scale), "scale");
            check(band->SetOffset(0.0), "offset");
        } else if (declare_nodata) {
            CPLErrorReset();
            check(band->SetNoDataValue(std::numeric_limits<double>::quiet_NaN()), "nodata value");
        }
        if (!band_names.empty()) {
            CPLErrorReset();
            band->SetDescription(band_names[static_cast<std::size_t>(number - 1)].c_str());
            check(CPLGetLastErrorType() == CE_Failure ? CE_Failure : CE_None, "band description");
        }
    }
    return dataset;
}

RowWriter::RowWriter(GDALRasterBand* band, const std::string& shown_path, OutputType type,
                     double int16_scale)
    : band_(band), path_(shown_path), type_(type), int16_scale_(int16_scale) {
    width_ = band_->GetXSize();
    height_ = band_->GetYSize();
    int block_width = 0;
    block_height_ = 0;
    band_->GetBlockSize(&block_width, &block_height_);
    if (block_width < 1 || block_height_ < 1) {
        block_width = width_ > 0 ? width_ : 1;
        block_height_ = 1;
    }
    blocks_across_ = (width_ + block_width - 1) / block_width;
    GDALDataset* dataset = band_->GetDataset();
    const char* compression =
        dataset != nullptr ? dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE") : nullptr;
    // A block's rows must be the raster's (a tile wider than the raster's are
    // not), and its values the chunk's own type: with NBITS the band packs
    // them into fewer bits (newer GDALs make a Float32 band with NBITS=16 a
    // Float16 one), which only GDAL's conversion on the way into the cache
    // does.
    const GDALDataType written = type_ == OutputType::int16 ? GDT_Int16 : GDT_Float32;
    whole_blocks_direct_ = block_width == width_ &&
                           (compression == nullptr || EQUAL(compression, "NONE")) &&
                           band_->GetRasterDataType() == written &&
                           band_->GetMetadataItem("NBITS", "IMAGE_STRUCTURE") == nullptr;
}

void RowWriter::put_rows(int row, int rows, void* data, GDALDataType type) {
    if (rows <= 0) {
        return;
    }
    CPLErrorReset();
    if (band_->RasterIO(GF_Write, 0, row, width_, rows, data, width_, rows, type, 0, 0,
                        nullptr) != CE_None) {
        throw std::runtime_error("failed to write " + rows_text(row, rows) + " of band 1 of " +
                                 quoted(path_) + ": " + gdal_reason());
    }
}

void RowWriter::write(int row, int rows, const float* values) {
    const std::size_t count = static_cast<std::size_t>(width_) * rows;
    const void* data = values;
    GDALDataType type = GDT_Float32;
    if (type_ == OutputType::int16) {
        quantised_.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            quantised_[i] = quantise_int16(values[i], int16_scale_);
        }
        data = quantised_.data();
        type = GDT_Int16;
    }
    // GDAL copies what it must not change (byte-swapping, say) before writing.
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    const std::size_t row_bytes =
        static_cast<std::size_t>(width_) * static_cast<std::size_t>(GDALGetDataTypeSizeBytes(type));
    auto at = [&](int first_row) {
        return bytes + static_cast<std::size_t>(first_row - row) * row_bytes;
    };
    const int done = row + rows;
    // Blocks wholly within the chunk, [direct_top, direct_bottom), go
    // straight to the file; a block that the chunk before began, the next
    // chunk finishes, or the raster's end cuts short goes through the cache.
    int direct_top = done, direct_bottom = done;
    if (whole_blocks_direct_) {
        const int top = (row + block_height_ - 1) / block_height_ * block_height_;
        const int bottom = done / block_height_ * block_height_;
        if (top < bottom) {
            direct_top = top;
            direct_bottom = bottom;
        }
    }
    put_rows(row, direct_top - row, at(row), type);
    for (int top = direct_top; top < direct_bottom; top += block_height_) {
        CPLErrorReset();
        if (band_->WriteBlock(0, top / block_height_, at(top)) != CE_None) {
            throw std::runtime_error("failed to write " + rows_text(row, rows) + " of " +
                                     quoted(path_) + ": " + gdal_reason());
        }
    }
    put_rows(direct_bottom, done - direct_bottom, at(direct_bottom), type);
    // Write out the rows of blocks this chunk completed.
    const int complete = done >= height_ ? (height_ + block_height_ - 1) / block_height_
                                         : done / block_height_;
    for (; flushed_block_rows_ < complete; ++flushed_block_rows_) {
        for (int column = 0; column < blocks_across_; ++column) {
            // Blocks written straight to the file (above, or by newer GDALs
            // themselves) have nothing left to flush.
            GDALRasterBlock* cached = band_->TryGetLockedBlockRef(column, flushed_block_rows_);
            if (cached == nullptr) {
                continue;
            }
            cached->DropLock();
            CPLErrorReset();
            if (band_->FlushBlock(column, flushed_block_rows_, TRUE) != CE_None) {
                throw std::runtime_error("failed to write " + rows_text(row, rows) + " of " +
                                         quoted(path_) + ": " + gdal_reason());
            }
        }
    }
}

OverviewPyramid::OverviewPyramid(GDALDataset& dataset, const std::string& shown_path,
                                 OutputType type, int block_size) {
    const int width = dataset.GetRasterXSize();
    const int height = dataset.GetRasterYSize();
    base_width_ = width;
    std::vector<int> factors;
    const int longest = width > height ? width : height;
    for (long factor = 1; (longest + factor - 1) / factor > block_size;) {
        factor *= 2;
        factors.push_back(static_cast<int>(factor));
    }
    if (factors.empty()) {
        return;
    }
    // Overview tiles as large as the full resolution's.
    const std::string block = std::to_string(block_size);
    ThreadConfig overview_blocks("GDAL_TIFF_OVR_BLOCKSIZE", block.c_str());
    CPLErrorReset();
    if (dataset.BuildOverviews("NONE", static_cast<int>(factors.size()), factors.data(), 0,
                               nullptr, nullptr, nullptr, nullptr) != CE_None) {
        throw std::runtime_error("cannot add overviews to " + quoted(shown_path) + ": " +
                                 gdal_reason());
    }
    GDALRasterBand* band = dataset.GetRasterBand(1);
    if (band->GetOverviewCount() != static_cast<int>(factors.size())) {
        throw std::runtime_error("cannot add overviews to " + quoted(shown_path) + ": " +
                                 gdal_reason());
    }
    int level_width = width;
    for (std::size_t i = 0; i < factors.size(); ++i) {
        Level level;
        level.width = (level_width + 1) / 2;
        level.pending.resize(static_cast<std::size_t>(level_width));
        level.writer = std::make_unique<RowWriter>(band->GetOverview(static_cast<int>(i)),
                                                   shown_path, type);
        level_width = level.width;
        levels_.push_back(std::move(level));
        scratch_.emplace_back(static_cast<std::size_t>(level_width));
    }
}

void OverviewPyramid::add(int rows, const float* values) {
    if (levels_.empty()) {
        return;
    }
    for (int row = 0; row < rows; ++row) {
        feed(0, values + static_cast<std::size_t>(row) * base_width_);
    }
}

void OverviewPyramid::finish() {
    for (std::size_t i = 0; i < levels_.size(); ++i) {
        if (levels_[i].has_pending) {
            levels_[i].has_pending = false;
            emit(i, levels_[i].pending.data(), nullptr);
        }
    }
}

void OverviewPyramid::feed(std::size_t level, const float* row) {
    Level& entry = levels_[level];
    if (!entry.has_pending) {
        std::copy(row, row + entry.pending.size(), entry.pending.begin());
        entry.has_pending = true;
        return;
    }
    entry.has_pending = false;
    emit(level, entry.pending.data(), row);
}

void OverviewPyramid::emit(std::size_t level, const float* upper, const float* lower) {
    Level& entry = levels_[level];
    const int above = static_cast<int>(entry.pending.size());
    float* out = scratch_[level].data();
    for (int x = 0; x < entry.width; ++x) {
        double sum = 0.0;
        int count = 0;
        for (const float* line : {upper, lower}) {
            if (line == nullptr) {
                continue;
            }
            for (int dx = 0; dx < 2 && 2 * x + dx < above; ++dx) {
                const float value = line[2 * x + dx];
                if (value == value) {
                    sum += value;
                    ++count;
                }
            }
        }
        out[x] = count > 0 ? static_cast<float>(sum / count)
                           : std::numeric_limits<float>::quiet_NaN();
    }
    entry.writer->write(entry.rows_written++, 1, out);
    if (level + 1 < levels_.size()) {
        feed(level + 1, out);
    }
}

void close_checked(GDALDatasetUniquePtr& dataset, const std::string& shown_path) {
    CPLErrorReset();
    GDALClose(GDALDataset::ToHandle(dataset.release()));
    if (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal) {
        throw std::runtime_error("failed to finish writing " + quoted(shown_path) + ": " +
                                 gdal_reason());
    }
}

namespace {

// The COG driver's creation options, as the GTiff driver's, for writing the
// COG layout straight from a tiled file whose overviews are already made;
// false where an option has no such counterpart.
bool as_gtiff_cog_options(const CPLStringList& options, GDALDataType type, CPLStringList& gtiff) {
    gtiff.SetNameValue("TILED", "YES");
    gtiff.SetNameValue("COPY_SRC_OVERVIEWS", "YES");
    for (int i = 0; i < options.size(); ++i) {
        char* raw_key = nullptr;
        const char* value = CPLParseNameValue(options[i], &raw_key);
        const std::string key = raw_key ? raw_key : "";
        CPLFree(raw_key);
        if (key == "BLOCKSIZE") {
            gtiff.SetNameValue("BLOCKXSIZE", value);
            gtiff.SetNameValue("BLOCKYSIZE", value);
        } else if (key == "PREDICTOR") {
            const bool floating = type == GDT_Float32 || type == GDT_Float64;
            const char* number = EQUAL(value, "NO") || EQUAL(value, "FALSE") ? "1"
                                 : EQUAL(value, "STANDARD") || EQUAL(value, "2") ? "2"
                                 : EQUAL(value, "FLOATING_POINT") || EQUAL(value, "3") ? "3"
                                 : floating ? "3" : "2";
            gtiff.SetNameValue("PREDICTOR", number);
        } else if (key == "LEVEL") {
            const char* compression = options.FetchNameValue("COMPRESS");
            if (compression != nullptr && EQUAL(compression, "ZSTD")) {
                gtiff.SetNameValue("ZSTD_LEVEL", value);
            } else if (compression != nullptr && EQUAL(compression, "DEFLATE")) {
                gtiff.SetNameValue("ZLEVEL", value);
            } else {
                return false;
            }
        } else if (key == "COMPRESS" || key == "BIGTIFF" || key == "NUM_THREADS") {
            gtiff.SetNameValue(key.c_str(), value);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

void write_cog(const std::string& source, const std::string& path, const std::string& shown_path,
               const CPLStringList& options, GDALProgressFunc progress, void* progress_data) {
    CPLErrorReset();
    GDALDatasetUniquePtr tiled(GDALDataset::Open(source.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!tiled) {
        throw std::runtime_error("cannot reopen the tiled copy of " + quoted(shown_path) + ": " +
                                 gdal_reason_for(source, shown_path));
    }
    // With the overviews made already, GTiff writes the COG layout (overviews
    // and their directories first, a ghost header saying so) without the COG
    // driver's second pass through temporary overview files. Options only the
    // COG driver knows go through it.
    CPLStringList gtiff_options;
    const bool direct =
        as_gtiff_cog_options(options, tiled->GetRasterBand(1)->GetRasterDataType(), gtiff_options);
    GDALDriver* driver = driver_named(direct ? "GTiff" : "COG");
    bool stopped = false;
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
    GDALDatasetUniquePtr copy(driver->CreateCopy(
        path.c_str(), tiled.get(), FALSE,
        const_cast<char**>(direct ? gtiff_options.List() : options.List()), relay_progress,
        &relay));
    if (stopped) {
        throw PythonErrorSet();
    }
    if (!copy) {
        throw std::runtime_error(
            "failed to write " + quoted(shown_path) + " as a Cloud Optimized GeoTIFF: " +
            with_name(gdal_reason_for(path, shown_path), printable(source), printable(shown_path)));
    }
    close_checked(copy, shown_path);
}

}  // namespace vegidx
