#include "engine/source/scene_source.h"

#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <cpl_conv.h>
#include <cpl_string.h>

#include "engine/output/output_file.h"
#include "engine/call/released_call.h"
#include "engine/gdal/network.h"
#include "engine/text.h"
#include "engine/gdal/gdal.h"

namespace vegidx {

namespace {

// How many valid red values the guard on suspect values looks at: the first
// ones in row order, so that its verdict does not depend on the chunk size or
// the threads.
constexpr std::int64_t kSuspectSample = std::int64_t{1} << 20;

// Refuses a chunk_size whose chunk_size x width is not a usable 32-bit pixel
// count.
void check_chunk_element_count(int chunk_size, int width) {
    const std::int64_t count = static_cast<std::int64_t>(chunk_size) * width;
    if (count < 0) {
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    if (chunk_size == 0) {
        throw std::invalid_argument("chunk_size must be at least 1 row, not 0");
    }
    if (count > INT_MAX) {
        throw std::overflow_error("chunk_size " + std::to_string(chunk_size) + " x width " +
                                  std::to_string(width) + " = " + std::to_string(count) +
                                  " pixels exceeds the limit of " + std::to_string(INT_MAX) +
                                  " pixels per chunk; use a smaller chunk_size");
    }
}

// Reads rows through `direct` while it can; on its first failure it is
// dropped, and GDAL reads those rows and the rest.
bool read_directly(std::unique_ptr<DirectBands>& direct, int row, int rows, float* const* out) {
    if (!direct) {
        return false;
    }
    if (direct->read(row, rows, out)) {
        return true;
    }
    direct.reset();
    return false;
}

// 812345 as "812,345".
std::string grouped(std::int64_t value) {
    std::string digits = std::to_string(value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return digits;
}

std::string short_number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

// One thread that runs one task at a time for the reading stage, and hands
// back its failure. It starts with the starting thread's GDAL settings (a
// call's network defaults among them) and asynchronous signals blocked, and
// is joined when the source goes.
class SideReader {
public:
    SideReader() {
        const AsynchronousSignalsBlocked signals_blocked;
        thread_ = std::thread(&SideReader::main, this);
    }

    ~SideReader() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    SideReader(const SideReader&) = delete;
    SideReader& operator=(const SideReader&) = delete;

    void start(std::function<void()> task) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            task_ = std::move(task);
            failure_ = nullptr;
            busy_ = true;
        }
        changed_.notify_all();
    }

    // Waits for the task started last; its failure, if any.
    std::exception_ptr finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !busy_; });
        return failure_;
    }

private:
    void main() {
        const WorkerContext::Scope context(context_);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return busy_ || ending_; });
            if (!busy_) {
                break;
            }
            std::function<void()> task = std::move(task_);
            lock.unlock();
            std::exception_ptr failure;
            try {
                task();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            failure_ = failure;
            busy_ = false;
            changed_.notify_all();
        }
    }

    const WorkerContext context_;  // the starting thread's
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> task_;
    std::exception_ptr failure_;
    bool busy_ = false;
    bool ending_ = false;
    std::thread thread_;
};

