#include "engine/gdal/held_bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>

#include "engine/gdal/gdal.h"
#include "engine/gdal/network.h"

namespace vegidx {

namespace {

// Bytes held beyond a range of blocks each way: a COG written by GDAL keeps
// a block's size in the 4 bytes before it and its last 4 bytes again after
// it, and GDAL reads them with the block.
constexpr std::uint64_t kBlockMargin = 4;

}  // namespace

// What a held file's handles share: the file's path and the ranges held.
struct HeldFile::State {
    std::string path;
    std::mutex mutex;
    struct Range {
        vsi_l_offset offset = 0;
        std::vector<char> bytes;
    };
    std::vector<Range> ranges;

    // Copies [offset, offset + size) when one held range has all of it.
    bool copy(vsi_l_offset offset, std::size_t size, void* to) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Range& range : ranges) {
            if (offset >= range.offset && offset - range.offset <= range.bytes.size() &&
                size <= range.bytes.size() - (offset - range.offset)) {
                std::memcpy(to, range.bytes.data() + (offset - range.offset), size);
                return true;
            }
        }
        return false;
    }
};

namespace {

// The held files by number, as their GDAL names say: "/vsivegidx_held/N"
// followed by the file's own path.
struct Registry {
    std::mutex mutex;
    std::map<unsigned long long, std::shared_ptr<HeldFile::State>> files;
    unsigned long long next = 1;
};

Registry& registry() {
    static Registry* const instance = new Registry;  // lives as long as GDAL's handler
    return *instance;
}

// The file a GDAL name under the prefix reads, and its held state when the
// name is the held file's own (a side file beside it, ".ovr" say, is read
// straight from its path). GDAL hands the callbacks the name without the
// prefix. A name of no held file, or of a file other than a held one and
// its side files, names nothing: the prefix reaches only what vegidx
// opened through it.
bool resolve(const char* name, std::string& path, std::shared_ptr<HeldFile::State>& state) {
    const std::size_t prefix = sizeof(kHeldPrefix) - 1;
    if (std::strncmp(name, kHeldPrefix, prefix) == 0) {
        name += prefix;
    }
    char* end = nullptr;
    const unsigned long long number = std::strtoull(name, &end, 10);
    if (end == name || *end != '/') {
        return false;
    }
    path = end;
    Registry& files = registry();
    std::lock_guard<std::mutex> lock(files.mutex);
    const auto found = files.files.find(number);
    if (found == files.files.end() || path.compare(0, found->second->path.size(),
                                                   found->second->path) != 0) {
        return false;
    }
    if (path.size() == found->second->path.size()) {
        state = found->second;
    }
    return true;
}

struct Handle {
    std::shared_ptr<HeldFile::State> state;  // null for a side file
    VSILFILE* file = nullptr;                // the file itself, for what is not held
    vsi_l_offset position = 0;
    bool at_end = false;
};

int stat_file(void*, const char* name, VSIStatBufL* status, int flags) {
    std::string path;
    std::shared_ptr<HeldFile::State> state;
    return resolve(name, path, state) ? VSIStatExL(path.c_str(), status, flags) : -1;
}

char** read_dir(void*, const char* name, int count) {
    std::string path;
    std::shared_ptr<HeldFile::State> state;
    return resolve(name, path, state) ? VSIReadDirEx(path.c_str(), count) : nullptr;
}

void* open_file(void*, const char* name, const char* access) {
    if (access == nullptr || std::strchr(access, 'w') != nullptr ||
        std::strchr(access, 'a') != nullptr || std::strchr(access, '+') != nullptr) {
        return nullptr;  // read only
    }
    std::string path;
    std::shared_ptr<HeldFile::State> state;
    if (!resolve(name, path, state)) {
        return nullptr;
    }
    VSILFILE* file = VSIFOpenL(path.c_str(), "rb");
    if (file == nullptr) {
        return nullptr;
    }
    Handle* handle = new (std::nothrow) Handle;
    if (handle == nullptr) {
        VSIFCloseL(file);
        return nullptr;
    }
    handle->state = std::move(state);
    handle->file = file;
    return handle;
}

vsi_l_offset tell(void* file) { return static_cast<Handle*>(file)->position; }

int seek(void* file, vsi_l_offset offset, int whence) {
    Handle& handle = *static_cast<Handle*>(file);
    handle.at_end = false;
    if (whence == SEEK_SET) {
        handle.position = offset;
        return 0;
    }
    if (whence == SEEK_CUR) {
        handle.position += offset;
        return 0;
    }
    if (VSIFSeekL(handle.file, offset, whence) != 0) {
        return -1;
    }
    handle.position = VSIFTellL(handle.file);
    return 0;
}

std::size_t read(void* file, void* buffer, std::size_t size, std::size_t count) {
    Handle& handle = *static_cast<Handle*>(file);
    if (size == 0 || count == 0) {
        return 0;
    }
    const std::size_t bytes = size * count;
    if (handle.state && handle.state->copy(handle.position, bytes, buffer)) {
        handle.position += bytes;
        return count;
    }
    if (VSIFSeekL(handle.file, handle.position, SEEK_SET) != 0) {
        return 0;
    }
    const std::size_t got = VSIFReadL(buffer, 1, bytes, handle.file);
    handle.position += got;
    handle.at_end = got < bytes;
    return got / size;
}

int read_ranges(void* file, int count, void** buffers, const vsi_l_offset* offsets,
                const std::size_t* sizes) {
    Handle& handle = *static_cast<Handle*>(file);
    if (handle.state) {
        int held = 0;
        while (held < count && handle.state->copy(offsets[held], sizes[held], buffers[held])) {
            ++held;
        }
        if (held == count) {
            return 0;
        }
    }
    return VSIFReadMultiRangeL(count, buffers, offsets, sizes, handle.file);
}

VSIRangeStatus range_status(void* file, vsi_l_offset offset, vsi_l_offset length) {
    return VSIFGetRangeStatusL(static_cast<Handle*>(file)->file, offset, length);
}

int at_end(void* file) { return static_cast<Handle*>(file)->at_end ? 1 : 0; }

int close_file(void* file) {
    Handle* handle = static_cast<Handle*>(file);
    const int result = VSIFCloseL(handle->file);
    delete handle;
    return result;
}

void install_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        VSIFilesystemPluginCallbacksStruct* callbacks = VSIAllocFilesystemPluginCallbacksStruct();
        callbacks->stat = stat_file;
        callbacks->read_dir = read_dir;
        callbacks->open = open_file;
        callbacks->tell = tell;
        callbacks->seek = seek;
        callbacks->read = read;
        callbacks->read_multi_range = read_ranges;
        callbacks->get_range_status = range_status;
        callbacks->eof = at_end;
        callbacks->close = close_file;
        // No buffering or caching of GDAL's own: held bytes are in memory,
        // and the rest is the file's file system's to cache.
        callbacks->nBufferSize = 0;
        callbacks->nCacheSize = 0;
        VSIInstallPluginHandler(kHeldPrefix, callbacks);
        VSIFreeFilesystemPluginCallbacksStruct(callbacks);
    });
}

}  // namespace

