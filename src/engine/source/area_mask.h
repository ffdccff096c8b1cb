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
    // Reads every polygon of every layer of `file`, brought into `target`
    // (a layer without a CRS is taken as longitude and latitude). Throws
    // FileError when the file will not open as vector data (GDAL's reason),
    // std::invalid_argument when it holds no polygon or one cannot be
    // brought into `target`.
    AreaMask(const std::string& file, const OGRSpatialReference& target);
    ~AreaMask();
    AreaMask(const AreaMask&) = delete;
    AreaMask& operator=(const AreaMask&) = delete;

    // The polygons' bounding box, in the target CRS.
    AreaBounds bounds() const { return bounds_; }

    // The reading stage: marks which pixels of rows [row, row + rows) of
    // `grid` have their centre inside a polygon, into `slot`.
    void read(int slot, int row, int rows, const Grid& grid);

    // The computing stage: NaN in every plane where the pixel's centre lies
    // outside, for the `count` values from `start` on of `slot`'s chunk.
    void apply(int slot, std::size_t start, std::size_t count, float* const* planes,
               int plane_count) const;

private:
    std::string file_;
    std::vector<std::unique_ptr<OGRGeometry>> polygons_;
    AreaBounds bounds_;
    std::vector<unsigned char> inside_[kMaxSlots];
};

}  // namespace vegidx
