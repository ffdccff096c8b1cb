// The codecs: a block read, inflated or LZW-decoded, its predictor undone, its samples put in rows.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <libdeflate.h>

#include "engine/tiff/block_decoder.h"
#include "engine/tiff/layout.h"

namespace vegidx::tiff {

// Where one band's rows of a block row go, counted from the block row's
// first: rows [chunk_from, chunk_to) to the chunk being read, from `chunk` on,
// as floats; later rows to `cache`, for the chunks after it, as the samples
// are stored (a row of the raster's width each). Earlier rows went with the
// chunk before.
struct Target {
    float* chunk = nullptr;
    int chunk_from = 0, chunk_to = 0;
    unsigned char* cache = nullptr;
};

// Rows of stored samples of `type` (as a Target's cache holds them) as
// floats: `count` values from `from` to `to`.
void widen(const unsigned char* from, GDALDataType type, std::size_t count, float* to);

// Bytes before a decoded block that hold 0 .. 255, for LZW's one-byte codes.
constexpr std::size_t kPrefix = 256;

// One decoding thread's own space.
struct Scratch {
    // The block's bytes as stored (`compressed.size` of room).
    SpareSpace::Bytes compressed;
    // The decoded block, with kPrefix bytes before it, and kOverrun and
    // kSlack after.
    SpareSpace::Bytes storage;
    libdeflate_decompressor* inflater = nullptr;

    // Throws std::bad_alloc when the inflater cannot be had. The block's
    // space is made by the first block decoded (make: std::bad_alloc when it
    // cannot), so that a file opened and not yet read holds none; it comes
    // from `spares`, when given.
    explicit Scratch(std::size_t block_bytes, SpareSpace* spares = nullptr);
    ~Scratch();
    unsigned char* decoded() { return storage.data.get() + kPrefix; }
    void make();
    // Room for `bytes` compressed bytes, what was there lost.
    void make_compressed(std::size_t bytes);
    // Gives back the decoded block's space and the compressed bytes' between
    // batches (to the spares); the next block decoded makes them again.
    void release();
    std::size_t block_bytes = 0;
    SpareSpace* spares = nullptr;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// Thrown for a DEFLATE block that inflates past its size into data that
// does not inflate. GDAL's libtiff takes the bytes that fit and leaves the
// rest of its buffer as earlier reads left it, so neither reading of the
// block can be trusted; the read fails, naming it.
struct OverlongBlock {
    int plane = 0, block_row = 0, column = 0;
};

// Decodes block (`block_row`, `column`) of plane `plane`, and puts the
// samples of each band asked for that it holds where targets[band] says,
// from the block's first column. False when the block cannot be read or does
// not decode to its size. A DEFLATE block that inflates past its size gives
// its first bytes, as libtiff takes them, and sets `*overlong`.
bool decode_block(int fd, const Layout& layout, int plane, int block_row, int column,
                  Scratch& scratch, const Target* targets, bool* overlong = nullptr);

}  // namespace vegidx::tiff
