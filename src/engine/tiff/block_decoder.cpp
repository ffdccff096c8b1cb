// The folder's entry points: whether vegidx decodes a file's bands itself, and their decoding.
#include "engine/tiff/block_decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <stdexcept>

#include "engine/text.h"
#include "engine/tiff/block_reader.h"
#include "engine/tiff/internal.h"
#include "engine/tiff/layout.h"
#include "engine/tiff/plan.h"

namespace vegidx {

namespace {

// The file itself, when it is a local one; -1 otherwise.
tiff::FileDescriptor open_local(const std::string& path) {
    // Paths under GDAL's /vsi virtual file systems are not opened as local files; a failed open
    // also leaves -1.
    return tiff::FileDescriptor(
        starts_with(path, "/vsi") ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace

bool CheckedKinds::has(const std::string& kind) const {
    // Under the lock, sources on several threads can test and add kinds at the same time.
    const std::lock_guard<std::mutex> lock(mutex_);
    return kinds_.count(kind) > 0;
}

void CheckedKinds::add(const std::string& kind) {
    const std::lock_guard<std::mutex> lock(mutex_);
    kinds_.insert(kind);
}

namespace {

// Spares kept at most: a chunk's readers in flight give back a few each;
// beyond them the longest kept go first.
constexpr std::size_t kMostSpares = 32;

}  // namespace

SpareSpace::Bytes SpareSpace::take(SpareSpace* spares, std::size_t bytes) {
    if (spares != nullptr) {
        const std::lock_guard<std::mutex> lock(spares->mutex_);
        auto best = spares->spare_.end();
        // Picks the smallest spare that holds `bytes` and is at most twice as large. For 1000
        // bytes, spares of 1500 and 1200 both qualify and 1200 is taken; one of 2500 is passed
        // over, since 2500 / 2 = 1250 > 1000.
        for (auto it = spares->spare_.begin(); it != spares->spare_.end(); ++it) {
            if (it->size >= bytes && it->size / 2 <= bytes &&
                (best == spares->spare_.end() || it->size < best->size)) {
                best = it;
            }
        }
        if (best != spares->spare_.end()) {
            Bytes taken = std::move(*best);
            spares->spare_.erase(best);
            return taken;
        }
    }
    // When no spare fits, or there is no SpareSpace, a new uninitialised buffer is made; new
    // throws std::bad_alloc when memory is short.
    Bytes made;
    made.data.reset(new unsigned char[bytes]);
    made.size = bytes;
    return made;
}

void SpareSpace::give(SpareSpace* spares, Bytes& bytes) {
    // An empty buffer is not kept; in every case the caller's Bytes is left empty.
    if (spares == nullptr || !bytes.data) {
        bytes = Bytes();
        return;
    }
    const std::lock_guard<std::mutex> lock(spares->mutex_);
    spares->spare_.push_back(std::move(bytes));
    bytes = Bytes();
    // Above 32 spares, the front one, given earliest, is freed.
    if (spares->spare_.size() > kMostSpares) {
        spares->spare_.erase(spares->spare_.begin());
    }
}

bool names_a_file_open_elsewhere(const std::string& path) {
    // A path that does not open, as a /vsi name does not, gives false; otherwise fstat describes
    // the file the path names now.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat status;
    const bool found = fstat(fd, &status) == 0 && tiff::open_elsewhere(fd, status);
    close(fd);
    return found;
}

std::string direct_refusal(GDALDataset& dataset, const std::string& path,
                           const std::vector<int>& bands) {
    try {
        // Uses the same description as direct_bands; the layout it fills is then thrown away.
        const tiff::FileDescriptor fd = open_local(path);
        tiff::Layout layout;
        return tiff::describe(dataset, path, bands, fd.get(), layout);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::length_error&) {
        return "out of memory";
    }
}

std::unique_ptr<DirectBands> direct_bands(GDALDataset& dataset, const std::string& path,
                                          const std::vector<int>& bands, int threads,
                                          int chunk_rows, CheckedKinds& checked,
                                          SpareSpace* spares) {
    // For tests: that many threads, whatever the cores (see codecs.cpp).
    static const long test_threads = tiff::environment_number("VEGIDX_DECODER_THREADS");
    if (test_threads > 0 && test_threads <= 64) {
        threads = static_cast<int>(test_threads);
    }
    // Memory that cannot be had for decoding leaves the file to GDAL, which
    // needs less.
    try {
        tiff::FileDescriptor fd = open_local(path);
        tiff::Layout layout;
        // A non-empty reason means the file is refused, and the layout goes unused.
        if (!tiff::describe(dataset, path, bands, fd.get(), layout).empty()) {
            return nullptr;
        }
        // The layout and the descriptor move into the reader, which reads blocks through that
        // descriptor.
        return tiff::block_reader(dataset, std::move(layout), std::move(fd), path, bands, threads,
                                  chunk_rows, checked, spares);
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

}  // namespace vegidx
