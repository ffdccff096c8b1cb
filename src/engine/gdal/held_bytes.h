// Byte ranges of network files fetched ahead, one request a range, and held
// for a call: GDAL reads them from memory thereafter, and the rest of the
// file over the network as before.
//
// A scene read over the network in chunks costs a request per file and
// chunk (its tiles merged into one range); one whose tiles are held costs
// one request per file for the whole call. A call that reads many scenes at
// once (a composite) holds what an allowance lets it, and reads the rest in
// chunks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gdal_priv.h>

namespace vegidx {

// The file system GDAL opens held files by: the prefix, a number, then the
// file's own path.
constexpr char kHeldPrefix[] = "/vsivegidx_held/";

// `text` (GDAL's words about a held file) with the file's own path for its
// GDAL name.
inline std::string without_held_names(std::string text) {
    const std::size_t prefix = sizeof(kHeldPrefix) - 1;
    for (std::size_t at = text.find(kHeldPrefix); at != std::string::npos;
         at = text.find(kHeldPrefix, at)) {
        std::size_t end = at + prefix;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            ++end;
        }
        text.erase(at, end - at);
    }
    return text;
}

// The bytes a call's files may hold at once, shared by its scenes.
class HoldAllowance {
public:
    explicit HoldAllowance(std::int64_t bytes) : left_(bytes) {}
    // Takes `bytes` of the allowance when it has them.
    bool take(std::int64_t bytes);
    void give_back(std::int64_t bytes) { left_ += bytes; }

private:
    std::atomic<std::int64_t> left_;
};

// One network file as GDAL opens it through the holder (gdal_name()): until
// ranges are held, every read goes to the file itself. Must outlive the
// datasets opened on gdal_name(); they read held bytes through a reference
// of their own, so closing them later is safe too.
class HeldFile {
public:
    HeldFile(const std::string& path, HoldAllowance& allowance);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // The name GDAL opens the file by.
    const std::string& gdal_name() const { return name_; }

    // Fetches the bytes of the blocks of bands `bands` (numbered from 1) of
    // `dataset`, a GeoTIFF opened on gdal_name(), that cover `columns` x
    // `rows` pixels from (`column`, `row`) in one request, and holds them,
    // when the allowance has room and the blocks lie together (they take
    // at least half of the range that spans them). Whether it holds them; a
    // file it cannot fetch is read as before, and fails there if it fails.
    bool hold_blocks(GDALDataset& dataset, const std::vector<int>& bands, int column, int row,
                     int columns, int rows);

    struct State;

private:
    std::shared_ptr<State> state_;
    std::string name_;
    HoldAllowance& allowance_;
    std::int64_t taken_ = 0;
};

// A holder for `path` when there is an allowance and GDAL reads the file
// over the network; null otherwise.
std::unique_ptr<HeldFile> held_if_remote(const std::string& path, HoldAllowance* allowance);

}  // namespace vegidx
