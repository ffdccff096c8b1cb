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

// A position within this share of a pixel of a pixel edge is on the edge:
// an area drawn on the grid's own edges gets no extra row or column.
constexpr double kEdgeTolerance = 1e-6;

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

std::string extent(double x0, double y0, double x1, double y1) {
    return number(x0) + "," + number(y0) + " .. " + number(x1) + "," + number(y1);
}

std::string srs_label(const OGRSpatialReference& srs) {
    const char* authority = srs.GetAuthorityName(nullptr);
    const char* code = srs.GetAuthorityCode(nullptr);
    if (authority != nullptr && code != nullptr) {
        return std::string(authority) + ":" + code;
    }
    const char* name = srs.GetName();
    return name != nullptr ? name : "unnamed";
}

}  // namespace

Window window_of(const AreaBounds& area, const Grid& grid, const std::string& path) {
    const double* g = grid.geotransform;
    if (!grid.srs || grid.srs->IsEmpty()) {
        throw std::invalid_argument(quoted(path) +
                                    " has no coordinate reference system, which an area needs");
    }
    if (g[2] != 0.0 || g[4] != 0.0 || !(g[1] > 0.0) || !(g[5] < 0.0)) {
        throw std::invalid_argument(quoted(path) +
                                    " is not on a north-up grid, which an area needs");
    }
    OGRSpatialReference source;
    if (source.SetFromUserInput(area.crs.c_str()) != OGRERR_NONE) {
        throw std::invalid_argument("the area's coordinate reference system " +
                                    quoted(area.crs) + " is not one GDAL reads");
    }
    source.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRSpatialReference target(*grid.srs);
    target.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    reset_gdal_errors();
    std::unique_ptr<OGRCoordinateTransformation> transform(
        OGRCreateCoordinateTransformation(&source, &target));
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    if (!transform || !transform->TransformBounds(area.west, area.south, area.east, area.north,
                                                  &x0, &y0, &x1, &y1, 21)) {
        throw std::invalid_argument("cannot bring the area " +
                                    extent(area.west, area.south, area.east, area.north) + " (" +
                                    printable(area.crs) + ") into the coordinate reference "
                                    "system of " + quoted(path) + ": " + gdal_reason());
    }
    // Whole pixels, outward: the first column whose right edge is past the
    // area's west, to the last whose left edge is before its east.
    const double left = (x0 - g[0]) / g[1];
    const double right = (x1 - g[0]) / g[1];
    const double top = (y1 - g[3]) / g[5];
    const double bottom = (y0 - g[3]) / g[5];
    const double first_column = std::max(0.0, std::floor(left + kEdgeTolerance));
    const double end_column =
        std::min(static_cast<double>(grid.width), std::ceil(right - kEdgeTolerance));
    const double first_row = std::max(0.0, std::floor(top + kEdgeTolerance));
    const double end_row =
        std::min(static_cast<double>(grid.height), std::ceil(bottom - kEdgeTolerance));
    if (!(end_column > first_column) || !(end_row > first_row)) {
        const double scene_x1 = g[0] + grid.width * g[1];
        const double scene_y0 = g[3] + grid.height * g[5];
        throw std::invalid_argument(
            "the area " + extent(area.west, area.south, area.east, area.north) + " (" +
            printable(area.crs) + "), " + extent(x0, y0, x1, y1) + " in " + srs_label(target) +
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
    moved.geotransform[0] = g[0] + window.column * g[1] + window.row * g[2];
    moved.geotransform[3] = g[3] + window.column * g[4] + window.row * g[5];
    return moved;
}

}  // namespace vegidx
