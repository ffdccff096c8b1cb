// What decoding a file needs to know of it: codec, block grid, where its blocks lie.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gdal.h>

namespace vegidx::tiff {

// Where a block's bytes are in the file.
struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

enum class Codec { deflate, lzw };

// What decoding needs to know of the file, and of the bands asked for.
struct Layout {
    Codec codec = Codec::deflate;
    bool tiled = false;  // tiles, or else strips
    int width = 0, height = 0;
    int block_width = 0, block_height = 0;
    int blocks_across = 0, blocks_down = 0;
    int samples = 1;  // per pixel of a block: the band count, or 1 for a band-interleaved file
    int sample_bytes = 0;
    GDALDataType type = GDT_Unknown;
    bool horizontal_predictor = false;
    // Per band asked for: which blocks hold it (an index into `planes`) and
    // which sample of a pixel it is.
    std::vector<int> plane_of, sample_of;
    // Per plane: [block row * blocks_across + block column].
    std::vector<std::vector<Extent>> planes;
    // The file's kind: what decides how GDAL and vegidx read its blocks (its
    // directory's tags but where the blocks and the image lie, the bands
    // asked for). Files of one kind are read alike. Empty: told apart from
    // every other file.
    std::string kind;

    std::size_t row_bytes() const {
        return static_cast<std::size_t>(block_width) * samples * sample_bytes;
    }
    std::size_t block_bytes() const { return row_bytes() * block_height; }
    int rows_in_block_row(int block_row) const {
        return std::min(block_height, height - block_row * block_height);
    }
};

}  // namespace vegidx::tiff
