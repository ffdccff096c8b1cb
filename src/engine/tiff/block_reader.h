// The block reader: the bands of a qualifying file, decoded block row by block row into chunks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gdal_priv.h>

#include "engine/tiff/block_decoder.h"
#include "engine/tiff/internal.h"
#include "engine/tiff/layout.h"

namespace vegidx::tiff {

// Bands `bands` of `dataset`, opened from `path` (and on `fd`) and laid out
// as `layout` says, decoded on `threads` threads (the caller's included) for
// chunks of `chunk_rows` rows, in space from `spares` (if given); null when
// a block of block row 0 does not decode to what GDAL reads there (not asked
// again of a kind in `checked`).
// Throws std::bad_alloc when the memory to decode them cannot be had, and as
// DirectBands::read does when the block checked against GDAL is one no one
// can read exactly.
std::unique_ptr<DirectBands> block_reader(GDALDataset& dataset, Layout layout, FileDescriptor fd,
                                          const std::string& path, const std::vector<int>& bands,
                                          int threads, int chunk_rows, CheckedKinds& checked,
                                          SpareSpace* spares);

}  // namespace vegidx::tiff
