// The scene source: the request's named bands (and a product's cloud mask),
// their files opened and checked against each other, read chunk by chunk as
// planes on the output grid: calibrated, NaN where nodata, masked or cloudy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <gdal_priv.h>

#include "engine/grid.h"
#include "engine/source/area_mask.h"
#include "engine/source/target_grid.h"
#include "engine/source/window.h"
#include "engine/tiff/block_decoder.h"
#include "engine/gdal/held_bytes.h"
#include "engine/source/cloud_mask.h"
#include "engine/source/band_reader.h"
#include "engine/request.h"
#include "engine/call/threads.h"
#include "engine/loop/chunk_loop.h"

namespace vegidx {

class SideReader;

// The finest of `bands` (the first of equals), whose file a source takes its
// grid from: each file opened once, as open_input opens it, and the band
// checked to be there. Throws as open_input and band_of do, and
// std::invalid_argument for no band at all.
struct FinestBand {
    GDALDatasetUniquePtr file;
    GDALRasterBand* band = nullptr;
};
FinestBand open_finest_band(const std::vector<BandInput>& bands, bool product_inputs);

class SceneSource {
public:
    // Opens the inputs, refuses an output that would overwrite one, checks
    // bands, grids and the chunk size, and opens the cloud mask. Throws as
    // open_input, band_of, check_same_grid and CloudMask do. With `hold`,
    // files read over the network on their own grid can hold the blocks the
    // source reads (hold()). `shared`: what a call's sources share of
    // decoding, the kinds of file seen decoded alike by vegidx and GDAL and
    // the space given back by trim() (without it, the source checks its own
    // kinds, and trim() frees its space).
    SceneSource(const Request& request, int threads, HoldAllowance* hold = nullptr,
                SharedDecoding* shared = nullptr);
    ~SceneSource();
    SceneSource(const SceneSource&) = delete;
    SceneSource& operator=(const SceneSource&) = delete;

    int width() const { return grid_.width; }
    int height() const { return grid_.height; }
    // Rows per chunk: the request's, at most the raster's height.
    int chunk_rows() const { return chunk_rows_; }
    // The grid the chunks' rows lie on: the first band's.
    const Grid& grid() const { return grid_; }
    // How many planes a chunk has: one per band of the request, in its order.
    int planes() const { return static_cast<int>(planes_.size()); }
    // The plane of the band named `name`; -1 when the request has none.
    int plane_of(const std::string& name) const;
    // Whether output pixels may be NaN because an input marks them invalid.
    bool marks_invalid() const;
    // Whether a cloud mask is applied.
    bool cloud_masked() const { return static_cast<bool>(cloud_mask_); }

    // Before the first chunk: the decoders of compressed GeoTIFFs that vegidx
    // decodes itself, and the release of blocks the chunks have passed.
    void start();

    // The reading stage (row order, one thread): the stored values of rows
    // [row, row + rows) into the planes, and the cloud mask rows they need.
    // Throws std::runtime_error "failed to read ..."; with a strict guard on
    // suspect red values, std::invalid_argument.
    void read(int slot, int row, int rows, float* const* planes);

    // For a source made with an allowance, before its first read: fetches
    // the blocks its network files (and cloud mask) have under rows
    // [first, first + rows) of the grid, a request a file, and holds them,
    // as the allowance lets it. Reading them needs no request after.
    // Nothing fails here: a file that cannot be fetched is read by chunks,
    // and fails there if it fails.
    void hold(int first, int rows);

    // Whether prepare has anything to do.
    bool needs_prepare() const;

    // The computing stage (any thread, piece by piece): calibration, nodata
    // and masks for the `count` values from `start` on of the slot's planes.
    void prepare(int slot, std::size_t start, std::size_t count, float* const* planes) const;

    // Between chunks, for a caller that holds many sources at once (a
    // composite): gives back the memory of what a chunk read and marked.
    void trim();

    // After the last chunk: the warning about suspect red values, or "".
    const std::string& suspect_warning() const { return suspect_warning_; }

    // The writing stage, for a call that warns of an output that is all NaN
    // (RunSettings::warn_all_nan): `count` output values, in any order.
    void saw_output(const float* values, std::size_t count);

