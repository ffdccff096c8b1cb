#include "engine/source/band_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <ogr_spatialref.h>

#include "engine/compute/clones.h"
#include "engine/tiff/block_decoder.h"
#include "engine/errors.h"
#include "engine/gdal/network.h"
#include "engine/text.h"
#include "engine/gdal/gdal.h"

// GDAL 3.11 brought the LIBERTIFF driver.
#ifdef GDAL_COMPUTE_VERSION
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 11, 0)
#define VEGIDX_WITH_LIBERTIFF 1
#endif
#endif

namespace vegidx {

namespace {

const char* const kProductDrivers[] = {"GTiff", "COG",
#ifdef VEGIDX_WITH_LIBERTIFF
                                       "LIBERTIFF",
#endif
                                       "JP2OpenJPEG", nullptr};

// Added to the reason a product's file did not open.
constexpr const char* kProductInputs = " (a product's files open only as GeoTIFF or JPEG 2000)";

// The driver a name in a driver's own syntax addresses, as the name spells
// it: the letters, digits and underscores before the first colon of a name
// that does not start with '/' ("GTIFF_DIR" of "GTIFF_DIR:1:x.tif", "MEM" of
// "MEM:::DATAPOINTER=...", "vrt" of "vrt://x.tif"); empty for other names.
std::string driver_syntax(const std::string& path) {
    std::size_t end = 0;
    while (end < path.size() && (std::isalnum(static_cast<unsigned char>(path[end])) != 0 ||
                                 path[end] == '_')) {
        ++end;
    }
    return end > 0 && end < path.size() && path[end] == ':' ? path.substr(0, end) : std::string();
}

// While it exists, GDAL opens on this thread take no side files beside the
// file they open: an empty directory listing tells GDAL there are none.
struct NoSideFiles {
    explicit NoSideFiles(bool active)
        : setting(active ? std::make_unique<ThreadConfig>("GDAL_DISABLE_READDIR_ON_OPEN",
                                                          "EMPTY_DIR")
                         : nullptr) {}
    std::unique_ptr<ThreadConfig> setting;
};

// `path` opened by GDAL as `name` (a held file's name; "" for the path).
GDALDatasetUniquePtr open_raster(const std::string& path, const char* const* open_options,
                                 bool product_input, const std::string& name = std::string()) {
    const NoSideFiles no_side_files(product_input);
    reset_gdal_errors();
    GDALDatasetUniquePtr dataset(GDALDataset::Open(
        (name.empty() ? path : name).c_str(),
        GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, input_drivers(product_input),
        open_options, nullptr));
    if (!dataset) {
        const std::string reason = gdal_reason(path);
        const std::string message = "cannot open input raster " + quoted(path) + ": " + reason +
                                    (product_input ? kProductInputs : "");
        if (is_network_path(path)) {
            // GDAL's own words name the status or curl's error; a file the
            // server says is missing or forbidden raises as a local one would.
            const int status = gdal_http_status();
            const int error_number = status == 404 || status == 410   ? ENOENT
                                     : status == 401 || status == 403 ? EACCES
                                                                      : 0;
            if (error_number != 0) {
                throw FileError("cannot open input raster: " + reason, error_number, path);
            }
            throw FileError(message, 0);
        }
        if (!starts_with(path, "/vsi")) {
            struct stat status;
            if (stat(path.c_str(), &status) != 0) {
                const int error_number = errno;
                throw FileError(std::string("cannot open input raster: ") +
                                    std::strerror(error_number), error_number, path);
            }
            if (!S_ISDIR(status.st_mode) && access(path.c_str(), R_OK) != 0 && errno == EACCES) {
                throw FileError(std::string("cannot open input raster: ") + std::strerror(EACCES),
                                EACCES, path);
            }
            throw FileError(message, 0);
        }
        VSIStatBufL status;
        if (VSIStatL(path.c_str(), &status) != 0) {
            throw FileError(std::string("cannot open input raster: ") + std::strerror(ENOENT),
                            ENOENT, path);
        }
        throw FileError(message, 0);
    }
    return dataset;
}

// Whether GDAL can decode this GeoTIFF's blocks on several threads. Only
// compressed blocks gain; GDAL 3.6's threaded reader also mishandles
// band-interleaved files of several bands (it reports bogus ExtraSamples
// errors from its worker threads, where nobody can catch them).
bool gains_from_threaded_decoding(GDALDataset& dataset) {
    const char* compression = dataset.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    const char* interleave = dataset.GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
    const bool band_interleaved = interleave != nullptr && EQUAL(interleave, "BAND");
    return dataset.GetDriver() != nullptr && EQUAL(dataset.GetDriver()->GetDescription(), "GTiff") &&
           compression != nullptr && !EQUAL(compression, "NONE") &&
           (dataset.GetRasterCount() == 1 || !band_interleaved);
}

// Whether the pixels are better read straight from the file into the chunk
// buffers, past the block cache, where GDAL would otherwise allocate, fill and
// drop a block for every strip: uncompressed GeoTIFFs. Compressed blocks would
// then be decoded once per read instead of once. A caller's own
// GTIFF_DIRECT_IO setting stands.
bool gains_from_direct_reads(GDALDataset& dataset) {
    const char* compression = dataset.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    return dataset.GetDriver() != nullptr && EQUAL(dataset.GetDriver()->GetDescription(), "GTiff") &&
           (compression == nullptr || EQUAL(compression, "NONE")) &&
           CPLGetConfigOption("GTIFF_DIRECT_IO", nullptr) == nullptr;
}

// Whether every value of the type is exact in float32.
bool fits_float32(GDALDataType type) {
    switch (type) {
        case GDT_Byte:
        case GDT_Int16:
        case GDT_UInt16:
        case GDT_Float32:
            return true;
        default:
            return GDALGetDataTypeSizeBits(type) <= 8 && !GDALDataTypeIsComplex(type);
    }
}

bool close_enough(double a, double b, double unit) {
    return std::fabs(a - b) <= 1e-9 * std::fmax(1.0, std::fabs(unit));
}

// Rows of `band` read again through a dataset of their own, decoded on this
// thread: GDAL 3.6 decodes a GeoTIFF opened with NUM_THREADS on threads of
// its own, which report why a block would not read there (printed, not
// passed on), so that the read fails on ours with no reason. True when the
// rows read this time; otherwise GDAL's reason is this thread's last error.
bool read_again_here(GDALRasterBand* band, const std::string& path, bool product_input,
                     int column, int row, int width, int rows, void* buffer, GDALDataType type) {
    const int number = band->GetBand();
    GDALDataset* dataset = band->GetDataset();
    if (number < 1 || dataset == nullptr || dataset->GetDriver() == nullptr ||
        !EQUAL(dataset->GetDriver()->GetDescription(), "GTiff")) {
        return false;
    }
    // Only the file GDAL has open: one renamed over the path since would
    // lend this chunk another file's pixels.
    if (starts_with(path, "/vsi") || !names_a_file_open_elsewhere(path)) {
        return false;
    }
    const ThreadConfig one_thread("GDAL_NUM_THREADS", "1");
    const NoSideFiles no_side_files(product_input);
    reset_gdal_errors();
    GDALDatasetUniquePtr again(GDALDataset::Open(
        path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
        input_drivers(product_input), nullptr, nullptr));
    if (!again || number > again->GetRasterCount()) {
        return false;
    }
    reset_gdal_errors();
    return again->GetRasterBand(number)->RasterIO(GF_Read, column, row, width, rows, buffer,
                                                  width, rows, type, 0, 0, nullptr) == CE_None &&
           !gdal_failed();
}

// A read is good only when RasterIO succeeds and GDAL reported no failure on
// the way: GDAL 3.6's threaded GeoTIFF decoding reports a tile table it
// cannot read (a file cut short) and fills those tiles with nodata, and still
// returns CE_None.
void transfer_rows(GDALRasterBand* band, int column, int row, int width, int rows, void* buffer,
                   GDALDataType type, const std::string& path, bool product_input, int number) {
    reset_gdal_errors();
    const CPLErr status = band->RasterIO(GF_Read, column, row, width, rows, buffer, width, rows,
                                         type, 0, 0, nullptr);
    if (status == CE_None && !gdal_failed()) {
        return;
    }
    if (status != CE_None && !gdal_failed() && *CPLGetLastErrorMsg() == '\0' &&
        read_again_here(band, path, product_input, column, row, width, rows, buffer, type)) {
        return;
    }
    throw std::runtime_error("failed to read " + rows_text(row, rows) + " of band " +
                             std::to_string(number) + " of " + quoted(path) + ": " +
                             gdal_reason(path));
}

// The dataset's alpha band other than `band` itself: the last band whose
// colour interpretation is alpha.
GDALRasterBand* alpha_band_beside(GDALRasterBand* band) {
    GDALDataset* dataset = band->GetDataset();
    if (dataset == nullptr) {
        return nullptr;
    }
    for (int number = dataset->GetRasterCount(); number >= 1; --number) {
        GDALRasterBand* candidate = dataset->GetRasterBand(number);
        if (candidate != nullptr && candidate != band &&
            candidate->GetColorInterpretation() == GCI_AlphaBand) {
            return candidate;
        }
    }
    return nullptr;
}

enum class Marking { none, nodata, nan_nodata };

// Stored values to the values NDVI is computed from: NaN where the band's
// nodata value or its mask marks the pixel, then scaled when asked (a NaN
// stays NaN). Each step is one loop per case, without branches and without
// mixing float and double in one comparison, so that the compiler vectorises
// it; the steps run over pieces of a chunk that stay in cache.
constexpr std::size_t kPiece = 4096;

// Values read as float, in place. The nodata value is one float holds
// exactly (see band_reader).
template <Marking Mark, bool Masked>
void mark_floats(float* values, std::size_t count, float marker, const unsigned char* mask) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i = 0; i < count; ++i) {
        const float value = values[i];
        bool invalid = false;
        if (Mark == Marking::nodata) {
            invalid = value == marker;
        } else if (Mark == Marking::nan_nodata) {
            invalid = value != value;
        }
        if (Masked) {
            invalid = invalid | (mask[i] == 0);
        }
        values[i] = invalid ? nan : value;
    }
}

