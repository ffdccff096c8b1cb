// GDAL as the engine uses it: its errors collected per thread (not printed)
// and turned into reasons for messages, its drivers registered, settings for
// one thread.
#pragma once

#include <cstdint>
#include <string>

#include "engine/text.h"

class GDALRasterBand;
class OGRSpatialReference;

namespace vegidx {

// GDAL's own text for the last failure on this thread. Within a
// GdalErrorScope it also names what GDAL reported first, when that differs
// (a short read under "IReadBlock failed"), and what the network said (an
// HTTP status, curl's words for a timeout or a dropped connection), which
// GDAL otherwise reports only as a warning or a debug message.
std::string gdal_reason();

// The same for a failure with the file `path`, adding curl's words when the
// last transfer of that file was cut short, on any thread, earlier (at open,
// say): GDAL keeps the short bytes, and the failure may have met them.
std::string gdal_reason(const std::string& path);

// CPLErrorReset(), and forgets what the GdalErrorScope collected: before an
// operation whose failure is then judged by gdal_failed().
void reset_gdal_errors();

// Whether GDAL reported a failure on this thread since the last
// reset_gdal_errors(), within a GdalErrorScope. Some of GDAL's reads report
// a failure and still return CE_None (GDAL 3.6's threaded GeoTIFF decoding
// then fills the blocks it could not locate with nodata).
bool gdal_failed();

// The last HTTP status of 400 or more that GDAL's network file systems
// reported on this thread since the last CPLErrorReset() (404 also for S3's
// "no such key", 403 for its "access denied"); 0 when none.
int gdal_http_status();

// The debug categories of GDAL's network file systems: the CPL_DEBUG value
// a call over the network sets when the user set none, so that curl's words
// for a transfer cut short reach the error scope. Debug messages the user
// asked for (any other CPL_DEBUG) are printed as GDAL prints them.
constexpr const char* kNetworkDebugCategories = "VSICURL,S3,GS,AZURE,ADLS,OSS,SWIFT,WEBHDFS";

// While one exists on a thread, GDAL's errors on that thread are collected for
// our exceptions instead of being printed to stderr. GDAL's handler stack and
// last-error state are per thread: every thread that calls GDAL needs its own.
// What the scope collects besides GDAL's last error (see gdal_reason) is
// forgotten at the next CPLErrorReset() on the thread.
struct GdalErrorScope {
    GdalErrorScope();
    ~GdalErrorScope();
    GdalErrorScope(const GdalErrorScope&) = delete;
    GdalErrorScope& operator=(const GdalErrorScope&) = delete;
};

// Registers GDAL's drivers only when none is registered: a host that
// deregistered some, to narrow what it will parse, keeps them deregistered.
void register_drivers();

// Sets a GDAL configuration option for this thread only, until destroyed.
struct ThreadConfig {
    ThreadConfig(const char* key, const char* value);
    ~ThreadConfig();
    ThreadConfig(const ThreadConfig&) = delete;
    ThreadConfig& operator=(const ThreadConfig&) = delete;

    std::string key;
    std::string previous;
    bool had_value;
};

// A coordinate reference system for messages: "AUTHORITY:CODE" when it has
// one, else its name; "none" for none.
std::string srs_label(const OGRSpatialReference* srs);

// `srs` as WKT, as GDAL writes it (GDALDataset::GetProjectionRef writes a
// raster's so); empty when it cannot be written.
std::string wkt_of(const OGRSpatialReference& srs);

// Where a GeoTIFF band's block (x, y) lies in its file, as GDAL's "TIFF"
// metadata tells (reading the file's tables of block offsets and sizes as
// far as that block); false for a block without bytes (sparse) or a band
// whose driver does not tell. An error GDAL meets reading damaged tables is
// left for the caller.
bool tiff_block_extent(GDALRasterBand& band, int x, int y, std::uint64_t& offset,
                       std::uint64_t& size);

}  // namespace vegidx