    // After the last chunk, for such a call: when every one of the output's
    // `pixels` values was NaN, why (the cloud mask, the inputs' nodata, the
    // values themselves or their calibration), as precisely as the counts
    // taken while the output was all NaN tell; "" otherwise.
    std::string all_nan_warning(std::int64_t pixels) const;

    // A file's own grid: size, geotransform, coordinate system.
    static Grid grid_of(GDALDataset& dataset);

private:
    void watch_suspect(int slot, int row, int rows, const float* red);

    const Request& request_;
    int threads_ = 1;
    int chunk_rows_ = 1;
    Grid grid_;

    // The files the bands are in, each opened once, in the order the bands
    // first name them; the bands of one file are decoded together.
    struct File {
        std::string name;
        std::unique_ptr<HeldFile> held;  // outlives `dataset`, which may read through it
        GDALDatasetUniquePtr dataset;
        std::vector<int> planes;             // its bands' planes, in band order
        std::unique_ptr<DirectBands> direct;
        int direct_row = 0;  // the file's row of the grid's first row, for `direct`
        // Onto a grid the request asks for: the file's bands through the
        // warper (closed before the file), and the file's blocks the
        // warper has passed, dropped from GDAL's block cache.
        GDALDatasetUniquePtr warped;
        std::unique_ptr<WarpedSourceBlocks> source_blocks;
        ConsumedBlocks warped_blocks;  // the warped rows read, dropped once read
        std::string warp_jobs;         // WARP_THREAD_CHUNK_SIZE while it is read
    };
    // One plane per band of the request.
    struct Plane {
        const BandInput* input = nullptr;
        int file = 0;
        BandReader reader;
        ReadScratch scratch[kMaxSlots];
        // A band on a grid `factor` times coarser than the first band's: its
        // rows read into `coarse`, each pixel then repeated factor x factor.
        int factor = 1;
        std::vector<float> coarse[kMaxSlots];
    };
    std::vector<File> files_;
    std::vector<Plane> planes_;
    CheckedKinds own_checked_;
    CheckedKinds* const checked_;
    SpareSpace* const spares_;  // the call's, or null
    int red_ = -1, nir_ = -1;  // the planes of the bands named so, or -1
    int reference_ = 0;        // the plane whose grid the source is on
    // The pixels of the first band's file the grid covers: all of them
    // without an area.
    Window window_;
    std::unique_ptr<CloudMask> cloud_mask_;
    std::unique_ptr<AreaMask> area_mask_;

    ConsumedBlocks consumed_;
    // Files over the network: the files after the first are read on a thread
    // of their own while the first is read, so that their round trips and
    // decoding overlap instead of adding up.
    std::unique_ptr<SideReader> side_;

    // The band numbers of a file's planes, in order; the largest factor by
    // which they are coarser than the grid (1: on it).
    std::vector<int> band_numbers(const File& file) const;
    int factor_of(const File& file) const;

    void read_file(File& file, int slot, int row, int rows, float* const* planes);
    void read_warped(File& file, int slot, int row, int rows, float* const* planes);
    void take_target_grid(std::vector<GDALRasterBand*>& bands);
    void read_coarse(Plane& plane, int slot, int row, int rows, float* out);

    // While every output value written is NaN (and the call warns of it),
    // the computing stage counts why, piece by piece: pixels whose red or
    // NIR value (or either) is NaN once calibrated and marked (nodata, a
    // mask band, a NaN stored), and pixels NaN in either once the cloud mask
    // has marked them too. Counting stops once an output value is not NaN.
    struct NanCensus {
        std::atomic<bool> all_nan{true};
        std::atomic<std::int64_t> red{0}, nir{0}, either{0}, either_or_cloud{0};
    };
    mutable NanCensus census_;

    // The guard on suspect red values: the first valid red values, in row
    // order, until kSuspectSample of them or the raster's end.
    std::int64_t suspect_valid_ = 0, suspect_hits_ = 0;
    bool suspect_decided_ = false;
    std::string suspect_warning_;
};

}  // namespace vegidx