// The nodata value's pixels made NaN (a product's bands): cloned as the
// marking of the common case.
VEGIDX_X86_CLONES void mark_nodata_floats(float* values, std::size_t count, float marker) {
    mark_floats<Marking::nodata, false>(values, count, marker, nullptr);
}

// An AVX2 clone scales four values at a time.
VEGIDX_X86_CLONES void scale_floats(float* values, std::size_t count, double scale,
                                    double offset) {
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = static_cast<float>(static_cast<double>(values[i]) * scale + offset);
    }
}

// Values read as double (types float cannot hold), into `out`.
void narrow_doubles(const double* in, float* out, std::size_t count, bool scaled, double scale,
                    double offset) {
    if (scaled) {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = static_cast<float>(in[i] * scale + offset);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = static_cast<float>(in[i]);
        }
    }
}

template <Marking Mark, bool Masked>
void mark_from_doubles(const double* in, float* out, std::size_t count, double marker,
                       const unsigned char* mask) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i = 0; i < count; ++i) {
        bool invalid = false;
        if (Mark == Marking::nodata) {
            invalid = in[i] == marker;
        } else if (Mark == Marking::nan_nodata) {
            invalid = in[i] != in[i];
        }
        if (Masked) {
            invalid = invalid | (mask[i] == 0);
        }
        if (invalid) {
            out[i] = nan;
        }
    }
}

