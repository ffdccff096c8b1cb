/*
 * Converts an area given in some CRS into the pixel terms of a grid. bounds_in reprojects a
 * bounding box between CRSs. window_of uses it to turn the area into a whole-pixel window clipped
 * to a north-up grid, and window_grid turns such a window into a smaller Grid whose origin sits at
 * the window's corner.
 */
#include "engine/source/window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <ogr_spatialref.h>

#include "engine/gdal/gdal.h"
#include "engine/text.h"

namespace vegidx {

namespace {

// Formats a box as x0,y0 .. x1,y1 for error messages.
std::string extent(double x0, double y0, double x1, double y1) {
    return number_text(x0, 10) + "," + number_text(y0, 10) + " .. " + number_text(x1, 10) + "," +
           number_text(y1, 10);
}

}  // namespace

void bounds_in(const AreaBounds& area, const OGRSpatialReference& into,
               const std::string& into_what, double* out) {
    OGRSpatialReference source;
    // Both sides use x-first axis order, so west and east stay longitudes or eastings whatever the
    // CRS declares.
    if (source.SetFromUserInput(area.crs.c_str()) != OGRERR_NONE) {
        throw std::invalid_argument("the area's coordinate reference system " +
                                    quoted(area.crs) + " is not one GDAL reads");
    }
    source.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRSpatialReference target(into);
    target.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    reset_gdal_errors();
    std::unique_ptr<OGRCoordinateTransformation> transform(
        OGRCreateCoordinateTransformation(&source, &target));
    // TransformBounds samples 21 points along each edge, so edges that curve after reprojection
    // still fall inside the result. A null transform or a failure throws with GDAL's reason,
    // cleared just before.
    if (!transform || !transform->TransformBounds(area.west, area.south, area.east, area.north,
                                                  &out[0], &out[1], &out[2], &out[3], 21)) {
        throw std::invalid_argument("cannot bring the area " +
                                    extent(area.west, area.south, area.east, area.north) + " (" +
                                    printable(area.crs) + ") into " + into_what + ": " +
                                    gdal_reason());
    }
}

Window window_of(const AreaBounds& area, const Grid& grid, const std::string& path) {
    const double* g = grid.geotransform;
    if (!grid.srs || grid.srs->IsEmpty()) {
        throw std::invalid_argument(quoted(path) +
                                    " has no coordinate reference system, which an area needs");
    }
    // Only axis-aligned grids with a positive x step and a negative y step map a box to a
    // rectangle of pixels; the negated comparisons also refuse NaN.
    if (g[2] != 0.0 || g[4] != 0.0 || !(g[1] > 0.0) || !(g[5] < 0.0)) {
        throw std::invalid_argument(quoted(path) +
                                    " is not on a north-up grid, which an area needs");
    }
    double bounds[4];
    bounds_in(area, *grid.srs,
              "the coordinate reference system of " + quoted(path), bounds);
    const double x0 = bounds[0], y0 = bounds[1], x1 = bounds[2], y1 = bounds[3];
    // Whole pixels, outward: the first column whose right edge is past the
    // area's west, to the last whose left edge is before its east.
    const double left = (x0 - g[0]) / g[1];
    const double right = (x1 - g[0]) / g[1];
    const double top = (y1 - g[3]) / g[5];
    const double bottom = (y0 - g[3]) / g[5];
    // Clamped to the grid, so an area that overhangs it is cut to the part inside.
    const double first_column = std::max(0.0, std::floor(left + kEdgeTolerance));
    const double end_column =
        std::min(static_cast<double>(grid.width), std::ceil(right - kEdgeTolerance));
    const double first_row = std::max(0.0, std::floor(top + kEdgeTolerance));
    const double end_row =
        std::min(static_cast<double>(grid.height), std::ceil(bottom - kEdgeTolerance));
    // Nothing left after clipping means the area misses the file; the message shows both extents.
    if (!(end_column > first_column) || !(end_row > first_row)) {
        const double scene_x1 = g[0] + grid.width * g[1];
        const double scene_y0 = g[3] + grid.height * g[5];
        throw std::invalid_argument(
            "the area " + extent(area.west, area.south, area.east, area.north) + " (" +
            printable(area.crs) + "), " + extent(x0, y0, x1, y1) + " in " + srs_label(grid.srs.get()) +
            ", misses " + quoted(path) + ", which covers " +
            extent(g[0], scene_y0, scene_x1, g[3]));
    }
    Window window;
    window.column = static_cast<int>(first_column);
    window.row = static_cast<int>(first_row);
    window.width = static_cast<int>(end_column - first_column);
    window.height = static_cast<int>(end_row - first_row);
    return window;
}

Grid window_grid(const Grid& grid, const Window& window) {
    Grid moved = grid;
    const double* g = grid.geotransform;
    moved.width = window.width;
    moved.height = window.height;
    // The full affine form moves the origin to the window's corner; the pixel steps and the CRS
    // are copied unchanged.
    moved.geotransform[0] = g[0] + window.column * g[1] + window.row * g[2];
    moved.geotransform[3] = g[3] + window.column * g[4] + window.row * g[5];
    return moved;
}

}  // namespace vegidx
