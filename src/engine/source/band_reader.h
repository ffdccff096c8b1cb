// The input bands: opening their files, checking that they share a grid, and
// reading a band's rows as the float values the arithmetic takes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gdal_priv.h>

#include "engine/gdal/held_bytes.h"
#include "engine/request.h"

namespace vegidx {

// The GDAL drivers that may open a product's files (GTiff, COG, LIBERTIFF
// where GDAL has it, JP2OpenJPEG), as GDALOpenEx's allowed-drivers list,
// when `product_input`; null (every driver) otherwise.
const char* const* input_drivers(bool product_input);

// Opens a raster read-only. Throws FileError: FileNotFoundError when it does
// not exist (over the network: HTTP 404), PermissionError when it may not be
// read (HTTP 401, 403), OSError when GDAL cannot open it, with GDAL's reason
// (another status, a timeout). `decode_threads` > 1 lets GDAL decode a
// compressed local GeoTIFF's blocks on that many threads. A `product_input`
// opens only with input_drivers(true), refuses a name in a driver's own
// syntax ("GTIFF_DIR:1:x.tif", "MEM:::...", "vrt://...") as a file that will
// not open (OSError), and takes no side files (.aux.xml, .msk, .ovr).
// A network file `held` opens through its holder, which can then hold its
// blocks (held_bytes.h); errors name `path` all the same.
GDALDatasetUniquePtr open_input(const std::string& path, int decode_threads,
                                bool product_input, const HeldFile* held = nullptr);

// Band `index` (from 1) of `dataset`. Throws std::out_of_range naming
// `argument` when there is no such band.
GDALRasterBand* band_of(GDALDataset& dataset, const std::string& path, const char* argument,
                        int index);

// Throws std::invalid_argument naming what differs ("the red file ... and
// the NIR file ...", by the names given) when two bands' datasets do not
// share width, height, geotransform and coordinate system.
void check_same_grid(GDALDataset& first, const std::string& first_path,
                     const std::string& first_name, GDALDataset& other,
                     const std::string& other_path, const std::string& other_name);

// How many times coarser `coarse`'s grid is than `fine`'s: a whole number of
// at least 2 when both are north-up with the same origin and CRS, `coarse`'s
// pixels that many of `fine`'s on each side, and `coarse` reaches as far;
// else 0. Such a band (Sentinel-2's 20 m bands beside 10 m ones) is read by
// repeating each pixel, exactly, without resampling.
int coarser_factor(GDALDataset& fine, GDALDataset& coarse);

// One band as the pipeline reads it: stored values, optionally scaled, with
// invalid pixels (nodata, masked, transparent) as NaN when masking is asked.
struct BandReader {
    GDALRasterBand* band = nullptr;
    std::string path;
    int number = 0;
    bool scaled = false;
    double scale = 1.0, offset = 0.0;
    enum class Validity { all, nodata, mask_band } validity = Validity::all;
    double nodata = 0.0;
    bool nodata_matches_nothing = false;
    GDALRasterBand* mask = nullptr;
    bool wide = false;  // read as float64: scaled or compared values float32 cannot hold
    bool product_input = false;  // reopened, if ever, as open_input opens a product's file
    // Where the rows read start in the file: a window's first column and row.
    int column = 0;
    int first_row = 0;

    // Whether the band is read straight into the float buffer.
    bool plain() const { return !scaled && validity == Validity::all; }
    bool masks() const { return validity != Validity::all; }
};

// The reader of `band`, opened as `input` names it: calibrated as the
// request's radiometry says (with explicit_, by the input's own scale and
// offset), its invalid pixels marked when the request masks (by the input's
// own nodata value where it has one).
BandReader band_reader(GDALRasterBand* band, const BandInput& input, const Request& request);

// Per-thread scratch space for BandReader::read.
struct ReadScratch {
    std::vector<double> wide;
    std::vector<unsigned char> mask;
};

// The reading stage: the stored values of rows [row, row + rows) of
// `reader`, into `out` (width * rows floats) or, for types float32 cannot
// hold exactly, into `scratch`, and the band's mask into `scratch`. Throws
// std::runtime_error with the "failed to read" text.
void read_rows(const BandReader& reader, int row, int width, int rows, float* out,
               ReadScratch& scratch);

// The computing stage: turns what read_rows left in `out` and `scratch` into
// the values NDVI is computed from (scaled, NaN where invalid), in `out`, for
// the `count` values from `start` on (the rest may be done at the same time
// on other threads).
void finish_rows(const BandReader& reader, std::size_t start, std::size_t count, float* out,
                 const ReadScratch& scratch);

// GDAL's block cache is process-wide and, left alone, fills with a whole
// scene's blocks before it evicts any. The chunk loop reads top to bottom, so
// once rows above `next_row` are done, the blocks wholly above it are never
// needed again: drop them, for every band (decoding a pixel-interleaved block
// caches all its bands). A block that straddles `next_row` stays, so that no
// block is decoded twice.
struct ConsumedBlocks {
    struct Band {
        GDALRasterBand* band;
        int block_height;
        int blocks_across;
        int released_block_rows;
    };
    std::vector<Band> bands;

    void add(GDALDataset& input);
    void release_above(int next_row);
};

}  // namespace vegidx
