// A window of a raster: the whole pixels that cover an area of interest,
// taken as they are (nothing resampled), and the grid they lie on.
#pragma once

#include <string>

#include <ogr_spatialref.h>

#include "engine/grid.h"
#include "engine/request.h"

namespace vegidx {

// A position within this share of a pixel of a pixel edge is on the edge:
// an area drawn on a grid's own edges gets no extra row or column.
constexpr double kEdgeTolerance = 1e-6;

// `area` brought into `into` (its edges densified), as west, south, east,
// north in `out`. Throws std::invalid_argument for a CRS GDAL does not read,
// or bounds that cannot be brought (`into_what` names the target in the
// message).
void bounds_in(const AreaBounds& area, const OGRSpatialReference& into,
               const std::string& into_what, double* out);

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