template <Marking Mark>
void mark(const double* wide, float* out, std::size_t count, double nodata,
          const unsigned char* mask) {
    if (wide != nullptr) {
        if (mask != nullptr) {
            mark_from_doubles<Mark, true>(wide, out, count, nodata, mask);
        } else {
            mark_from_doubles<Mark, false>(wide, out, count, nodata, mask);
        }
        return;
    }
    const float marker = Mark == Marking::nodata ? static_cast<float>(nodata) : 0.0f;
    if (mask != nullptr) {
        mark_floats<Mark, true>(out, count, marker, mask);
    } else if (Mark == Marking::nodata) {
        mark_nodata_floats(out, count, marker);
    } else {
        mark_floats<Mark, false>(out, count, marker, mask);
    }
}

}  // namespace

#ifdef VEGIDX_WITH_LIBERTIFF
// Whether a file beside `path` may share its name up to an extension, such
// as scene.tif.aux.xml, scene.tif.msk, scene.tfw or scene.prj. GTiff takes
// georeferencing, masks and metadata from such files; LIBERTIFF reads the
// TIFF alone. A directory too large to list (GDAL's own limit when it looks
// for side files) counts as having them.
bool has_side_files(const std::string& path) {
    constexpr int most_entries = 1000;
    const std::string name = CPLGetFilename(path.c_str());
    const std::string stem = CPLGetBasenameSafe(path.c_str());
    const std::string directory = CPLGetDirnameSafe(path.c_str());
    const CPLStringList entries(VSIReadDirEx(directory.c_str(), most_entries));
    if (entries.size() > most_entries) {
        return true;
    }
    for (int i = 0; i < entries.size(); ++i) {
        const char* entry = entries[i];
        if (!EQUAL(entry, name.c_str()) &&
            (EQUALN(entry, (name + ".").c_str(), name.size() + 1) ||
             EQUALN(entry, (stem + ".").c_str(), stem.size() + 1))) {
            return true;
        }
    }
    return false;
}