SceneSource::SceneSource(const Request& request, int threads)
    : request_(request),
      threads_(threads),
      one_file_(request.red().file == request.nir().file) {
    const BandInput& red_spec = request.red();
    const BandInput& nir_spec = request.nir();
    const RunSettings& settings = request.settings;
    const std::string& output_file = request.output.file;
    red_input_ = open_input(red_spec.file, decode_threads(threads), settings.product_inputs);
    if (!one_file_) {
        nir_input_ =
            open_input(nir_spec.file, decode_threads(threads), settings.product_inputs);
    }
    nir_dataset_ = one_file_ ? red_input_.get() : nir_input_.get();
    refuse_overwriting_input(output_file, red_spec.file);
    if (!one_file_) {
        refuse_overwriting_input(output_file, nir_spec.file);
    }
    GDALRasterBand* red = band_of(*red_input_, red_spec.file, "red_band_index", red_spec.band);
    GDALRasterBand* nir = band_of(*nir_dataset_, nir_spec.file, "nir_band_index", nir_spec.band);
    if (!one_file_) {
        check_same_grid(*red_input_, red_spec.file, *nir_dataset_, nir_spec.file);
    }
    width_ = red->GetXSize();
    height_ = red->GetYSize();
    if (nir->GetXSize() != width_ || nir->GetYSize() != height_) {
        throw std::invalid_argument(
            "the NIR band (band " + std::to_string(nir_spec.band) + ", " +
            std::to_string(nir->GetXSize()) + "x" + std::to_string(nir->GetYSize()) +
            ") and the red band (band " + std::to_string(red_spec.band) + ", " +
            std::to_string(width_) + "x" + std::to_string(height_) + ") of " +
            quoted(red_spec.file) + " differ in size");
    }
    check_chunk_element_count(settings.chunk_size, width_);
    grid_ = grid_of(*red_input_);
    grid_.width = width_;
    grid_.height = height_;
    red_reader_ = band_reader(red, red_spec, request);
    nir_reader_ = band_reader(nir, nir_spec, request);
    // A chunk never holds more rows than the raster has, so the buffers need
    // not either. Over the network a chunk is whole rows of tiles.
    chunk_rows_ = network_chunk_rows(
        *red_input_, red_spec.file,
        settings.chunk_size < height_ ? settings.chunk_size : (height_ > 0 ? height_ : 1), width_,
        height_);

    if (request.cloud_mask.kind != CloudMaskRule::Kind::none) {
        check_no_nul(request.cloud_mask.file, "mask_file");
        cloud_mask_ = std::make_unique<CloudMask>(request.cloud_mask, grid_, red_spec.file,
                                                  settings.product_inputs);
        refuse_overwriting_input(output_file, request.cloud_mask.file);
    }
    if (!request.suspect_red) {
        suspect_decided_ = true;
    }
}

SceneSource::~SceneSource() = default;

Grid SceneSource::grid_of(GDALDataset& dataset) {
    Grid grid;
    grid.width = dataset.GetRasterXSize();
    grid.height = dataset.GetRasterYSize();
    // Without a geotransform GDAL leaves its default (0, 1, 0, 0, 0, 1), and
    // that is what the output gets.
    dataset.GetGeoTransform(grid.geotransform);
    const char* crs = dataset.GetProjectionRef();
    grid.crs = crs != nullptr ? crs : "";
    if (const OGRSpatialReference* srs = dataset.GetSpatialRef()) {
        grid.srs.reset(srs->Clone());
    }
    return grid;
}

bool SceneSource::marks_invalid() const {
    return (request_.mask && (red_reader_.masks() || nir_reader_.masks())) ||
           static_cast<bool>(cloud_mask_);
}

void SceneSource::start() {
    consumed_.add(*red_input_);
    if (!one_file_) {
        consumed_.add(*nir_dataset_);
    }
    // Compressed GeoTIFFs that vegidx decodes itself, one per input file. A
    // band masked by a mask band reads that mask through GDAL, and a type
    // float cannot hold is not decoded here either (direct_refusal).
    if (red_reader_.validity != BandReader::Validity::mask_band &&
        nir_reader_.validity != BandReader::Validity::mask_band) {
        const int decoders = decode_threads(threads_);
        const BandInput& red = request_.red();
        const BandInput& nir = request_.nir();
        if (one_file_) {
            direct_red_ = direct_bands(*red_input_, red.file, {red.band, nir.band}, decoders,
                                       chunk_rows_);
        } else {
            direct_red_ = direct_bands(*red_input_, red.file, {red.band}, decoders, chunk_rows_);
            direct_nir_ =
                direct_bands(*nir_dataset_, nir.file, {nir.band}, decoders, chunk_rows_);
        }
    }
    if (!one_file_ && threads_ > 1 && is_network_path(request_.red().file) &&
        is_network_path(request_.nir().file)) {
        try {
            side_ = std::make_unique<SideReader>();
        } catch (const std::system_error&) {
            // No thread to be had: the files are read one after the other.
        }
    }
}

