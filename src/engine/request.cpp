/*
 * Checks a Request before any file is opened. check_request runs the run settings, the area box,
 * the target grid, the choice between box and polygons, the bands with their indices and
 * calibration, the cloud mask rule and then any temporary token, in that order. Each check throws
 * std::invalid_argument at the first rule broken, so a request wrong in several ways reports only
 * its first fault. The helpers share no state, and band_named is the lookup that red() and nir()
 * go through.
 */
#include "engine/request.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "engine/compute/indices.h"
#include "engine/output/output_file.h"
#include "engine/text.h"

namespace vegidx {

namespace {

// Either value off the identity counts; scale 1 with offset 0 is the same as no calibration and
// passes under every radiometry.
bool calibrated(const BandInput& band) { return band.scale != 1.0 || band.offset != 0.0; }

// Each band is compared with every earlier one, so the first repeat throws: bands red, nir, red
// fail at i = 2, j = 0.
void check_bands(const Request& request) {
    for (std::size_t i = 0; i < request.bands.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (request.bands[i].name == request.bands[j].name) {
                throw std::invalid_argument("the request names the band " +
                                            quoted(request.bands[i].name) + " twice");
            }
        }
    }
    // Every band each index reads.
    const std::vector<std::string> indices = request.output.index_names();
    // Duplicate indices are found the same way, and the names come from index_names(), so an empty
    // index list is checked as NDVI alone.
    for (std::size_t i = 0; i < indices.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (indices[i] == indices[j]) {
                throw std::invalid_argument("the request names the index " + quoted(indices[i]) +
                                            " twice");
            }
        }
        const IndexFormula& formula = index_named(indices[i]);
        // Each band the formula reads must be named among the request's bands: an index reading
        // "nir" when only "red" is given throws, naming both the band and the formula.
        for (const char* band : formula.bands) {
            bool named = false;
            for (const BandInput& input : request.bands) {
                named = named || input.name == band;
            }
            if (!named) {
                throw std::invalid_argument("the request has no band named " + quoted(band) +
                                            " (" + formula.name + " reads it)");
            }
        }
    }
    // A calibration is meaningful only with explicit radiometry: with band_scale_offset it would
    // be given twice, and with as_stored it would never apply.
    for (const BandInput& band : request.bands) {
        if (!calibrated(band)) {
            continue;
        }
        if (request.radiometry == Radiometry::band_metadata) {
            throw std::invalid_argument(
                "band_scale_offset takes scale and offset from each band's metadata; "
                "it cannot be combined with an explicit " +
                std::string(band.name == "nir" ? "nir_scale or nir_offset" : "scale or offset"));
        }
        if (request.radiometry == Radiometry::as_stored) {
            throw std::invalid_argument("the " + printable(band.name) +
                                        " band's scale and offset apply only with explicit "
                                        "radiometry, not to the values as stored");
        }
    }
}

// Kind none forbids a file; any other kind needs a file, a dilation from 0 to 100 and non-negative
// values.
void check_cloud_mask(const CloudMaskRule& rule) {
    if (rule.kind == CloudMaskRule::Kind::none) {
        if (!rule.file.empty()) {
            throw std::invalid_argument("mask_file needs mask_classes or mask_bits");
        }
        return;
    }
    const bool bits = rule.kind == CloudMaskRule::Kind::bits;
    if (rule.file.empty()) {
        throw std::invalid_argument("mask_classes and mask_bits need a mask_file");
    }
    // Each pixel looks at (2 x dilate + 1) rows of the mask: beyond a
    // kilometre or so of 10 m pixels a call would crawl.
    if (rule.dilate < 0 || rule.dilate > 100) {
        throw std::invalid_argument("mask_dilate must be from 0 to 100 pixels, not " +
                                    std::to_string(rule.dilate));
    }
    // Only bit numbers have an upper limit: a bits rule with 64 throws "mask bit 64 is out of
    // range", while a classes rule accepts 64.
    for (const int value : rule.values) {
        if (value < 0 || (bits && value > 63)) {
            throw std::invalid_argument(std::string(bits ? "mask bit " : "mask class ") +
                                        std::to_string(value) + " is out of range");
        }
    }
}

