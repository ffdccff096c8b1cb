// The block reader: the bands of a qualifying file, decoded block row by block row into chunks.
#include "engine/tiff/block_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include <cpl_error.h>
#include <gdal_priv.h>

#include "engine/text.h"
#include "engine/tiff/codecs.h"
#include "engine/tiff/crew.h"

namespace vegidx::tiff {

namespace {

// The most blocks of block row 0 tried for the check against GDAL: those
// that inflate past their size are passed over, as GDAL's reading of them is
// not to be trusted.
constexpr int kCheckedColumns = 8;

class DecodedBands final : public DirectBands {
public:
    DecodedBands(Layout layout, FileDescriptor fd, const std::string& path,
                 const std::vector<int>& bands, int threads, int chunk_rows, SpareSpace* spares)
        : layout_(std::move(layout)),
          fd_(std::move(fd)),
          path_(path),
          bands_(bands),
          capacity_(block_rows_spanned(chunk_rows)),
          held_rows_(layout_.rows_in_block_row(0)),
          spares_(spares),
          crew_(threads, layout_.block_bytes(), spares) {
        // A block row holds at most the raster's rows, however tall its
        // blocks are; its samples are kept as stored.
        std::uint64_t samples = 0;
        if (!multiply(static_cast<std::uint64_t>(capacity_) * held_rows_,
                      static_cast<std::uint64_t>(layout_.width), samples) ||
            samples > SIZE_MAX / static_cast<std::uint64_t>(layout_.sample_bytes)) {
            throw std::bad_alloc();
        }
        cache_bytes_ = static_cast<std::size_t>(samples) * layout_.sample_bytes;
        // Made when a chunk first ends inside a block row: chunks that end on
        // block rows' edges need none.
        cache_.resize(layout_.plane_of.size());
        holds_.assign(capacity_, -1);
    }

    void release_space() override {
        crew_.release_space();
        // The cached rows go too when no later chunk needs them: the last
        // read ended with the block rows it reached.
        for (std::size_t place = 0; place < holds_.size(); ++place) {
            const int block_row = holds_[place];
            if (block_row >= 0 && std::int64_t{block_row} * layout_.block_height +
                                          layout_.rows_in_block_row(block_row) >
                                      next_row_) {
                return;
            }
        }
        std::fill(holds_.begin(), holds_.end(), -1);
        for (SpareSpace::Bytes& cache : cache_) {
            SpareSpace::give(spares_, cache);
        }
    }

    bool read(int row, int rows, float* const* out) override {
        next_row_ = std::int64_t{row} + rows;
        const int height = layout_.block_height;
        const std::size_t width = static_cast<std::size_t>(layout_.width);
        std::vector<int> missing;
        for (int block_row = row / height; block_row <= (row + rows - 1) / height; ++block_row) {
            if (holds_[block_row % capacity_] != block_row) {
                missing.push_back(block_row);
                continue;
            }
            // Decoded with an earlier chunk: its rows from here on are cached.
            const std::int64_t top = std::int64_t{block_row} * height;
            const std::int64_t from = std::max<std::int64_t>(row, top);
            const std::int64_t to = std::min<std::int64_t>(row + rows, top + height);
            for (std::size_t band = 0; band < cache_.size(); ++band) {
                widen(cache_[band].data.get() + cache_row(block_row) +
                          static_cast<std::size_t>(from - top) * width * layout_.sample_bytes,
                      layout_.type, static_cast<std::size_t>(to - from) * width,
                      out[band] + static_cast<std::size_t>(from - row) * width);
            }
        }
        return missing.empty() || decode_block_rows(missing, row, rows, out);
    }

    // Whether a block of block row 0 decodes to what GDAL reads there, bit
    // for bit: the first, or the first after it that inflates to its size.
    // GDAL reads the blocks checked through a handle of its own, closed
    // after: libtiff keeps a buffer as large as the largest block a handle
    // has read for as long as the handle is open, and the caller's handle
    // need not hold one for a block vegidx decodes.
    bool agrees_with_gdal(GDALDataset& dataset) {
        const char* const gtiff[] = {"GTiff", nullptr};
        CPLPushErrorHandler(CPLQuietErrorHandler);
        GDALDatasetUniquePtr own(GDALDataset::Open(dataset.GetDescription(),
                                                   GDAL_OF_RASTER | GDAL_OF_READONLY, gtiff,
                                                   nullptr, nullptr));
        CPLPopErrorHandler();
        CPLErrorReset();
        if (own && own->GetRasterCount() == dataset.GetRasterCount()) {
            return agrees_with(*own);
        }
        return agrees_with(dataset);
    }

