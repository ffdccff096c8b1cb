// Inputs read over the network (HTTP(S), S3, Google Cloud Storage, Azure):
// the GDAL settings a call reads them under, and chunks that fit their tiles.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <cpl_string.h>
#include <gdal_priv.h>

#include "engine/request.h"

namespace vegidx {

// Whether GDAL reads `path` over the network (/vsicurl/, /vsis3/, ...).
bool is_network_path(const std::string& path);

// Whether a request reads any of its bands or its cloud mask over the network.
bool reads_network(const Request& request);

// Scenes read at once when they come over the network, so that their round
// trips overlap, whatever the cores.
constexpr int kNetworkReaders = 8;

// Threads for reading many scenes: the call's `threads`, at least
// kNetworkReaders when any `reads_network`.
inline int scene_readers(int threads, bool reads_network) {
    return reads_network && threads < kNetworkReaders ? kNetworkReaders : threads;
}

// GDAL configuration options for one call, set for the thread that creates
// it (the chunk loop's workers copy that thread's settings) and put back as
// they were when it goes: first the request's own `config`, then, when an
// input is read over the network, vegidx's defaults for every key that
// nobody set (the environment, gdal.SetConfigOption, the request):
//
// - no directory listing at open (a bucket listing per file);
// - retries on 429 and 5xx with a short back-off;
// - a connect timeout and a low-speed timeout, so that a silent server ends
//   as an error rather than a hang;
// - consecutive byte ranges merged into one request, and an opening read
//   large enough for a Landsat COG's header;
// - CPL_DEBUG for the network file systems' categories only
//   (kNetworkDebugCategories), so that curl's own words for a transfer cut
//   short (a dropped connection, a timeout) reach the GdalErrorScope, which
//   keeps them for the error message and prints nothing.
//
// For a product's inputs (RunSettings::product_inputs), GDAL's directory
// listing at open is an empty one, whoever set it otherwise: no side files.
class CallSettings {
public:
    explicit CallSettings(const Request& request);
    ~CallSettings();
    CallSettings(const CallSettings&) = delete;
    CallSettings& operator=(const CallSettings&) = delete;

private:
    CPLStringList previous_;
};

// Rows per chunk for a call asked for `chunk_rows`, when `dataset`, opened
// from `path`, is read over the network: a multiple of its block height, so
// that each chunk reads whole rows of tiles, one request per chunk (GDAL
// merges a tile row's consecutive ranges), at most `height`; `chunk_rows`
// itself otherwise, or where the multiple would pass INT_MAX pixels.
int network_chunk_rows(GDALDataset& dataset, const std::string& path, int chunk_rows,
                       int width, int height);

// A small file GDAL can open (a product's metadata document on S3, say), up
// to its first `limit` bytes (the caller tells a longer file by a result of
// `limit` bytes), read under the call settings a network input gets, the GDAL
// configuration options `config` first. Throws FileError naming the file and
// GDAL's reason when it cannot be opened or read.
std::string read_document(const std::string& path, std::size_t limit,
                          const std::vector<std::pair<std::string, std::string>>& config);

}  // namespace vegidx
