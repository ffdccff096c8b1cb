// The input side of one call: the red and NIR inputs (and a product's cloud
// mask), opened and checked against each other, read chunk by chunk into the
// values NDVI is computed from: calibrated, NaN where nodata, masked or
// cloudy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <gdal_priv.h>

#include "ndvi/block_decoder.h"
#include "ndvi/cloud_mask.h"
#include "ndvi/input.h"
#include "ndvi/request.h"
#include "ndvi/stages.h"

namespace vegidx {

class SceneSource {
public:
    // Opens the inputs, refuses an output that would overwrite one, checks
    // bands, grids and the chunk size, and opens the cloud mask. Throws as
    // open_input, band_of, check_same_grid and CloudMask do.
    SceneSource(const Request& request, int threads);
    ~SceneSource();
    SceneSource(const SceneSource&) = delete;
    SceneSource& operator=(const SceneSource&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    // Rows per chunk: the request's, at most the raster's height.
    int chunk_rows() const { return chunk_rows_; }
    // The red input's; a raster without one gives GDAL's default.
    void geotransform(double* out) const;
    const char* projection() const;
    // Whether output pixels may be NaN because an input marks them invalid.
    bool marks_invalid() const;
    // Whether a cloud mask is applied.
    bool cloud_masked() const { return static_cast<bool>(cloud_mask_); }

    // Before the first chunk: the decoders of compressed GeoTIFFs that vegidx
    // decodes itself, and the release of blocks the chunks have passed.
    void start();

    // The reading stage (row order, one thread): the stored values of rows
    // [row, row + rows) into `red` and `nir`, and the cloud mask rows they
    // need. Throws std::runtime_error "failed to read ..."; with a strict
    // guard on suspect red values, std::invalid_argument.
    void read(int slot, int row, int rows, float* red, float* nir);

    // Whether prepare has anything to do.
    bool needs_prepare() const;

    // The computing stage (any thread, piece by piece): calibration, nodata
    // and masks for the `count` values from `start` on of the slot's chunk.
    void prepare(int slot, std::size_t start, std::size_t count, float* red, float* nir) const;

    // After the last chunk: the warning about suspect red values, or "".
    const std::string& suspect_warning() const { return suspect_warning_; }

private:
    void watch_suspect(int slot, int row, int rows, const float* red);

    const Request& request_;
    int threads_ = 1;
    bool one_file_ = false;
    GDALDatasetUniquePtr red_input_, nir_input_;
    GDALDataset* nir_dataset_ = nullptr;
    int width_ = 0, height_ = 0, chunk_rows_ = 1;
    BandReader red_reader_, nir_reader_;
    std::unique_ptr<CloudMask> cloud_mask_;

    ConsumedBlocks consumed_;
    ReadScratch scratch_[kMaxSlots][2];
    std::unique_ptr<DirectBands> direct_red_, direct_nir_;

    // The guard on suspect red values: the first valid red values, in row
    // order, until kSuspectSample of them or the raster's end.
    std::int64_t suspect_valid_ = 0, suspect_hits_ = 0;
    bool suspect_decided_ = false;
    std::string suspect_warning_;
};

}  // namespace vegidx
