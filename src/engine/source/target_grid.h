// The output grid a call asks for instead of the scene's own: a CRS and a
// resolution, its pixel edges on whole multiples of the resolution, the
// smallest such grid that covers the area; and each file's bands brought
// onto it by GDAL's warper, reading only the source window it needs.
#pragma once

#include <string>
#include <vector>

#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include "engine/grid.h"
#include "engine/request.h"

namespace vegidx {

// The grid for `target` that covers `bounds` (west, south, east, north in
// `bounds_srs`), given the scene's dataset `scene` (for "utm" and for the
// resolution when none is asked). Throws std::invalid_argument for a CRS
// GDAL does not read, a grid of more than 2^31 - 1 pixels a side, or bounds
// that cannot be brought into the target CRS.
Grid target_grid(const TargetGrid& target, const AreaBounds& bounds, GDALDataset& scene);

// The bounds of `dataset` (its whole extent) as an AreaBounds in its CRS.
AreaBounds scene_bounds(GDALDataset& dataset);

// `source` brought onto `grid` by GDAL's warper as an in-memory VRT, which
// reads only the source window it needs, every band of it (gdalwarp before
// GDAL 3.7 cannot pick some), at full resolution; `arguments` adds gdalwarp's
// options (the resampling, types, nodata), `with_crs` the grid's CRS as the
// target's. Null when GDAL refuses, its reason then GDAL's last error.
GDALDatasetUniquePtr warped_vrt(GDALDataset& source, const Grid& grid,
                                const CPLStringList& arguments, bool with_crs);

// `source` brought onto `grid` as a Float32 warped VRT of all its bands,
// NaN where no source pixel reaches: `resampling`; `nodata` the source value
// that is no data ("None": none is; empty: as the file declares).
GDALDatasetUniquePtr warped_onto(GDALDataset& source, const std::string& path, const Grid& grid,
                                 const std::string& resampling, const std::string& nodata);

// The resampling for reflectance when the request names none: bilinear, or
// average when a target pixel spans two or more of `source`'s pixels.
std::string default_resampling(const Grid& grid, GDALDataset& source);

}  // namespace vegidx
