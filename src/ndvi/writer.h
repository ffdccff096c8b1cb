// The output raster: creation options, the dataset, writing rows block by
// block, Int16 delivery, and building a Cloud Optimized GeoTIFF.
#pragma once

#include <string>
#include <vector>

#include <cpl_string.h>
#include <gdal_priv.h>

#include "ndvi/request.h"

namespace vegidx {

// The creation options the output is written with: the request's, after the
// defaults of its format (COG: DEFLATE, floating-point predictor, 512-pixel
// blocks) and, whenever it is compressed, BIGTIFF=IF_SAFER and NUM_THREADS.
// The request's own options override any default. Throws
// std::invalid_argument with GDAL's reason for an option the driver refuses.
CPLStringList output_options(const Request& request, int threads);

// The GTiff dataset the rows are written to, at `path`: Float32 or Int16, the
// input's geotransform and projection, nodata (-32768 for Int16; NaN when
// masking), and for Int16 the scale 0.0001 that gives NDVI back.
GDALDatasetUniquePtr create_output(const Request& request, const std::string& path,
                                   const std::string& shown_path, int width, int height,
                                   const double* geotransform, const char* projection,
                                   const CPLStringList& options, bool declare_nodata);

// Writes result rows to band 1 as they come, top to bottom, and writes out
// each row of blocks as soon as it is complete: no block is written twice,
// and memory holds at most one row of output blocks.
class RowWriter {
public:
    RowWriter(GDALDataset& dataset, const std::string& shown_path, OutputType type);
    void write(int row, int rows, const float* values);

private:
    GDALRasterBand* band_;
    std::string path_;
    OutputType type_;
    int width_, height_, block_height_, blocks_across_;
    int flushed_block_rows_ = 0;
    std::vector<short> quantised_;
};

// Closes `dataset`, which writes out what GDAL still holds. GDAL's close has
// no status, so its error state is the only witness: throws
// std::runtime_error with GDAL's reason on failure.
void close_checked(GDALDatasetUniquePtr& dataset, const std::string& shown_path);

// Copies the finished tiled GeoTIFF at `source` as a Cloud Optimized GeoTIFF
// with overviews to `path`. `progress` may stop it (returns false), and then
// it throws PythonErrorSet.
void write_cog(const std::string& source, const std::string& path, const std::string& shown_path,
               const CPLStringList& options, GDALProgressFunc progress, void* progress_data);

}  // namespace vegidx