// GDAL's LIBERTIFF driver reads uncompressed GeoTIFFs with less overhead than
// GTiff: no block cache, strips straight into the caller's buffer. On
// compressed files GTiff stays ahead, because its block cache decodes a block
// once for both bands and for chunks that split it, where LIBERTIFF decodes it
// again for each request. Null when LIBERTIFF does not take the file; the
// caller then opens it with the other drivers, so that a file none of them
// opens fails with their message.
GDALDatasetUniquePtr open_uncompressed_geotiff(const std::string& path, bool product_input) {
    // Network files keep the plain open: listing a bucket to look for side
    // files costs more than LIBERTIFF saves.
    if ((starts_with(path, "/vsi") && !starts_with(path, "/vsimem/")) || has_side_files(path)) {
        return nullptr;
    }
    // LIBERTIFF alone, which a product's files may also be opened with.
    const char* const drivers[] = {"LIBERTIFF", nullptr};
    GDALDatasetUniquePtr dataset;
    {
        const NoSideFiles no_side_files(product_input);
        CPLErrorStateBackuper quiet(CPLQuietErrorHandler);
        dataset.reset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers,
                                        nullptr, nullptr));
    }
    CPLErrorReset();
    if (dataset) {
        const char* compression = dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
        if (compression != nullptr && !EQUAL(compression, "NONE")) {
            dataset.reset();
        }
    }
    return dataset;
}
#endif

const char* const* input_drivers(bool product_input) {
    return product_input ? kProductDrivers : nullptr;
}

namespace {

// A GeoTIFF's table of block offsets, read while the file's header is still
// among what GDAL has fetched: libtiff reads entries of it as blocks are
// first read, and once GDAL's cache of fetched ranges has dropped the header
// (a few files read side by side fill it), a later block row would fetch the
// header again. Asking where each band's last block lies loads both tables.
void load_block_table(GDALDataset& dataset) {
    GDALDriver* driver = dataset.GetDriver();
    if (driver == nullptr || !EQUAL(driver->GetDescription(), "GTiff")) {
        return;
    }
    for (int number = 1; number <= dataset.GetRasterCount(); ++number) {
        GDALRasterBand* band = dataset.GetRasterBand(number);
        int block_width = 0;
        int block_height = 0;
        band->GetBlockSize(&block_width, &block_height);
        if (block_width < 1 || block_height < 1) {
            continue;
        }
        std::uint64_t offset = 0, size = 0;
        tiff_block_extent(*band, (band->GetXSize() - 1) / block_width,
                          (band->GetYSize() - 1) / block_height, offset, size);
    }
    CPLErrorReset();
}

}  // namespace

