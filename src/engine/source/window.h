// A window of a raster: the whole pixels that cover an area of interest,
// taken as they are (nothing resampled), and the grid they lie on.
#pragma once

#include <string>

#include "engine/grid.h"
#include "engine/request.h"

namespace vegidx {

struct Window {
    int column = 0, row = 0;
    int width = 0, height = 0;
};

// The smallest window of whole pixels of `grid` (a north-up grid with a CRS)
// that covers `area`, clipped to the raster: an area whose edges lie on pixel
// edges gets no extra row or column. Throws std::invalid_argument when the
// area misses the raster (naming both extents), or when the grid is rotated
// or has no CRS. `path` names the raster in messages.
Window window_of(const AreaBounds& area, const Grid& grid, const std::string& path);

// The grid of `window` of `grid`: its size, and the geotransform moved to
// its first pixel.
Grid window_grid(const Grid& grid, const Window& window);

}  // namespace vegidx
