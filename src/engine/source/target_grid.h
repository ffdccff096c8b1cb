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
// that is no data ("None": none is; empty: as the file declares); the warper's
// arithmetic shared among `threads` threads (any number gives the same
// values).
GDALDatasetUniquePtr warped_onto(GDALDataset& source, const std::string& path, const Grid& grid,
                                 const std::string& resampling, const std::string& nodata,
                                 int threads);

// The value of GDAL's WARP_THREAD_CHUNK_SIZE (pixels) that lets the warper
// share one of `warped`'s blocks among `threads` threads: the warper warps a
// warped VRT a block at a time and gives a thread no fewer pixels than the
// setting (65536 unless set), as many as GDAL 3.6's 512 x 128 VRT block has,
// so that the block would be warped on one thread. Never more than GDAL's
// default, nor less than 1024; each thread warps whole rows, which gives the
// same values.
std::string warp_job_pixels(GDALDataset& warped, int threads);

// The blocks of a warped VRT's source that GDAL's process-wide block cache
// holds: the warper reads the source through it, and, left alone, the cache
// fills with the whole scene before it evicts any. Before each read of the
// grid's rows, the source blocks those rows cannot need are dropped (of every
// band: decoding a pixel-interleaved block caches all of them); a block that
// is needed again later is decoded again, which costs time and never changes
// a value.
class WarpedSourceBlocks {
public:
    // `warped` reads `source`, which lies on `grid`'s rows as the grid's CRS
    // and geotransform place them. Keeps every block (drops none) when GDAL
    // cannot bring the grid's pixels into the source's.
    WarpedSourceBlocks(GDALDataset& source, GDALDataset& warped, const Grid& grid);
    ~WarpedSourceBlocks();
    WarpedSourceBlocks(const WarpedSourceBlocks&) = delete;
    WarpedSourceBlocks& operator=(const WarpedSourceBlocks&) = delete;

    // Before rows [row, row + rows) of the grid are read: drops the source's
    // cached blocks that lie wholly outside the source window those rows
    // (as the warped VRT's blocks hold them) need, with a margin.
    void keep_only(int row, int rows);

    // The height of the warped VRT's blocks: the rows the warper warps at once.
    int region_rows() const { return region_rows_; }

private:
    struct Band {
        GDALRasterBand* band;
        int block_width, block_height, blocks_across, blocks_down;
    };
    std::vector<Band> bands_;
    void* transformer_ = nullptr;
    int width_ = 0, height_ = 0;   // the grid's
    int region_columns_ = 1, region_rows_ = 1;  // the warped VRT's blocks
    int source_width_ = 0, source_height_ = 0;
};

// The resampling for reflectance when the request names none: bilinear, or
// average when a target pixel spans two or more of `source`'s pixels.
std::string default_resampling(const Grid& grid, GDALDataset& source);

}  // namespace vegidx