GDALDatasetUniquePtr open_input(const std::string& path, int decode_threads,
                                bool product_input, const HeldFile* held) {
    if (product_input) {
        const std::string syntax = driver_syntax(path);
        if (!syntax.empty()) {
            throw FileError("cannot open input raster " + quoted(path) +
                                ": the name is in GDAL's " + quoted(syntax + ":") +
                                " syntax, and a product's files open only as GeoTIFF or "
                                "JPEG 2000 files by their own names",
                            0);
        }
    }
#ifdef VEGIDX_WITH_LIBERTIFF
    if (GDALDatasetUniquePtr dataset = open_uncompressed_geotiff(path, product_input)) {
        return dataset;
    }
#endif
    const std::string name = held != nullptr ? held->gdal_name() : std::string();
    GDALDatasetUniquePtr dataset = open_raster(path, nullptr, product_input, name);
    // Network files are read by the calling thread, which lets GDAL fetch a
    // chunk's tiles in one request of merged ranges; GDAL 3.6's threaded
    // decoding would fetch them apart.
    if (decode_threads > 1 && !is_network_path(path) && gains_from_threaded_decoding(*dataset)) {
        // The option is per dataset, so it takes a second open.
        const std::string threads = "NUM_THREADS=" + std::to_string(decode_threads);
        const char* const threaded[] = {threads.c_str(), nullptr};
        dataset.reset();
        dataset = open_raster(path, threaded, product_input);
    } else if (gains_from_direct_reads(*dataset)) {
        // GDAL takes the setting when it opens the dataset; set for this
        // thread only.
        const ThreadConfig direct_io("GTIFF_DIRECT_IO", "YES");
        dataset.reset();
        dataset = open_raster(path, nullptr, product_input, name);
    }
    if (is_network_path(path)) {
        load_block_table(*dataset);
    }
    return dataset;
}

GDALRasterBand* band_of(GDALDataset& dataset, const std::string& path, const char* argument,
                        int index) {
    const int count = dataset.GetRasterCount();
    if (index < 1 || index > count) {
        throw std::out_of_range(std::string(argument) + " " + std::to_string(index) +
                                " is out of range: " + quoted(path) + " has " +
                                std::to_string(count) + (count == 1 ? " band" : " bands") +
                                ", numbered from 1");
    }
    CPLErrorReset();
    GDALRasterBand* band = dataset.GetRasterBand(index);
    if (band == nullptr) {
        throw std::runtime_error("cannot read band " + std::to_string(index) + " of " +
                                 quoted(path) + ": " + gdal_reason());
    }
    return band;
}

int coarser_factor(GDALDataset& fine, GDALDataset& coarse) {
    double f[6] = {0, 1, 0, 0, 0, 1};
    double c[6] = {0, 1, 0, 0, 0, 1};
    if (fine.GetGeoTransform(f) != CE_None || coarse.GetGeoTransform(c) != CE_None ||
        f[2] != 0.0 || f[4] != 0.0 || c[2] != 0.0 || c[4] != 0.0 || f[1] == 0.0 ||
        f[5] == 0.0) {
        return 0;
    }
    const double ratio = std::round(c[1] / f[1]);
    if (ratio < 2.0 || ratio > 1024.0) {
        return 0;
    }
    const int factor = static_cast<int>(ratio);
    const double unit = std::fmax(std::fabs(f[1]), std::fabs(f[5]));
    if (!close_enough(c[1], factor * f[1], unit) || !close_enough(c[5], factor * f[5], unit) ||
        !close_enough(c[0], f[0], unit) || !close_enough(c[3], f[3], unit)) {
        return 0;
    }
    if (static_cast<std::int64_t>(coarse.GetRasterXSize()) * factor < fine.GetRasterXSize() ||
        static_cast<std::int64_t>(coarse.GetRasterYSize()) * factor < fine.GetRasterYSize()) {
        return 0;
    }
    const OGRSpatialReference* a = fine.GetSpatialRef();
    const OGRSpatialReference* b = coarse.GetSpatialRef();
    const bool a_empty = a == nullptr || a->IsEmpty();
    const bool b_empty = b == nullptr || b->IsEmpty();
    if (a_empty != b_empty || (!a_empty && !a->IsSame(b))) {
        return 0;
    }
    return factor;
}

