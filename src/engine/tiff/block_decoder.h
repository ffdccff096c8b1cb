// vegidx's own GeoTIFF decoder: the public header of the engine's tiff folder.
//
// DEFLATE- and LZW-compressed GeoTIFF blocks decoded by vegidx itself: each
// block read with one pread, inflated by libdeflate (or decoded by our LZW
// decoder) and put straight into the bands' rows, on several threads,
// without GDAL's block cache in between. GDAL inflates with the same
// libdeflate, but pays for a cache block per band and per block, zero-filled,
// then copied twice; on two cores that is a fifth of a read. Our LZW decoder
// takes half the time of libtiff's.
//
// Only the plainest files qualify (see direct_refusal): samples GDAL reads
// as they are stored (no colour conversion), tags that agree with GDAL's
// reading, and the very file GDAL has open. The first block is checked
// against GDAL's own reading of it before anything else is read, once for
// each kind of file a call reads (files whose directories differ only in
// where their blocks and their pixels lie). A block
// that will not read or decode makes the caller read that chunk through
// GDAL, which then fails, or not, in its own words. A DEFLATE block that
// inflates past its size gives its first bytes, as libtiff takes them; one
// that then does not inflate fails the read, naming the block, as GDAL's
// reading of it ends with bytes left from earlier reads.
//
// In the folder: plan.h decides whether a file qualifies, reading its TIFF
// directory with directory.h; block_reader.h reads the bands, decoding their
// blocks with codecs.h on the threads of crew.h.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gdal_priv.h>

namespace vegidx {

class DirectBands {
public:
    virtual ~DirectBands() = default;

    // Rows [row, row + rows) of each band asked for, as float, into out[i]
    // (width * rows floats each); rows come in order, top to bottom. False
    // when a block cannot be read or decoded: nothing is then promised of
    // `out`, and the caller reads the rows through GDAL. Throws
    // std::runtime_error ("failed to read rows A to B of band N of 'f':
    // block K ...") for a block no one can read exactly.
    virtual bool read(int row, int rows, float* const* out) = 0;

    // Between chunks, for a caller that holds many files open at once: the
    // decoding space goes back, made again by the next read, and so do the
    // decoded rows, unless a later chunk needs them (the last read ended
    // inside a row of blocks).
    virtual void release_space() = 0;
};

// The kinds of file whose first block vegidx and GDAL were seen to read
// alike, in one call: later files of a kind are not checked again. Shared by
// the call's sources, on any thread.
class CheckedKinds {
public:
    bool has(const std::string& kind) const;
    void add(const std::string& kind);

private:
    mutable std::mutex mutex_;
    std::set<std::string> kinds_;
};

// Decoding space given back by one file's reader between chunks for the
// next reader to take: a block's compressed and decoded bytes, a row of
// blocks' cached samples. Shared by the sources of a call that reads many
// files one after the other (a composite's scenes), on any thread, it is
// made once rather than once per file and chunk: the time to make it, and
// the heap's fragments between chunks, do not grow with the files.
class SpareSpace {
public:
    struct Bytes {
        std::unique_ptr<unsigned char[]> data;
        std::size_t size = 0;
    };

    // At least `bytes` bytes (and at most twice as many): a spare, else new
    // (std::bad_alloc when it cannot be had). Without spares, new.
    static Bytes take(SpareSpace* spares, std::size_t bytes);
    // Kept for a later take (beyond a few dozen, the longest kept is
    // freed); without spares, freed.
    static void give(SpareSpace* spares, Bytes& bytes);

private:
    std::mutex mutex_;
    std::vector<Bytes> spare_;
};

// What a call's sources share of decoding.
struct SharedDecoding {
    CheckedKinds checked;
    SpareSpace spares;
};

// Why bands `bands` (numbered from 1) of `dataset`, opened from `path`, are
// left to GDAL; empty when vegidx decodes them itself. The setting
// VEGIDX_DIRECT_DECODE=NO leaves every file to GDAL.
std::string direct_refusal(GDALDataset& dataset, const std::string& path,
                           const std::vector<int>& bands);

// Those bands, decoded on `threads` threads (the caller's included) for
// chunks of `chunk_rows` rows; null when they are left to GDAL, as they are
// when the memory to decode them cannot be had. A file of a kind in
// `checked` is not checked against GDAL again; one that is, and agrees, adds
// its kind. Its decoding space comes from `spares` and goes back there
// between chunks (release_space), when given. Throws as DirectBands::read
// does when the block checked against GDAL is one no one can read exactly.
std::unique_ptr<DirectBands> direct_bands(GDALDataset& dataset, const std::string& path,
                                          const std::vector<int>& bands, int threads,
                                          int chunk_rows, CheckedKinds& checked,
                                          SpareSpace* spares = nullptr);

// Whether the local file `path` names now is also open on another
// descriptor of this process (GDAL's, for a file GDAL has open): false for a
// file renamed over the path since, and for names that are not local files.
bool names_a_file_open_elsewhere(const std::string& path);

}  // namespace vegidx
