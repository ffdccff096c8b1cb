#include "engine/gdal/gdal.h"
#include "engine/gdal/held_bytes.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

namespace vegidx {

namespace {

// What GDAL reported on this thread besides its last error, kept by the
// scope's handler. GDAL counts a thread's errors and warnings and restarts
// the count at CPLErrorReset(): a count lower than the one recorded means
// the record belongs to an earlier operation.
struct ErrorRecord {
    int counter = 0;            // GDAL's count at the last error recorded
    bool failed = false;        // a CE_Failure was reported
    std::string first_failure;  // the text of the first one
    int http_status = 0;        // the last HTTP status of 400 or more
    bool status_told = false;   // in a warning or failure, not only in a debug message
    int retries = 0;            // requests GDAL retried
    std::string network;        // curl's words for the last failed transfer
};

thread_local ErrorRecord record;

// Curl's words for the last transfer of a URL, when it was cut short, for
// the whole process: the bytes a cut transfer left short (a header cut at
// open, on the calling thread) fail a read later on, on another thread, or
// in a later call, as GDAL keeps what it fetched. GDAL announces every
// transfer ("Downloading 0-16383 (URL)...") and a failed one's outcome
// ("DownloadRegion(URL): response_code=206, msg=transfer closed with ...")
// in debug messages.
struct CutTransfers {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> list;  // oldest first
};

// Never freed: an engine thread left running at exit (see released_call.h)
// may still note a transfer while the process's destructors run.
CutTransfers& cut_transfers() {
    static CutTransfers* const all = new CutTransfers;
    return *all;
}

// The URL between the first "(" and the next ")" of `message`.
std::string url_in(const char* message) {
    const char* open = std::strchr(message, '(');
    const char* close = open != nullptr ? std::strchr(open, ')') : nullptr;
    return close != nullptr ? std::string(open + 1, close) : std::string();
}

void note_transfer(const char* message) {
    const bool started = std::strstr(message, ": Downloading ") != nullptr;
    const char* words = std::strstr(message, "msg=");
    const bool cut = std::strstr(message, "DownloadRegion(") != nullptr && words != nullptr &&
                     words[4] != '\0';
    if (!started && !cut) {
        return;
    }
    const std::string url = url_in(message);
    if (url.find("://") == std::string::npos) {
        return;
    }
    CutTransfers& transfers = cut_transfers();
    const std::lock_guard<std::mutex> lock(transfers.mutex);
    for (auto entry = transfers.list.begin(); entry != transfers.list.end(); ++entry) {
        if (entry->first == url) {
            transfers.list.erase(entry);
            break;
        }
    }
    if (cut) {
        if (transfers.list.size() == 64) {
            transfers.list.erase(transfers.list.begin());
        }
        transfers.list.emplace_back(url, words + 4);
    }
}

bool record_is_current() { return CPLGetErrorCounter() >= record.counter; }

// The number after `label` in `message`, or 0.
int number_after(const char* message, const char* label) {
    const char* found = std::strstr(message, label);
    return found != nullptr ? std::atoi(found + std::strlen(label)) : 0;
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

void CPL_STDCALL collect(CPLErr type, CPLErrorNum number, const char* message) {
    if (message == nullptr) {
        return;
    }
    const int counter = CPLGetErrorCounter();
    // Debug messages are not counted; errors and warnings are, before the
    // handler sees them.
    if (counter < record.counter || (type != CE_Debug && counter == record.counter)) {
        record = ErrorRecord{};
    }
    record.counter = counter;
    // GDAL's network file systems name the status and curl's error in
    // warnings ("HTTP error code: 503 - URL. Retrying again in 0.5 secs",
    // "HTTP response code on URL: 403"), failures ("HTTP response code: 404")
    // and, for a transfer cut short, only in debug messages ("...:
    // response_code=206, msg=transfer closed with 1000 bytes remaining to
    // read"); those reach the handler while CPL_DEBUG is on (see remote.h).
    int status = number_after(message, "response_code=");
    if (status == 0) {
        status = number_after(message, "HTTP error code: ");
    }
    if (status == 0) {
        status = number_after(message, "HTTP response code: ");
    }
    if (status == 0 && std::strstr(message, "HTTP response code on ") != nullptr) {
        const char* colon = std::strrchr(message, ':');
        status = colon != nullptr ? std::atoi(colon + 1) : 0;
    }
    if (status == 0 && (number == CPLE_AWSObjectNotFound || number == CPLE_AWSBucketNotFound)) {
        status = 404;
    }
    if (status == 0 && (number == CPLE_AWSAccessDenied || number == CPLE_AWSInvalidCredentials ||
                        number == CPLE_AWSSignatureDoesNotMatch)) {
        status = 403;
    }
    if (status >= 400) {
        // A debug message's status may be expected (a 404 when GDAL looks
        // for an output that does not exist yet): the text names it only
        // when GDAL warned or failed with it.
        record.status_told =
            type != CE_Debug || (record.status_told && status == record.http_status);
        record.http_status = status;
    }
    if (type == CE_Warning && std::strstr(message, "Retrying") != nullptr) {
        ++record.retries;
    }
    if (type == CE_Debug) {
        const char* asked = CPLGetConfigOption("CPL_DEBUG", nullptr);
        if (asked != nullptr && std::strcmp(asked, kNetworkDebugCategories) != 0) {
            CPLDefaultErrorHandler(type, number, message);
        }
        const char* words = std::strstr(message, "msg=");
        if (words != nullptr && words[4] != '\0' && std::strstr(message, "response_code=")) {
            record.network = words + 4;
        }
        note_transfer(message);
        return;
    }
    if (type == CE_Failure || type == CE_Fatal) {
        if (!record.failed) {
            record.first_failure = message;
        }
        record.failed = true;
    }
}

// Curl's words for a transfer, with what they mean in plain terms.
std::string network_text(const std::string& words) {
    if (contains(words, "timed out") || contains(words, "too slow")) {
        return "the server did not answer in time (" + words + ")";
    }
    if (contains(words, "transfer closed") || contains(words, "reset by peer") ||
        contains(words, "Recv failure") || contains(words, "Empty reply") ||
        contains(words, "partial file")) {
        return "the connection was dropped (" + words + ")";
    }
    return words;
}

// The retries GDAL made before a failure, counted as its setting
// GDAL_HTTP_MAX_RETRY counts them: per request. One failed read may be
// several requests, each retried that many times: GDAL's merged request for
// a row of tiles, then, when that failed, libtiff's own request for the tile.
std::string retries_text(int retries) {
    auto count = [](int n) {
        return n == 1 ? std::string("1 retry") : std::to_string(n) + " retries";
    };
    const char* setting = CPLGetConfigOption("GDAL_HTTP_MAX_RETRY", nullptr);
    const int per_request = setting != nullptr ? std::atoi(setting) : 0;
    if (per_request <= 0 || retries <= per_request) {
        return " (after " + count(retries) + ")";
    }
    if (retries % per_request == 0) {
        return " (after " + count(per_request) + ", for each of " +
               std::to_string(retries / per_request) + " requests)";
    }
    return " (after " + count(retries) + " in all, at most " + std::to_string(per_request) +
           " per request)";
}

}  // namespace

std::string gdal_reason() {
    const char* message = CPLGetLastErrorMsg();
    std::string reason = message != nullptr ? message : "";
    if (record_is_current()) {
        const std::string& first = record.first_failure;
        if (!first.empty() && !contains(reason, first.c_str())) {
            reason = reason.empty() ? first : reason + " (" + first + ")";
        }
        if (!record.network.empty() && !contains(reason, record.network.c_str())) {
            const std::string network = network_text(record.network);
            reason = reason.empty() ? network : reason + "; " + network;
        }
        if (record.http_status != 0 && record.status_told &&
            !contains(reason, std::to_string(record.http_status).c_str())) {
            const std::string status = "HTTP status " + std::to_string(record.http_status);
            reason = reason.empty() ? status : reason + "; " + status;
        }
        if (record.retries > 0 && !reason.empty()) {
            reason += retries_text(record.retries);
        }
    }
    if (reason.empty()) {
        return "GDAL gave no reason";
    }
    return printable(without_held_names(reason));
}

void reset_gdal_errors() {
    CPLErrorReset();
    record = ErrorRecord{};
}

std::string gdal_reason(const std::string& path) {
    std::string reason = gdal_reason();
    CutTransfers& transfers = cut_transfers();
    const std::lock_guard<std::mutex> lock(transfers.mutex);
    for (const auto& [url, words] : transfers.list) {
        // /vsicurl/ names hold the URL; /vsis3/bucket/key is fetched from
        // https://endpoint/bucket/key.
        const std::size_t scheme = url.find("://");
        const std::size_t slash =
            scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
        const std::string tail = slash == std::string::npos ? std::string() : url.substr(slash);
        const bool same = path.find(url) != std::string::npos ||
                          (tail.size() > 1 && path.size() >= tail.size() &&
                           path.compare(path.size() - tail.size(), tail.size(), tail) == 0);
        if (same && !contains(reason, words.c_str())) {
            const std::string network = printable(network_text(words));
            reason = reason == "GDAL gave no reason" ? network : reason + "; " + network;
        }
    }
    return reason;
}

int gdal_http_status() {
    return record_is_current() && record.status_told ? record.http_status : 0;
}

bool gdal_failed() {
    return (record_is_current() && record.failed) || CPLGetLastErrorType() == CE_Failure ||
           CPLGetLastErrorType() == CE_Fatal;
}

GdalErrorScope::GdalErrorScope() {
    CPLPushErrorHandler(collect);
    CPLErrorReset();
    record = ErrorRecord{};
}

GdalErrorScope::~GdalErrorScope() { CPLPopErrorHandler(); }

void register_drivers() {
    // Calls may start on several threads at once: one registers.
    static std::mutex registering;
    const std::lock_guard<std::mutex> lock(registering);
    if (GetGDALDriverManager()->GetDriverCount() == 0) {
        GDALAllRegister();
    }
}

ThreadConfig::ThreadConfig(const char* name, const char* value) : key(name) {
    const char* old = CPLGetThreadLocalConfigOption(name, nullptr);
    had_value = old != nullptr;
    previous = old ? old : "";
    CPLSetThreadLocalConfigOption(name, value);
}

ThreadConfig::~ThreadConfig() {
    CPLSetThreadLocalConfigOption(key.c_str(), had_value ? previous.c_str() : nullptr);
}

namespace {

// A whole decimal number, all of `text`.
bool parse_count(const char* text, std::uint64_t& value) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

bool tiff_block_extent(GDALRasterBand& band, int x, int y, std::uint64_t& offset,
                       std::uint64_t& size) {
    const std::string block = std::to_string(x) + "_" + std::to_string(y);
    return parse_count(band.GetMetadataItem(("BLOCK_OFFSET_" + block).c_str(), "TIFF"), offset) &&
           parse_count(band.GetMetadataItem(("BLOCK_SIZE_" + block).c_str(), "TIFF"), size) &&
           offset > 0 && size > 0;
}

std::string wkt_of(const OGRSpatialReference& srs) {
    char* wkt = nullptr;
    srs.exportToWkt(&wkt);
    std::string text = wkt != nullptr ? wkt : "";
    CPLFree(wkt);
    return text;
}

std::string srs_label(const OGRSpatialReference* srs) {
    if (srs == nullptr || srs->IsEmpty()) {
        return "none";
    }
    const char* authority = srs->GetAuthorityName(nullptr);
    const char* code = srs->GetAuthorityCode(nullptr);
    if (authority != nullptr && code != nullptr) {
        return std::string(authority) + ":" + code;
    }
    const char* name = srs->GetName();
    return name != nullptr ? name : "unnamed";
}

}  // namespace vegidx