void check_same_grid(GDALDataset& red, const std::string& red_path, const std::string& red_name,
                     GDALDataset& nir, const std::string& nir_path,
                     const std::string& nir_name) {
    const std::string files = "the " + red_name + " file " + quoted(red_path) + " and the " +
                              nir_name + " file " + quoted(nir_path);
    if (red.GetRasterXSize() != nir.GetRasterXSize() ||
        red.GetRasterYSize() != nir.GetRasterYSize()) {
        throw std::invalid_argument(
            files + " differ in size: " + std::to_string(red.GetRasterXSize()) + "x" +
            std::to_string(red.GetRasterYSize()) + " and " + std::to_string(nir.GetRasterXSize()) +
            "x" + std::to_string(nir.GetRasterYSize()) + " pixels; vegidx does not resample");
    }
    double a[6] = {0, 1, 0, 0, 0, 1};
    double b[6] = {0, 1, 0, 0, 0, 1};
    const bool has_a = red.GetGeoTransform(a) == CE_None;
    const bool has_b = nir.GetGeoTransform(b) == CE_None;
    const double unit = std::fmax(std::fabs(a[1]), std::fabs(a[5]));
    bool same = has_a == has_b;
    for (int i = 0; same && i < 6; ++i) {
        same = close_enough(a[i], b[i], unit);
    }
    if (!same) {
        auto text = [](const double* g, bool has) {
            if (!has) {
                return std::string("none");
            }
            std::string out = "(";
            for (int i = 0; i < 6; ++i) {
                char value[32];
                std::snprintf(value, sizeof value, "%.10g", g[i]);
                out += (i ? ", " : "") + std::string(value);
            }
            return out + ")";
        };
        throw std::invalid_argument(files + " differ in geotransform: " + text(a, has_a) +
                                    " and " + text(b, has_b) + "; vegidx does not resample");
    }
    const OGRSpatialReference* red_srs = red.GetSpatialRef();
    const OGRSpatialReference* nir_srs = nir.GetSpatialRef();
    const bool red_empty = red_srs == nullptr || red_srs->IsEmpty();
    const bool nir_empty = nir_srs == nullptr || nir_srs->IsEmpty();
    if (red_empty != nir_empty || (!red_empty && !red_srs->IsSame(nir_srs))) {
        throw std::invalid_argument(files + " differ in coordinate reference system: " +
                                    srs_label(red_srs) + " and " + srs_label(nir_srs) +
                                    "; vegidx does not reproject");
    }
}

BandReader band_reader(GDALRasterBand* band, const BandInput& input, const Request& request) {
    BandReader reader;
    reader.band = band;
    reader.path = input.file;
    reader.number = input.band;
    reader.product_input = request.settings.product_inputs;
    const GDALDataType type = band->GetRasterDataType();
    if (request.radiometry == Radiometry::explicit_) {
        reader.scaled = true;
        reader.scale = input.scale;
        reader.offset = input.offset;
    } else if (request.radiometry == Radiometry::band_metadata) {
        int has_scale = FALSE, has_offset = FALSE;
        const double scale = band->GetScale(&has_scale);
        const double offset = band->GetOffset(&has_offset);
        reader.scale = has_scale ? scale : 1.0;
        reader.offset = has_offset ? offset : 0.0;
        reader.scaled = reader.scale != 1.0 || reader.offset != 0.0;
    }
    // Compared in the band's own type, as GDAL's nodata mask does: a value
    // the type cannot hold marks nothing.
    auto mark_nodata = [&](double nodata) {
        reader.validity = BandReader::Validity::nodata;
        if (type == GDT_Float32) {
            reader.nodata = std::isnan(nodata) ? nodata : static_cast<float>(nodata);
        } else if (GDALDataTypeIsInteger(type)) {
            reader.nodata = nodata;
            reader.nodata_matches_nothing =
                std::isnan(nodata) || nodata != std::floor(nodata) ||
                GDALAdjustValueToDataType(type, nodata, nullptr, nullptr) != nodata;
        } else {
            reader.nodata = nodata;
        }
    };
    const std::optional<double>& product_nodata = input.nodata;
    if (request.mask && product_nodata) {
        // A product's own nodata value stands in for whatever the file
        // declares, nodata or mask.
        mark_nodata(*product_nodata);
    } else if (request.mask) {
        CPLErrorReset();
        const int flags = band->GetMaskFlags();
        if (flags & GMF_NODATA) {
            int has_nodata = FALSE;
            const double nodata = band->GetNoDataValue(&has_nodata);
            if (has_nodata) {
                mark_nodata(nodata);
            }
        } else if (!(flags & GMF_ALL_VALID)) {
            reader.mask = band->GetMaskBand();
            if (reader.mask == nullptr) {
                throw std::runtime_error("cannot read the mask of band " +
                                         std::to_string(input.band) + " of " +
                                         quoted(input.file) + ": " + gdal_reason());
            }
            reader.validity = BandReader::Validity::mask_band;
        } else if (GDALRasterBand* alpha = alpha_band_beside(band)) {
            // GDAL itself takes an alpha band as the mask only of grey+alpha
            // and RGB+alpha images; a stack of spectral bands with an alpha
            // band is masked by it all the same.
            reader.mask = alpha;
            reader.validity = BandReader::Validity::mask_band;
        }
    }
    // Values are read as float32, as they are for a plain call, unless they
    // are to be scaled or compared with nodata and float32 cannot hold them.
    reader.wide = !fits_float32(type) && !reader.plain();
    return reader;
}

