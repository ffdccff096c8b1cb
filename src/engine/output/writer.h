// The output raster: creation options, the dataset, writing rows block by
// block, Int16 delivery, and building a Cloud Optimized GeoTIFF.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <cpl_string.h>
#include <gdal_priv.h>

#include "engine/request.h"

namespace vegidx {

// The creation options the output is written with: the request's, after the
// defaults of its format (COG: DEFLATE, floating-point predictor, 512-pixel
// blocks) and, whenever it is compressed, BIGTIFF=IF_SAFER and NUM_THREADS.
// The request's own options override any default. Throws
// std::invalid_argument with GDAL's reason for an option the driver refuses.
CPLStringList output_options(const Request& request, int threads);

// The GTiff dataset the rows are written to, at `path`: Float32 or Int16, the
// input's geotransform and projection, nodata (-32768 for Int16; NaN when
// masking), and for Int16 the scale 0.0001 that gives the index back. One
// band, undescribed, without `band_names`; else a band per name, described
// by it.
GDALDatasetUniquePtr create_output(const Request& request, const std::string& path,
                                   const std::string& shown_path, int width, int height,
                                   const double* geotransform, const char* projection,
                                   const CPLStringList& options, bool declare_nodata,
                                   const std::vector<std::string>& band_names = {});

// Writes result rows to band 1 as they come, top to bottom, and writes out
// each row of blocks as soon as it is complete: no block is written twice,
// and memory holds at most one row of output blocks.
class RowWriter {
public:
    // Int16 holds the values times `int16_scale`.
    RowWriter(GDALRasterBand* band, const std::string& shown_path, OutputType type,
              double int16_scale = 10000.0);
    void write(int row, int rows, const float* values);

private:
    // Rows [row, row + rows), from `data`, into GDAL's block cache.
    void put_rows(int row, int rows, void* data, GDALDataType type);

    GDALRasterBand* band_;
    std::string path_;
    OutputType type_;
    double int16_scale_ = 10000.0;
    int width_, height_, block_height_, blocks_across_;
    // Whole strips of an uncompressed output are written from the chunk
    // straight to the file: through the block cache they would be copied
    // once more on the way.
    bool whole_blocks_direct_ = false;
    int flushed_block_rows_ = 0;
    std::vector<short> quantised_;
};

// Overviews computed as the rows stream past, so that a COG needs no second
// read of the full resolution: each level halves the one above it, every
// pixel the mean of the up to 2 x 2 pixels above it that are not NaN (GDAL's
// AVERAGE), NaN where all are. Levels are added to `dataset` (a tiled GeoTIFF
// being written) until the smallest fits in one `block_size` block, as the
// COG driver would add them.
class OverviewPyramid {
public:
    OverviewPyramid(GDALDataset& dataset, const std::string& shown_path, OutputType type,
                    int block_size);
    // Rows of the full resolution, top to bottom.
    void add(int rows, const float* values);
    // After the last row: writes out what an odd height left pending.
    void finish();

private:
    struct Level {
        int width = 0;
        int rows_written = 0;
        std::vector<float> pending;  // a row of the level above, waiting for its pair
        bool has_pending = false;
        std::unique_ptr<RowWriter> writer;
    };
    void feed(std::size_t level, const float* row);
    void emit(std::size_t level, const float* upper, const float* lower);

    int base_width_ = 0;
    std::vector<Level> levels_;
    std::vector<std::vector<float>> scratch_;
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