void SceneSource::read(int slot, int row, int rows, float* red, float* nir) {
    float* both[2] = {red, nir};
    if (one_file_) {
        if (!read_directly(direct_red_, row, rows, both)) {
            read_rows(red_reader_, row, width_, rows, red, scratch_[slot][0]);
            read_rows(nir_reader_, row, width_, rows, nir, scratch_[slot][1]);
        }
    } else {
        auto read_nir = [&] {
            if (!read_directly(direct_nir_, row, rows, &both[1])) {
                read_rows(nir_reader_, row, width_, rows, nir, scratch_[slot][1]);
            }
        };
        if (side_) {
            side_->start(read_nir);
        }
        std::exception_ptr red_failure;
        try {
            if (!read_directly(direct_red_, row, rows, &both[0])) {
                read_rows(red_reader_, row, width_, rows, red, scratch_[slot][0]);
            }
        } catch (...) {
            if (!side_) {
                throw;
            }
            red_failure = std::current_exception();
        }
        if (side_) {
            // Red's failure first, as reading one file after the other
            // would meet it.
            const std::exception_ptr nir_failure = side_->finish();
            if (red_failure) {
                std::rethrow_exception(red_failure);
            }
            if (nir_failure) {
                std::rethrow_exception(nir_failure);
            }
        } else {
            read_nir();
        }
    }
    consumed_.release_above(row + rows);
    if (cloud_mask_) {
        cloud_mask_->read(slot, row, rows);
    }
    if (!suspect_decided_) {
        watch_suspect(slot, row, rows, red);
    }
}

// Counts, among the first valid red values as stored, those in the suspect
// range; once the sample is complete (or the raster ends), decides.
void SceneSource::watch_suspect(int slot, int row, int rows, const float* red) {
    const SuspectValues& guard = *request_.suspect_red;
    const BandReader& reader = red_reader_;
    const ReadScratch& scratch = scratch_[slot][0];
    const std::size_t count = static_cast<std::size_t>(width_) * rows;
    const bool by_nodata = reader.validity == BandReader::Validity::nodata &&
                           !reader.nodata_matches_nothing && !std::isnan(reader.nodata);
    const bool by_mask = reader.validity == BandReader::Validity::mask_band;
    const double* wide = reader.wide ? scratch.wide.data() : nullptr;
    for (std::size_t i = 0; i < count && suspect_valid_ < kSuspectSample; ++i) {
        const double value = wide != nullptr ? wide[i] : static_cast<double>(red[i]);
        if (value != value || (by_nodata && value == reader.nodata) ||
            (by_mask && scratch.mask[i] == 0)) {
            continue;
        }
        ++suspect_valid_;
        if (value >= guard.low && value <= guard.high) {
            ++suspect_hits_;
        }
    }
    if (suspect_valid_ < kSuspectSample && row + rows < height_) {
        return;
    }
    suspect_decided_ = true;
    if (suspect_valid_ == 0) {
        return;
    }
    const double share = static_cast<double>(suspect_hits_) / static_cast<double>(suspect_valid_);
    if (!(share > guard.share)) {
        return;
    }
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.1f %%", share * 100.0);
    std::string text = std::string(percent) + " of " + grouped(suspect_valid_) +
                       " valid red values read are between " + short_number(guard.low) +
                       " and " + short_number(guard.high);
    if (reader.scaled && reader.offset < 0.0) {
        text += ": with offset " + short_number(reader.offset) +
                " they are negative reflectance; the offset was probably applied already";
    } else {
        text += ", more than the " + short_number(guard.share * 100.0) +
                " % expected of this calibration";
    }
    if (guard.strict) {
        throw std::invalid_argument(text);
    }
    suspect_warning_ = text;
}

bool SceneSource::needs_prepare() const {
    return !red_reader_.plain() || !nir_reader_.plain() || cloud_mask_;
}

void SceneSource::prepare(int slot, std::size_t start, std::size_t count, float* red,
                          float* nir) const {
    finish_rows(red_reader_, start, count, red, scratch_[slot][0]);
    finish_rows(nir_reader_, start, count, nir, scratch_[slot][1]);
    const bool counting =
        request_.settings.warn_all_nan && census_.all_nan.load(std::memory_order_relaxed);
    if (counting) {
        std::int64_t red_nan = 0, nir_nan = 0, either = 0;
        for (std::size_t i = start; i < start + count; ++i) {
            const bool red_invalid = red[i] != red[i];
            const bool nir_invalid = nir[i] != nir[i];
            red_nan += red_invalid ? 1 : 0;
            nir_nan += nir_invalid ? 1 : 0;
            either += red_invalid || nir_invalid ? 1 : 0;
        }
        census_.red.fetch_add(red_nan, std::memory_order_relaxed);
        census_.nir.fetch_add(nir_nan, std::memory_order_relaxed);
        census_.either.fetch_add(either, std::memory_order_relaxed);
    }
    // After finish_rows, which rewrites the values of wide bands from scratch.
    if (cloud_mask_) {
        cloud_mask_->apply(slot, start, count, red, nir);
    }
    if (counting) {
        std::int64_t either = 0;
        for (std::size_t i = start; i < start + count; ++i) {
            either += red[i] != red[i] || nir[i] != nir[i] ? 1 : 0;
        }
        census_.either_or_cloud.fetch_add(either, std::memory_order_relaxed);
    }
}

