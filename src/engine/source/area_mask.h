// An area of interest drawn by polygons (a vector file GDAL's OGR reads):
// its bounding box chooses the window, and output pixels whose centre lies
// outside every polygon are NaN. The polygons are drawn chunk by chunk, so
// memory holds one chunk's marks per slot.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <ogr_geometry.h>
#include <ogr_spatialref.h>

#include "engine/grid.h"
#include "engine/loop/chunk_loop.h"
#include "engine/request.h"

namespace vegidx {

class AreaMask {
public:
    // Reads every polygon of every layer of `file`, in its layer's CRS (a
    // layer without one is taken as longitude and latitude). Throws
    // FileError when the file will not open as vector data (GDAL's reason),
    // std::invalid_argument when it holds no polygon.
    explicit AreaMask(const std::string& file);
    ~AreaMask();
    AreaMask(const AreaMask&) = delete;
    AreaMask& operator=(const AreaMask&) = delete;

    // The polygons' bounding box in `srs`, the polygons left as they are.
    AreaBounds bounds_in(const OGRSpatialReference& srs) const;

    // Brings the polygons into `srs`, the CRS of the grid they are drawn on;
    // returns their bounding box there. std::invalid_argument when one cannot
    // be brought.
    AreaBounds draw_in(const OGRSpatialReference& srs);

    // The reading stage: marks which pixels of rows [row, row + rows) of
    // `grid` have their centre inside a polygon, into `slot`.
    void read(int slot, int row, int rows, const Grid& grid);

    // The computing stage: NaN in every plane where the pixel's centre lies
    // outside, for the `count` values from `start` on of `slot`'s chunk.
    void apply(int slot, std::size_t start, std::size_t count, float* const* planes,
               int plane_count) const;

private:
    std::string file_;
    // Each polygon owns its CRS (assigned, a reference of the layer's).
    std::vector<std::unique_ptr<OGRGeometry>> polygons_;
    std::vector<unsigned char> inside_[kMaxSlots];
};

}  // namespace vegidx
