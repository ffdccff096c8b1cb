#include "engine/gdal/network.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>

#include "engine/errors.h"
#include "engine/text.h"
#include "engine/gdal/gdal.h"

namespace vegidx {

namespace {

// vegidx's settings for network inputs; see CallSettings.
const std::pair<const char*, const char*> kNetworkDefaults[] = {
    {"GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR"},
    {"GDAL_HTTP_MAX_RETRY", "3"},
    {"GDAL_HTTP_RETRY_DELAY", "0.5"},
    {"GDAL_HTTP_CONNECTTIMEOUT", "10"},
    {"GDAL_HTTP_LOW_SPEED_TIME", "15"},
    {"GDAL_HTTP_LOW_SPEED_LIMIT", "1"},
    {"GDAL_HTTP_MERGE_CONSECUTIVE_RANGES", "YES"},
    // Landsat Collection 2 COGs keep their tile tables and metadata within
    // the first 64 KiB.
    {"GDAL_INGESTED_BYTES_AT_OPEN", "65536"},
    {"CPL_DEBUG", kNetworkDebugCategories},
};

}  // namespace

bool reads_network(const Request& request) {
    for (const BandInput& band : request.bands) {
        if (is_network_path(band.file)) {
            return true;
        }
    }
    return is_network_path(request.cloud_mask.file);
}

bool is_network_path(const std::string& path) {
    for (const char* prefix : {"/vsicurl", "/vsis3", "/vsigs", "/vsiaz", "/vsiadls", "/vsioss",
                               "/vsiswift", "/vsiwebhdfs", "/vsihdfs"}) {
        if (starts_with(path, prefix)) {
            return true;
        }
    }
    // Archives and other chained file systems over a network one.
    return starts_with(path, "/vsi") && path.find("/vsicurl") != std::string::npos;
}

CallSettings::CallSettings(const Request& request)
    : previous_(CPLGetThreadLocalConfigOptions(), TRUE) {
    for (const auto& [key, value] : request.settings.config) {
        CPLSetThreadLocalConfigOption(key.c_str(), value.c_str());
    }
    if (reads_network(request)) {
        for (const auto& [key, value] : kNetworkDefaults) {
            if (CPLGetConfigOption(key, nullptr) == nullptr) {
                CPLSetThreadLocalConfigOption(key, value);
            }
        }
    }
    if (request.settings.product_inputs) {
        // Whatever anyone set: a product's files come without side files,
        // which GDAL would open with any driver.
        CPLSetThreadLocalConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR");
    }
}

CallSettings::~CallSettings() { CPLSetThreadLocalConfigOptions(previous_.List()); }

int network_chunk_rows(GDALDataset& dataset, const std::string& path, int chunk_rows, int width,
                       int height) {
    if (!is_network_path(path) || dataset.GetRasterCount() < 1 || chunk_rows < 1) {
        return chunk_rows;
    }
    int block_width = 0;
    int block_height = 0;
    dataset.GetRasterBand(1)->GetBlockSize(&block_width, &block_height);
    if (block_height <= 1 || chunk_rows % block_height == 0) {
        return chunk_rows;
    }
    std::int64_t rows =
        (static_cast<std::int64_t>(chunk_rows) + block_height - 1) / block_height * block_height;
    if (rows > height) {
        rows = height;
    }
    if (rows < chunk_rows || rows * width > INT_MAX) {
        return chunk_rows;
    }
    return static_cast<int>(rows);
}

std::string read_document(const std::string& path, std::size_t limit,
                          const std::vector<std::pair<std::string, std::string>>& config) {
    Request request;
    request.bands.push_back(BandInput{"document", path});
    request.settings.config = config;
    const CallSettings settings(request);
    const GdalErrorScope gdal_errors;
    CPLErrorReset();
    VSILFILE* file = VSIFOpenExL(path.c_str(), "rb", TRUE);
    if (file == nullptr) {
        throw FileError("cannot read " + quoted(path) + ": " + gdal_reason(), 0);
    }
    std::string data;
    char buffer[1 << 16];
    while (data.size() < limit) {
        // No more than asked for: a caller that wants a few KiB of a large
        // remote file gets (and GDAL fetches) about that much.
        const std::size_t wanted = std::min(sizeof buffer, limit - data.size());
        const std::size_t got = VSIFReadL(buffer, 1, wanted, file);
        data.append(buffer, got);
        if (got < wanted) {
            break;
        }
    }
    const bool failed = CPLGetLastErrorType() == CE_Failure;
    VSIFCloseL(file);
    if (failed) {
        throw FileError("cannot read " + quoted(path) + ": " + gdal_reason(), 0);
    }
    // A transfer cut short leaves fewer bytes than the file has, without an
    // error: short of `limit`, the size the server gave must have arrived
    // whole.
    VSIStatBufL status;
    if (data.size() < limit && VSIStatExL(path.c_str(), &status, VSI_STAT_SIZE_FLAG) == 0 &&
        static_cast<std::uint64_t>(status.st_size) != data.size()) {
        throw FileError("cannot read " + quoted(path) + ": " + std::to_string(data.size()) +
                            " of its " + std::to_string(status.st_size) + " bytes arrived",
                        0);
    }
    return data;
}

}  // namespace vegidx