void SceneSource::saw_output(const float* values, std::size_t count) {
    if (!census_.all_nan.load(std::memory_order_relaxed)) {
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i] == values[i]) {
            census_.all_nan.store(false, std::memory_order_relaxed);
            return;
        }
    }
}

std::string SceneSource::all_nan_warning(std::int64_t pixels) const {
    if (!census_.all_nan.load() || pixels <= 0) {
        return "";
    }
    // Without a computing stage to count in (plain bands, no cloud mask),
    // the counts stay 0: the values themselves are NaN or infinite.
    const std::int64_t invalid = census_.either.load();
    const std::int64_t clouded = census_.either_or_cloud.load() - invalid;
    const std::int64_t rest = pixels - invalid - (cloud_mask_ ? clouded : 0);
    const std::string band_names[2] = {
        "red (band " + std::to_string(red_reader_.number) + " of " + quoted(red_reader_.path) +
            ")",
        "NIR (band " + std::to_string(nir_reader_.number) + " of " + quoted(nir_reader_.path) +
            ")"};
    std::string mask_name;
    if (cloud_mask_) {
        mask_name = "the cloud mask " + quoted(request_.cloud_mask.file);
        if (!request_.cloud_mask.description.empty()) {
            mask_name += " (" + printable(request_.cloud_mask.description) + ")";
        }
    }
    auto calibration = [](const BandReader& reader) {
        return "x * " + short_number(reader.scale) + " + " + short_number(reader.offset);
    };
    const bool red_broken = red_reader_.scaled && !(std::isfinite(red_reader_.scale) &&
                                                    std::isfinite(red_reader_.offset));
    const bool nir_broken = nir_reader_.scaled && !(std::isfinite(nir_reader_.scale) &&
                                                    std::isfinite(nir_reader_.offset));
    std::string why;
    if (red_broken || nir_broken) {
        // NaN or infinite whatever the values: no pixel can have an NDVI.
        const BandReader& broken = red_broken ? red_reader_ : nir_reader_;
        why = "the calibration of the " + band_names[red_broken ? 0 : 1] + ", " +
              calibration(broken) + ", is not finite";
    } else if (cloud_mask_ && clouded == pixels) {
        why = mask_name + " marks every pixel";
    } else if (invalid == pixels) {
        const std::int64_t red = census_.red.load();
        const std::int64_t nir = census_.nir.load();
        why = red == pixels && nir == pixels
                  ? "every pixel is nodata, masked or NaN in both bands, the " + band_names[0] +
                        " and the " + band_names[1]
              : red == pixels ? "every pixel of the " + band_names[0] + " is nodata, masked or NaN"
              : nir == pixels ? "every pixel of the " + band_names[1] + " is nodata, masked or NaN"
                              : "every pixel is nodata, masked or NaN in the " + band_names[0] +
                                    " or the " + band_names[1];
    } else {
        std::string values;
        if (rest > 0) {
            values = red_reader_.scaled || nir_reader_.scaled
                         ? "values that are infinite or NaN as calibrated (red " +
                               calibration(red_reader_) + ", NIR " + calibration(nir_reader_) +
                               ")"
                         : "values that are infinite or NaN as stored";
        }
        if (invalid == 0 && (!cloud_mask_ || clouded == 0)) {
            why = "every pixel has " + values;
        } else {
            std::vector<std::string> parts;
            if (invalid > 0) {
                parts.push_back(grouped(invalid) + " are nodata, masked or NaN in the red or the "
                                "NIR band");
            }
            if (cloud_mask_ && clouded > 0) {
                parts.push_back(mask_name + " marks " + grouped(clouded) +
                                (invalid > 0 ? " others" : ""));
            }
            if (rest > 0) {
                parts.push_back(grouped(rest) + " have " + values);
            }
            why = "of its " + grouped(pixels) + " pixels, ";
            for (std::size_t i = 0; i < parts.size(); ++i) {
                why += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
            }
        }
    }
    return "the output " + quoted(request_.output.file) + " is all NaN: " + why;
}

}  // namespace vegidx
