// Everything one NDVI call is asked to do.
#pragma once

#include <string>
#include <vector>

namespace vegidx {

// How a band's stored values become the values NDVI is computed from.
enum class Radiometry {
    as_stored,      // the values as they are
    explicit_,      // v * scale + offset, the same for both bands
    band_metadata,  // v * scale + offset from each band's own GDAL metadata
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
    // Pixels that are nodata, masked or transparent in either band become NaN,
    // and the output declares NaN as its nodata value.
    bool mask = false;

    std::vector<std::string> creation_options;  // "KEY=VALUE"
    OutputFormat format = OutputFormat::gtiff;
    OutputType type = OutputType::float32;
};

}  // namespace vegidx