std::unique_ptr<HeldFile> held_if_remote(const std::string& path, HoldAllowance* allowance) {
    if (allowance == nullptr || !is_network_path(path)) {
        return nullptr;
    }
    return std::make_unique<HeldFile>(path, *allowance);
}

bool HoldAllowance::take(std::int64_t bytes) {
    std::int64_t left = left_.load();
    while (left >= bytes) {
        if (left_.compare_exchange_weak(left, left - bytes)) {
            return true;
        }
    }
    return false;
}

HeldFile::HeldFile(const std::string& path, HoldAllowance& allowance)
    : state_(std::make_shared<State>()), allowance_(allowance) {
    install_handler();
    state_->path = path;
    Registry& files = registry();
    std::lock_guard<std::mutex> lock(files.mutex);
    const unsigned long long number = files.next++;
    files.files.emplace(number, state_);
    name_ = kHeldPrefix + std::to_string(number) + path;
}

HeldFile::~HeldFile() {
    {
        Registry& files = registry();
        std::lock_guard<std::mutex> lock(files.mutex);
        for (auto it = files.files.begin(); it != files.files.end(); ++it) {
            if (it->second == state_) {
                files.files.erase(it);
                break;
            }
        }
    }
    {
        // Datasets still open read what they read through the file itself.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->ranges.clear();
        state_->ranges.shrink_to_fit();
    }
    allowance_.give_back(taken_);
}

bool HeldFile::hold_blocks(GDALDataset& dataset, const std::vector<int>& bands, int column,
                           int row, int columns, int rows) {
    GDALDriver* driver = dataset.GetDriver();
    if (driver == nullptr || !EQUAL(driver->GetDescription(), "GTiff") || columns < 1 ||
        rows < 1) {
        return false;
    }
    std::uint64_t first = UINT64_MAX, end = 0, blocks = 0;
    // Damaged tables fail where the blocks are read, not here.
    const CPLErrorStateBackuper tables_errors;
    for (const int number : bands) {
        GDALRasterBand* band = dataset.GetRasterBand(number);
        if (band == nullptr) {
            return false;
        }
        int block_width = 0, block_height = 0;
        band->GetBlockSize(&block_width, &block_height);
        if (block_width < 1 || block_height < 1) {
            return false;
        }
        const int last_column = std::min(column + columns, band->GetXSize()) - 1;
        const int last_row = std::min(row + rows, band->GetYSize()) - 1;
        for (int y = row / block_height; y <= last_row / block_height; ++y) {
            for (int x = column / block_width; x <= last_column / block_width; ++x) {
                std::uint64_t offset = 0, size = 0;
                if (!tiff_block_extent(*band, x, y, offset, size)) {
                    return false;
                }
                first = std::min(first, offset);
                end = std::max(end, offset + size);
                blocks += size;
            }
        }
    }
    first = first >= kBlockMargin ? first - kBlockMargin : 0;
    end += kBlockMargin;
    VSIStatBufL status;
    if (VSIStatL(state_->path.c_str(), &status) == 0 && status.st_size > 0) {
        end = std::min(end, static_cast<std::uint64_t>(status.st_size));
    }
    if (first >= end || blocks * 2 < end - first ||
        end - first > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
    }
    const std::int64_t size = static_cast<std::int64_t>(end - first);
    if (!allowance_.take(size)) {
        return false;
    }
    State::Range range;
    range.offset = first;
    try {
        range.bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        allowance_.give_back(size);
        return false;
    }
    VSILFILE* file = VSIFOpenL(state_->path.c_str(), "rb");
    void* buffer = range.bytes.data();
    const vsi_l_offset offset = first;
    const std::size_t bytes = range.bytes.size();
    const bool fetched =
        file != nullptr && VSIFReadMultiRangeL(1, &buffer, &offset, &bytes, file) == 0;
    if (file != nullptr) {
        VSIFCloseL(file);
    }
    if (!fetched) {
        // Read as before; the chunk that needs the bytes says why it fails.
        CPLErrorReset();
        allowance_.give_back(size);
        return false;
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ranges.push_back(std::move(range));
    taken_ += size;
    return true;
}

}  // namespace vegidx
