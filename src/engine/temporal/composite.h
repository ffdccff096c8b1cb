// Composites over time: many scenes through the same stream into per-pixel
// reducers. Every scene is read onto the composite's grid a chunk of rows at
// a time (a window of its own pixels where it lies on the grid, through
// GDAL's warper elsewhere), calibrated and masked as a single call reads it,
// its indices computed as a single call computes them; observations of one
// solar day are fused, then each index is reduced over the days.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/grid.h"
#include "engine/request.h"

namespace vegidx {

// One scene of a composite: its bands, calibration and masks as a single
// call takes them (its output and area are the composite's).
struct Observation {
    Request scene;
    int day = 0;   // days since 1970-01-01 (UTC): what greenest_date reports
    int fuse = 0;  // observations with the same key are one (a solar day)
    std::string label;  // names the scene in messages (an item's id)
};

struct CompositeRequest {
    // In date order; those fused together in the order their first clear
    // value wins.
    std::vector<Observation> observations;
    // The grid: its CRS (anything GDAL reads), north-up geotransform, size.
    std::string crs;
    double geotransform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
    int width = 0;
    int height = 0;
    std::vector<std::string> indices;
    std::vector<std::string> reducers;
    // Reflectance of scenes not on the grid (empty: bilinear, or average
    // where a grid pixel spans two or more source pixels).
    std::string resampling;
    // Polygons outside which every output pixel is NaN (count 0).
    std::optional<std::string> aoi;
    // At most this many bytes of values held for a chunk of rows (0: 256 MiB).
    std::int64_t memory = 0;
    // The output (file, format, type, creation options, metadata) and how
    // the call runs.
    Request output;
};

// The names of the output's bands, in order: "<index>_<reducer>" for each
// index and each reducer, "greenest_date" with greenest, "clear_count".
std::vector<std::string> composite_band_names(const CompositeRequest& request);

// The longitude and latitude bounds (west, south, east, north) of a box
// (`area`) or of the polygons of `aoi`, for finding the scenes that cover
// it. Throws as bounds_in and AreaMask do.
std::vector<double> lonlat_bounds(const std::optional<AreaBounds>& area,
                                  const std::optional<std::string>& aoi);

// Computes and writes the composite; returns its pixel count. The same
// guarantees as `run`: nothing is left behind on failure.
std::int64_t run_composite(const CompositeRequest& request);

// Rows [row, row + rows) of the composite, not written: each output band's
// values, one band after another.
std::vector<float> composite_block(const CompositeRequest& request, int row, int rows);

// The output of a composite whose rows are computed elsewhere, written as
// they come, in row order.
class CompositeWriter {
public:
    explicit CompositeWriter(const CompositeRequest& request);
    ~CompositeWriter();
    CompositeWriter(const CompositeWriter&) = delete;
    CompositeWriter& operator=(const CompositeWriter&) = delete;

    int width() const;
    int height() const;
    int bands() const;
    // Rows [row, row + rows), band after band, as composite_block gives them.
    void write(int row, int rows, const float* values);
    // After the last rows: closes the output and puts it in place.
    void commit();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vegidx
