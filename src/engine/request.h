// Everything one NDVI call is asked to do.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vegidx {

// How a band's stored values become the values NDVI is computed from.
enum class Radiometry {
    as_stored,      // the values as they are
    explicit_,      // v * scale + offset, the same for both bands
    band_metadata,  // v * scale + offset from each band's own GDAL metadata
};

// A product's cloud and shadow mask: a third raster whose pixels, by class
// value or by bit, mark output pixels NaN. The mask may be on a coarser grid
// than the bands (Sentinel-2's 20 m SCL beside 10 m bands).
struct CloudMaskRule {
    enum class Kind { none, classes, bits };
    Kind kind = Kind::none;
    std::string file;
    int band = 1;
    std::vector<int> values;           // the classes, or the bit numbers (0 = lowest)
    std::vector<int> undilated;        // those of `values` that mark no data: never dilated
    int dilate = 0;                    // grow the rest by this many output pixels
    std::string description;           // for the output's metadata, e.g. "SCL classes 0,1,3"
};

enum class OutputFormat { gtiff, cog };
enum class OutputType { float32, int16 };

struct Request {
    std::string red_file;
    std::string nir_file;  // the same as red_file for one stacked input
    std::string output_file;
    int red_band = 0;
    int nir_band = 0;
    int chunk_size = 256;
    bool verbose = true;   // GDAL's progress bar
    bool announce = true;  // the line "Writing NDVI to disk..."

    std::string device;        // "auto", "cpu", "cuda"; empty: VEGIDX_DEVICE
    bool warn_fallback = true; // a RuntimeWarning when "auto" falls back to the CPU
    int threads = 0;           // at most this many threads; 0: VEGIDX_NUM_THREADS or the CPUs

    Radiometry radiometry = Radiometry::as_stored;
    double scale = 1.0;
    double offset = 0.0;
    // A NIR calibration of its own (products whose bands differ): with
    // radiometry explicit_, red uses scale/offset and NIR these.
    std::optional<std::pair<double, double>> nir_scale_offset;
    // The product's nodata value for a band, applied even where the file does
    // not declare one (it then replaces the file's own).
    std::optional<double> red_nodata, nir_nodata;
    CloudMaskRule cloud_mask;
    // A guard on an offset: valid red values (as stored) in [low, high] are
    // suspect (e.g. 1..999 for an offset of -0.1 at scale 0.0001: negative
    // reflectance). When more than `share` of the valid red values of the
    // first chunks are suspect, a RuntimeWarning with the figures, or with
    // `strict` a ValueError.
    struct SuspectValues {
        double low = 0.0, high = 0.0, share = 0.05;
        bool strict = false;
    };
    std::optional<SuspectValues> suspect_red;
    // Items for the output's default metadata domain (provenance).
    std::vector<std::pair<std::string, std::string>> metadata;
    // GDAL configuration options for this call's threads only, over the
    // environment and process-wide settings; vegidx's network defaults
    // (remote.h) apply only to keys that none of these sets.
    std::vector<std::pair<std::string, std::string>> config;
    // Pixels that are nodata, masked or transparent in either band become NaN,
    // and the output declares NaN as its nodata value.
    bool mask = false;

    std::vector<std::string> creation_options;  // "KEY=VALUE"
    OutputFormat format = OutputFormat::gtiff;
    OutputType type = OutputType::float32;

    // The red, NIR and cloud mask names come from a product (a document
    // someone else wrote): GDAL opens them only with the drivers of
    // product_input_drivers() (input.h), never through a driver's own name
    // syntax ("GTIFF_DIR:", "MEM:::", ...), and without side files
    // (.aux.xml, .msk, .ovr), which could bring other drivers in.
    bool product_inputs = false;
    // The token in the names of this call's hidden temporary files (see
    // output_file.h); empty: the process's own.
    std::string temporary_token;
    // A RuntimeWarning saying why when every output pixel is NaN.
    bool warn_all_nan = false;
};

}  // namespace vegidx