void read_rows(const BandReader& reader, int row, int width, int rows, float* out,
               ReadScratch& scratch) {
    const std::size_t count = static_cast<std::size_t>(width) * rows;
    if (reader.validity == BandReader::Validity::mask_band) {
        scratch.mask.resize(count);
        transfer_rows(reader.mask, reader.column, reader.first_row + row, width, rows, scratch.mask.data(), GDT_Byte, reader.path,
                      reader.product_input, reader.number);
    }
    if (reader.wide) {
        scratch.wide.resize(count);
        transfer_rows(reader.band, reader.column, reader.first_row + row, width, rows, scratch.wide.data(), GDT_Float64, reader.path,
                      reader.product_input, reader.number);
    } else {
        // Float32 holds every stored value exactly.
        transfer_rows(reader.band, reader.column, reader.first_row + row, width, rows, out, GDT_Float32, reader.path,
                      reader.product_input, reader.number);
    }
}

void finish_rows(const BandReader& reader, std::size_t start, std::size_t count, float* out,
                 const ReadScratch& scratch) {
    if (reader.plain()) {
        return;
    }
    const bool by_nodata = reader.validity == BandReader::Validity::nodata &&
                           !reader.nodata_matches_nothing;
    const Marking marking = !by_nodata                 ? Marking::none
                            : std::isnan(reader.nodata) ? Marking::nan_nodata
                                                        : Marking::nodata;
    const bool masked = reader.validity == BandReader::Validity::mask_band;
    const std::size_t end = start + count;
    for (std::size_t first = start; first < end; first += kPiece) {
        const std::size_t n = std::min(kPiece, end - first);
        float* values = out + first;
        const double* wide = reader.wide ? scratch.wide.data() + first : nullptr;
        const unsigned char* mask = masked ? scratch.mask.data() + first : nullptr;
        if (wide != nullptr) {
            narrow_doubles(wide, values, n, reader.scaled, reader.scale, reader.offset);
        }
        if (marking == Marking::nodata) {
            mark<Marking::nodata>(wide, values, n, reader.nodata, mask);
        } else if (marking == Marking::nan_nodata) {
            mark<Marking::nan_nodata>(wide, values, n, reader.nodata, mask);
        } else if (mask != nullptr) {
            mark<Marking::none>(wide, values, n, reader.nodata, mask);
        }
        if (wide == nullptr && reader.scaled) {
            scale_floats(values, n, reader.scale, reader.offset);
        }
    }
}

void ConsumedBlocks::add(GDALDataset& input) {
    for (int number = 1; number <= input.GetRasterCount(); ++number) {
        GDALRasterBand* band = input.GetRasterBand(number);
        int block_width = 0;
        int block_height = 0;
        band->GetBlockSize(&block_width, &block_height);
        if (block_width > 0 && block_height > 0) {
            bands.push_back({band, block_height,
                             (band->GetXSize() + block_width - 1) / block_width, 0});
        }
    }
}

void ConsumedBlocks::release_above(int next_row) {
    for (Band& entry : bands) {
        for (; entry.released_block_rows < next_row / entry.block_height;
             ++entry.released_block_rows) {
            for (int block_column = 0; block_column < entry.blocks_across; ++block_column) {
                entry.band->FlushBlock(block_column, entry.released_block_rows, FALSE);
            }
        }
    }
}

}  // namespace vegidx