    bool agrees_with(GDALDataset& dataset) {
        const int rows = layout_.rows_in_block_row(0);
        const std::size_t width = static_cast<std::size_t>(layout_.width);
        // Only the block's columns of each row are touched.
        std::vector<std::unique_ptr<float[]>> decoded;
        std::vector<Target> targets(cache_.size());
        for (std::size_t band = 0; band < cache_.size(); ++band) {
            decoded.emplace_back(new float[static_cast<std::size_t>(rows) * width]);
            targets[band].chunk = decoded.back().get();
            targets[band].chunk_to = rows;
        }
        Scratch scratch(layout_.block_bytes());
        for (int column = 0; column < std::min(layout_.blocks_across, kCheckedColumns); ++column) {
            bool overlong = false;
            for (std::size_t plane = 0; plane < layout_.planes.size(); ++plane) {
                try {
                    if (!decode_block(fd_.get(), layout_, static_cast<int>(plane), 0, column,
                                      scratch, targets.data(), &overlong)) {
                        return false;
                    }
                } catch (const OverlongBlock& block) {
                    throw std::runtime_error(failure(block));
                }
            }
            if (!overlong) {
                return same_as_gdal(dataset, column, rows, decoded);
            }
        }
        return false;
    }

private:
    // The most block rows one chunk of `chunk_rows` rows, starting at a
    // multiple of it, spans.
    int block_rows_spanned(int chunk_rows) const {
        int most = 1;
        for (std::int64_t row = 0; row < layout_.height; row += chunk_rows) {
            const std::int64_t last = std::min<std::int64_t>(row + chunk_rows, layout_.height) - 1;
            most = std::max<int>(most, static_cast<int>(last / layout_.block_height -
                                                        row / layout_.block_height + 1));
        }
        return most;
    }

    // Where a block row's samples start in a band's cache, in bytes.
    std::size_t cache_row(int block_row) const {
        return static_cast<std::size_t>(block_row % capacity_) * held_rows_ * layout_.width *
               layout_.sample_bytes;
    }

    // Whether the columns of block column `column`, in the first `rows` rows
    // of `decoded` (per band, rows of the raster's width), are what GDAL
    // reads there.
    bool same_as_gdal(GDALDataset& dataset, int column, int rows,
                      const std::vector<std::unique_ptr<float[]>>& decoded) {
        const int first_column = column * layout_.block_width;
        const int columns = std::min(layout_.block_width, layout_.width - first_column);
        const std::size_t width = static_cast<std::size_t>(layout_.width);
        std::vector<float> expected(static_cast<std::size_t>(rows) * columns);
        for (std::size_t band = 0; band < cache_.size(); ++band) {
            CPLErrorReset();
            if (dataset.GetRasterBand(bands_[band])
                    ->RasterIO(GF_Read, first_column, 0, columns, rows, expected.data(), columns,
                               rows, GDT_Float32, 0, 0, nullptr) != CE_None) {
                return false;
            }
            for (int line = 0; line < rows; ++line) {
                if (std::memcmp(expected.data() + static_cast<std::size_t>(line) * columns,
                                decoded[band].get() + static_cast<std::size_t>(line) * width +
                                    first_column,
                                columns * sizeof(float)) != 0) {
                    return false;
                }
            }
        }
        return true;
    }

