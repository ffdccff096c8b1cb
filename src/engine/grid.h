// The grid a call's rows lie on: size, geotransform and CRS. The source
// yields its bands on it and the output is created on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <ogr_spatialref.h>

namespace vegidx {

struct Grid {
    int width = 0;
    int height = 0;
    // GDAL's default (0, 1, 0, 0, 0, 1) for a raster without one.
    double geotransform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    // The CRS as its raster gives it (WKT; empty: none), and as GDAL's
    // object, for comparisons (null: none).
    std::string crs;
    std::shared_ptr<const OGRSpatialReference> srs;

    std::int64_t pixels() const { return static_cast<std::int64_t>(width) * height; }
};

}  // namespace vegidx