// An unset device or thread count passes and leaves the choice to the defaults; a thread count of
// 0 or below throws.
void check_settings(const RunSettings& settings) {
    const std::optional<std::string>& device = settings.device;
    if (device && *device != "auto" && *device != "cpu" && *device != "cuda") {
        throw std::invalid_argument("device must be 'auto', 'cpu' or 'cuda', not '" + *device +
                                    "'");
    }
    if (settings.threads && *settings.threads < 1) {
        throw std::invalid_argument("threads must be at least 1, not " +
                                    std::to_string(*settings.threads));
    }
}

}  // namespace

// Returns the first band of that name; after check_request the names are unique, so it is the only
// one.
const BandInput& Request::band_named(const std::string& name) const {
    for (const BandInput& band : bands) {
        if (band.name == name) {
            return band;
        }
    }
    throw std::invalid_argument("the request has no band named " + quoted(name));
}

namespace {

// Only reversed bounds throw, so west equal to east (a zero-width box) passes; the bounds are
// compared in the box's own CRS.
void check_area(const AreaBounds& area) {
    for (const double value : {area.west, area.south, area.east, area.north}) {
        if (!std::isfinite(value)) {
            throw std::invalid_argument("the area's bounds must be finite numbers");
        }
    }
    if (area.west > area.east) {
        throw std::invalid_argument("the area's west bound " + number_text(area.west, 10) +
                                    " lies east of its east bound " + number_text(area.east, 10));
    }
    if (area.south > area.north) {
        throw std::invalid_argument("the area's south bound " + number_text(area.south, 10) +
                                    " lies north of its north bound " +
                                    number_text(area.north, 10));
    }
}

}  // namespace

void check_request(const Request& request) {
    check_settings(request.settings);
    if (request.area) {
        check_area(*request.area);
    }
    if (request.target) {
        const TargetGrid& target = *request.target;
        const double x = target.resolution_x, y = target.resolution_y;
        // Both resolutions 0 mean unset. A single zero, e.g. (10, 0), is not unset and fails the
        // test of both being above 0.
        const bool unset = x == 0.0 && y == 0.0;
        if (!unset && !(std::isfinite(x) && std::isfinite(y) && x > 0.0 && y > 0.0)) {
            // The value reported is x when x is 0, negative or NaN, otherwise y: (10, -5) reports
            // -5, and (0, 10) reports 0.
            throw std::invalid_argument("a resolution must be a number above 0, not " +
                                        number_text(x == 0.0 || !(x > 0.0) ? x : y, 10));
        }
        static const char* const kResamplings[] = {"near", "bilinear", "cubic", "cubicspline",
                                                   "lanczos", "average", "rms", "mode", "min",
                                                   "max", "med", "q1", "q3", "sum"};
        // An empty resampling passes as the default; the loop also builds the list of known names
        // for the message.
        bool known = target.resampling.empty();
        std::string names;
        for (const char* name : kResamplings) {
            known = known || target.resampling == name;
            names += (names.empty() ? "" : ", ") + std::string(name);
        }
        if (!known) {
            throw std::invalid_argument("unknown resampling " + quoted(target.resampling) +
                                        " (known: " + names + ")");
        }
    }
    // A box and a polygon file exclude each other; the window is not checked against either here.
    if (request.area && request.aoi) {
        throw std::invalid_argument(
            "give an area as a box or as a file of polygons, not both");
    }
    check_bands(request);
    check_cloud_mask(request.cloud_mask);
    if (request.settings.temporary_token) {
        check_temporary_token(*request.settings.temporary_token);
    }
}

}  // namespace vegidx
