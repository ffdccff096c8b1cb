// A product's cloud mask: which output pixels it marks NaN, row by row. The
// reading stage reads the mask rows a chunk needs (plus the rows the dilation
// reaches beyond it) in row order; the computing stage then marks the chunk's
// pixels, piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gdal_priv.h>

#include "engine/gdal/held_bytes.h"
#include "engine/source/band_reader.h"
#include "engine/grid.h"
#include "engine/request.h"
#include "engine/call/threads.h"
#include "engine/loop/chunk_loop.h"

namespace vegidx {

class CloudMask {
public:
    // Opens the rule's file and matches its grid to `grid`: rows and columns
    // taken as they are when the mask has the bands' origin and an integer
    // multiple of their pixel size, else nearest neighbour through a warped
    // VRT. The mask must cover every output pixel's centre: a pixel it does
    // not cover would be masked for want of a mask value. Throws FileError
    // when the file will not open (opened as open_input opens it, a
    // `product_input` as a product's file), std::out_of_range for a missing
    // band, std::invalid_argument for another coordinate system or an extent
    // that does not cover the bands'. On a grid the call asks for
    // (`grid_asked`), the mask must cover the pixels of the bands' own grid,
    // `bands_grid`, where the bands have values: beyond them they are NaN.
    // With `hold`, a mask read over the network on the bands' grid can hold
    // the blocks the output needs (hold()).
    CloudMask(const CloudMaskRule& rule, const Grid& grid, const std::string& bands_path,
              bool product_input, bool grid_asked = false, const Grid* bands_grid = nullptr,
              HoldAllowance* hold = nullptr);
    ~CloudMask();
    CloudMask(const CloudMask&) = delete;
    CloudMask& operator=(const CloudMask&) = delete;

    // The reading stage, in row order: reads what output rows [row, row + rows)
    // need into `slot`. Throws std::runtime_error "failed to read ... of the
    // cloud mask ...".
    void read(int slot, int row, int rows);

    // The computing stage: sets every one of the `plane_count` band planes
    // to NaN where the mask marks the `count` values from `start` on of the
    // chunk last read into `slot`.
    void apply(int slot, std::size_t start, std::size_t count, float* const* planes,
               int plane_count) const;

    // Before the first chunk: fetches the blocks output rows [first, first +
    // rows) need, in one request, and holds them, as the allowance lets it
    // (held_bytes.h).
    void hold(int first, int rows);

    // Between chunks, for a caller that holds many masks at once: gives back
    // the memory of what a chunk reads and marks, and GDAL's cached blocks of
    // the mask (made again when the next chunk needs them), keeping only the
    // classified rows later chunks need.
    void trim();

private:
    // A mask row classified at output width: flags per output column.
    static constexpr unsigned char kNoData = 1;  // masked, never dilated
    static constexpr unsigned char kCloud = 2;   // masked, dilated

    void expand(const unsigned char* marks, unsigned char* flags);
    unsigned char classify_value(double value) const;
    // Makes rows [first, last] of the mask's grid available in `window_`.
    void load(int first, int last);

    CloudMaskRule rule_;
    int width_ = 0, height_ = 0;  // the output's
    int factor_ = 1;              // output pixels per mask pixel, each way
    int mask_height_ = 0;         // rows of the mask's grid (the warped VRT's when warped)
    std::unique_ptr<HeldFile> held_;  // outlives dataset_, which may read through it
    GDALDatasetUniquePtr dataset_;
    GDALDatasetUniquePtr warped_;  // closed before dataset_, which it reads
    GDALRasterBand* band_ = nullptr;
    std::string path_;

    // The marks of values 0 to 65535, by table.
    std::vector<unsigned char> table_;
    bool small_ = false;  // a Byte or UInt16 mask, read as UInt16
    std::uint64_t nodata_bits_ = 0, cloud_bits_ = 0;

    // Mask rows read and classified, [window_first_, window_first_ + rows),
    // each width_ flags with the cloud flag already grown across columns.
    int window_first_ = 0;
    int window_rows_ = 0;
    int next_row_ = 0;  // the output row after the last chunk read
    std::vector<unsigned char> window_;
    std::vector<double> values_;       // mask values as read (other types)
    std::vector<std::uint16_t> small_values_;  // mask values as read (Byte, UInt16)
    std::vector<unsigned char> marks_;         // one row's marks per mask column
    std::vector<int> cloud_counts_;    // running count of cloud columns in a row
    ConsumedBlocks consumed_;          // the mask's cached blocks, dropped once passed

    // Per slot: the rows of window_ a chunk needs.
    struct Slot {
        int row = 0;    // the chunk's first output row
        int first = 0;  // the first mask row held
        std::vector<unsigned char> flags;
    };
    Slot slots_[kMaxSlots];
};

}  // namespace vegidx