    // The message of a read that fails on `block`: its rows, the first band
    // asked for that it holds, and its number in the file.
    std::string failure(const OverlongBlock& block) const {
        std::size_t band = 0;
        while (layout_.plane_of[band] != block.plane) {
            ++band;
        }
        const std::uint64_t per_plane =
            static_cast<std::uint64_t>(layout_.blocks_across) * layout_.blocks_down;
        const std::uint64_t number =
            (layout_.samples == 1 ? static_cast<std::uint64_t>(bands_[band] - 1) * per_plane : 0) +
            static_cast<std::uint64_t>(block.block_row) * layout_.blocks_across + block.column;
        return "failed to read " +
               rows_text(block.block_row * layout_.block_height,
                         layout_.rows_in_block_row(block.block_row)) +
               " of band " + std::to_string(bands_[band]) + " of " + quoted(path_) + ": block " +
               std::to_string(number) + " inflates past its size, into data that does not inflate";
    }

    // Decodes block rows `missing`, all of which rows [row, row + rows)
    // reach into: their rows inside the chunk straight into `out`, the rows
    // after it into the cache.
    bool decode_block_rows(const std::vector<int>& missing, int row, int rows,
                           float* const* out) {
        const std::int64_t height = layout_.block_height;
        const std::size_t width = static_cast<std::size_t>(layout_.width);
        const std::size_t bands = cache_.size();
        std::vector<Target> targets(missing.size() * bands);
        for (std::size_t i = 0; i < missing.size(); ++i) {
            const std::int64_t top = missing[i] * height;
            // Rows of this block row after the chunk: kept for the next one.
            const bool later = top + layout_.rows_in_block_row(missing[i]) > row + rows;
            for (std::size_t band = 0; band < bands; ++band) {
                if (later && !cache_[band].data) {
                    cache_[band] = SpareSpace::take(spares_, cache_bytes_);
                }
                Target& target = targets[i * bands + band];
                target.chunk_from = static_cast<int>(std::max<std::int64_t>(row - top, 0));
                target.chunk_to = static_cast<int>(std::min<std::int64_t>(row + rows - top, height));
                target.chunk = out[band] + static_cast<std::size_t>(top + target.chunk_from - row) * width;
                target.cache = later ? cache_[band].data.get() + cache_row(missing[i]) : nullptr;
            }
            holds_[missing[i] % capacity_] = -1;
        }
        const int planes = static_cast<int>(layout_.planes.size());
        const int per_row = layout_.blocks_across * planes;
        const Crew::Task task = [&](int job, Scratch& scratch) -> bool {
            const std::size_t i = static_cast<std::size_t>(job / per_row);
            return decode_block(fd_.get(), layout_, job % planes, missing[i],
                                job % per_row / planes, scratch, &targets[i * bands]);
        };
        if (!crew_.run(static_cast<int>(missing.size()) * per_row, task)) {
            if (const OverlongBlock* block = crew_.overlong()) {
                throw std::runtime_error(failure(*block));
            }
            return false;
        }
        for (const int block_row : missing) {
            holds_[block_row % capacity_] = block_row;
        }
        return true;
    }

    const Layout layout_;
    const FileDescriptor fd_;
    const std::string path_;
    const std::vector<int> bands_;
    const int capacity_;   // block rows held at once
    const int held_rows_;  // rows held of each
    std::size_t cache_bytes_ = 0;  // of each band's cache
    SpareSpace* const spares_;  // where the cache comes from and goes, or null
    // Per band, `capacity_` block rows of stored samples, or none.
    std::vector<SpareSpace::Bytes> cache_;
    std::vector<int> holds_;  // the block row each place holds, or -1
    std::int64_t next_row_ = 0;  // the row after the last read's
    Crew crew_;
};

}  // namespace

std::unique_ptr<DirectBands> block_reader(GDALDataset& dataset, Layout layout, FileDescriptor fd,
                                          const std::string& path, const std::vector<int>& bands,
                                          int threads, int chunk_rows, CheckedKinds& checked,
                                          SpareSpace* spares) {
    const std::string kind = layout.kind;
    auto decoded = std::make_unique<DecodedBands>(std::move(layout), std::move(fd), path,
                                                  bands, threads, chunk_rows, spares);
    if (!kind.empty() && checked.has(kind)) {
        return decoded;
    }
    if (!decoded->agrees_with_gdal(dataset)) {
        return nullptr;
    }
    if (!kind.empty()) {
        checked.add(kind);
    }
    return decoded;
}

}  // namespace vegidx::tiff
