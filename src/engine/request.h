// Everything one call is asked to do, in one object: the named bands the
// source reads with their calibration and nodata, the cloud mask, the output
// and how the call runs. check_request checks it; run() (engine.h) takes it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/grid.h"

namespace vegidx {

// How a band's stored values become the values NDVI is computed from.
enum class Radiometry {
    as_stored,      // the values as they are
    explicit_,      // v * scale + offset, each band with its own (BandInput)
    band_metadata,  // v * scale + offset from each band's own GDAL metadata
};

// One band the call reads, named by its role ("red", "nir").
struct BandInput {
    std::string name;
    std::string file;
    int band = 0;  // from 1
    // The band's calibration, applied with Radiometry::explicit_.
    double scale = 1.0;
    double offset = 0.0;
    // The product's nodata value for the band, applied (with `mask`) even
    // where the file does not declare one (it then replaces the file's own).
    std::optional<double> nodata;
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

// A guard on an offset: valid red values (as stored) in [low, high] are
// suspect (e.g. 1..999 for an offset of -0.1 at scale 0.0001: negative
// reflectance). When more than `share` of the valid red values of the first
// chunks are suspect, a RuntimeWarning with the figures, or with `strict` a
// ValueError.
struct SuspectValues {
    double low = 0.0, high = 0.0, share = 0.05;
    bool strict = false;
};

enum class OutputFormat { gtiff, cog };
enum class OutputType { float32, int16 };

// The file written and how.
struct OutputSpec {
    std::string file;
    OutputFormat format = OutputFormat::gtiff;
    OutputType type = OutputType::float32;
    std::vector<std::string> creation_options;  // "KEY=VALUE"
    // Items for the output's default metadata domain (provenance).
    std::vector<std::pair<std::string, std::string>> metadata;
    // The indices written, a band each in this order, each band described by
    // its index's name; none: NDVI alone, in an undescribed band.
    std::vector<std::string> indices;
    // How many of the last bands hold whole numbers (counts, dates): Int16
    // writes them as they are, with scale 1.
    int whole_number_bands = 0;

    // The indices computed, in order: `indices`, or NDVI alone.
    std::vector<std::string> index_names() const {
        return indices.empty() ? std::vector<std::string>{"ndvi"} : indices;
    }
};

// A bounding box, west, south, east, north, in `crs` (anything GDAL's
// SetFromUserInput reads; longitude and latitude in that order for a
// geographic one).
struct AreaBounds {
    double west = 0.0, south = 0.0, east = 0.0, north = 0.0;
    std::string crs = "EPSG:4326";
};

// The grid the output is on when it is not the scene's own: pixel edges on
// whole multiples of the resolution in `crs` (any CRS GDAL reads, or "utm":
// the UTM zone of the area's centre, north or south), the smallest such grid
// that covers the area (or the scene). Bands go through GDAL's warper.
struct TargetGrid {
    std::string crs;                                // empty: the scene's
    double resolution_x = 0.0, resolution_y = 0.0;  // 0: the scene's, or GDAL's suggestion
    // Pixel edges lie on the anchor plus whole multiples of the resolution
    // (0, 0: on whole multiples).
    double anchor_x = 0.0, anchor_y = 0.0;
    // Reflectance: empty means bilinear, or average where a target pixel
    // spans two or more source pixels. Masks always take the nearest class.
    std::string resampling;
    // This very grid instead of the smallest that covers the area (a
    // composite's, or a part of it); its CRS then decides.
    std::optional<Grid> exact;
};

// How the call runs: chunks, printing, device, threads, GDAL settings.
struct RunSettings {
    int chunk_size = 256;
    bool verbose = true;   // GDAL's progress bar
    bool announce = true;  // the line "Writing NDVI to disk..."
    std::optional<std::string> device;  // "auto", "cpu", "cuda"; none: VEGIDX_DEVICE
    bool warn_fallback = true;  // a RuntimeWarning when "auto" falls back to the CPU
    std::optional<int> threads;  // at most this many threads; none: VEGIDX_NUM_THREADS or the CPUs
    // GDAL configuration options for this call's threads only, over the
    // environment and process-wide settings; vegidx's network defaults
    // (network.h) apply only to keys that none of these sets.
    std::vector<std::pair<std::string, std::string>> config;
    // The band and cloud mask names come from a product (a document someone
    // else wrote): GDAL opens them only with the drivers of
    // input_drivers(true) (band_reader.h), never through a driver's own name
    // syntax ("GTIFF_DIR:", "MEM:::", ...), and without side files (.aux.xml,
    // .msk, .ovr), which could bring other drivers in.
    bool product_inputs = false;
    // The token in the names of this call's hidden temporary files (see
    // output_file.h); none: the process's own.
    std::optional<std::string> temporary_token;
    // A RuntimeWarning saying why when every output pixel is NaN.
    bool warn_all_nan = false;
};

struct Request {
    // The bands NDVI is computed from, by name: "red" and "nir" (the same
    // file for one stacked input).
    std::vector<BandInput> bands;
    Radiometry radiometry = Radiometry::as_stored;
    // Pixels that are nodata, masked or transparent in either band become
    // NaN, and the output declares NaN as its nodata value.
    bool mask = false;
    CloudMaskRule cloud_mask;
    std::optional<SuspectValues> suspect_red;
    // The area the output covers: its bounding box, snapped outward to whole
    // pixels of the first band's grid; nothing is resampled. None: the whole
    // scene.
    std::optional<AreaBounds> area;
    // An area drawn by polygons: a vector file GDAL's OGR reads. The output
    // covers their bounding box as for `area`, and pixels whose centre lies
    // outside every polygon are NaN.
    std::optional<std::string> aoi;
    // Whole pixels of the first band's grid instead of an area (the engine's
    // own callers: a composite's scenes that lie on its grid).
    std::optional<Window> window;
    std::optional<TargetGrid> target;
    OutputSpec output;
    RunSettings settings;

    // The band named so; std::invalid_argument naming it when there is none.
    const BandInput& band_named(const std::string& name) const;
    const BandInput& red() const { return band_named("red"); }
    const BandInput& nir() const { return band_named("nir"); }
};

// Throws std::invalid_argument when `request` cannot be carried out as given
// (values out of range, a cloud mask rule without its file, calibration
// asked for twice, ...): what can be told before anything is opened.
void check_request(const Request& request);

}  // namespace vegidx
