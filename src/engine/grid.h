// The grid a call's rows lie on: size, geotransform and CRS. The source
// yields its bands on it and the output is created on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <ogr_spatialref.h>

#include "engine/gdal/gdal.h"

namespace vegidx {

struct Grid {
    int width = 0;
    int height = 0;
    // GDAL's default (0, 1, 0, 0, 0, 1) for a raster without one.
    double geotransform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    // The CRS as WKT (empty: none, or a raster's not written out yet: see
    // crs_text), and as GDAL's object, for comparisons (null: none).
    std::string crs;
    std::shared_ptr<const OGRSpatialReference> srs;

    std::int64_t pixels() const { return static_cast<std::int64_t>(width) * height; }
};

// Whole pixels of a grid: columns [column, column + width) of rows [row,
// row + height).
struct Window {
    int column = 0, row = 0;
    int width = 0, height = 0;
};

// The grid's CRS as WKT: `crs`, else its object written out as GDAL gives a
// raster's (GDALDataset::GetProjectionRef); empty: none. Writing WKT takes
// PROJ's database, so a raster's is written only where it is needed.
inline std::string crs_text(const Grid& grid) {
    return !grid.crs.empty() || !grid.srs ? grid.crs : wkt_of(*grid.srs);
}

}  // namespace vegidx
