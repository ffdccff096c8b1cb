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
    return tiff::FileDescriptor(
        starts_with(path, "/vsi") ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace

bool CheckedKinds::has(const std::string& kind) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return kinds_.count(kind) > 0;
}

void CheckedKinds::add(const std::string& kind) {
    const std::lock_guard<std::mutex> lock(mutex_);
    kinds_.insert(kind);
}

bool names_a_file_open_elsewhere(const std::string& path) {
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
                                          int chunk_rows, CheckedKinds& checked) {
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
        if (!tiff::describe(dataset, path, bands, fd.get(), layout).empty()) {
            return nullptr;
        }
        return tiff::block_reader(dataset, std::move(layout), std::move(fd), path, bands, threads,
                                  chunk_rows, checked);
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

}  // namespace vegidx
