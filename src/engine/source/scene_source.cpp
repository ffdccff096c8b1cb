/*
 * Turns a request's band files into row chunks of float planes on one output grid, for a reading
 * stage and a computing stage. The constructor opens each distinct file once, picks the finest
 * band's grid (or warps every file onto a grid the request asks for), applies a window, area or
 * aoi, and sets up a cloud mask and an area mask. start() then chooses, per file, vegidx's own
 * decoder, a warped VRT, coarse-band repetition or plain GDAL reads, and may add a side thread
 * that reads the other files while the first is read. For each chunk, read() fills a slot in row
 * order, prepare() finishes and masks pieces of it while counting NaNs, and trim() between chunks
 * returns the memory a chunk used; saw_output() and all_nan_warning() explain an output that came
 * out all NaN.
 */
#include "engine/source/scene_source.h"

#include <climits>
#include <algorithm>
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
    // The product is taken in 64 bits so that it cannot overflow: a chunk_size of 100000 rows and
    // a width of 30000 give 3000000000, which is above INT_MAX (2147483647) and is refused further
    // down.
    const std::int64_t count = static_cast<std::int64_t>(chunk_size) * width;
    // A negative product can only come from a negative factor; it gets the same length_error that
    // a std::vector of that size would throw.
    if (count < 0) {
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    // Zero is checked after the sign because a zero chunk_size gives a product of 0 and would pass
    // both other tests.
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
    // A null decoder means the file never had one or lost it on an earlier failure; the caller
    // then reads through GDAL.
    if (!direct) {
        return false;
    }
    if (direct->read(row, rows, out)) {
        return true;
    }
    // `direct` is the file's own pointer, passed by reference, so after one failure every later
    // chunk of that file goes straight to GDAL.
    direct.reset();
    return false;
}

// 812345 as "812,345".
std::string grouped(std::int64_t value) {
    std::string digits = std::to_string(value);
    // A comma goes in every three digits, counting from the right: "812345" has 6 characters, so
    // one comma is inserted at 3, and the next position, 0, ends the loop.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return digits;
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
            // ending_ is set under the lock so that the worker cannot test it between its wait's
            // check and its sleep and so miss the wake-up.
            const std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        // When a task is still pending, main runs it first (busy_ wins over ending_) and only then
        // leaves, so the join also waits for that task.
        thread_.join();
    }

    SideReader(const SideReader&) = delete;
    SideReader& operator=(const SideReader&) = delete;

    // One task at a time: each start() is paired with finish() before the next start(), as read()
    // does, because task_ and failure_ are simply overwritten.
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
        // The predicate also covers a task that finished before finish() was called, and any
        // spurious wake-up.
        changed_.wait(lock, [&] { return !busy_; });
        return failure_;
    }

private:
    void main() {
        // context_ is built before the constructor's body starts the thread, so the worker always
        // sees the starting thread's settings and not a half-built member.
        const WorkerContext::Scope context(context_);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return busy_ || ending_; });
            if (!busy_) {
                break;
            }
            // The task is moved out so that the lock can be released while it runs; finish() can
            // then take the lock and wait.
            std::function<void()> task = std::move(task_);
            lock.unlock();
            std::exception_ptr failure;
            // An exception leaving a thread's function would end the process, so each one is
            // caught and handed to finish() instead.
            try {
                task();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            // failure_ and busy_ are published together under the lock, so finish() never sees
            // busy_ cleared with a stale failure.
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

namespace {

// A band's name as messages write it: "red", "NIR", "swir16".
std::string shown_name(const std::string& name) { return name == "nir" ? "NIR" : name; }

}  // namespace

SceneSource::SceneSource(const Request& request, int threads, HoldAllowance* hold,
                         SharedDecoding* shared)
    : request_(request),
      threads_(threads),
      checked_(shared != nullptr ? &shared->checked : &own_checked_),
      spares_(shared != nullptr ? &shared->spares : nullptr) {
    const RunSettings& settings = request.settings;
    const std::string& output_file = request.output.file;
    if (request.bands.empty()) {
        throw std::invalid_argument("the request names no band");
    }
    if (static_cast<int>(request.bands.size()) > kMaxPlanes) {
        throw std::invalid_argument("the request names " + std::to_string(request.bands.size()) +
                                    " bands; a call reads at most " +
                                    std::to_string(kMaxPlanes));
    }
    // The files, opened in the order the bands first name them.
    for (const BandInput& input : request.bands) {
        Plane plane;
        plane.input = &input;
        plane.file = -1;
        // The same file named by several bands gets one File and one dataset; its planes are
        // listed in the order the bands name them.
        for (std::size_t f = 0; f < files_.size(); ++f) {
            if (files_[f].name == input.file) {
                plane.file = static_cast<int>(f);
            }
        }
        if (plane.file < 0) {
            File file;
            file.name = input.file;
            // Warped reads reach beyond the window's blocks: nothing held.
            file.held = held_if_remote(input.file, request.target ? nullptr : hold);
            file.dataset = open_input(input.file, decode_threads(threads), settings.product_inputs,
                                      file.held.get());
            plane.file = static_cast<int>(files_.size());
            files_.push_back(std::move(file));
        }
        files_[static_cast<std::size_t>(plane.file)].planes.push_back(
            static_cast<int>(planes_.size()));
        // Only the first band named "red" or "nir" is taken; later bands with the same name are
        // read but ignore the suspect-value guard and the NaN census.
        if (input.name == "red" && red_ < 0) {
            red_ = static_cast<int>(planes_.size());
        } else if (input.name == "nir" && nir_ < 0) {
            nir_ = static_cast<int>(planes_.size());
        }
        planes_.push_back(std::move(plane));
    }
    for (const File& file : files_) {
        refuse_overwriting_input(output_file, file.name);
    }
    std::vector<GDALRasterBand*> bands;
    for (const Plane& plane : planes_) {
        const File& file = files_[static_cast<std::size_t>(plane.file)];
        // The argument's name, such as "red_band_index", is the one band_of reports when the band
        // number is out of range.
        const std::string argument = plane.input->name + "_band_index";
        bands.push_back(
            band_of(*file.dataset, file.name, argument.c_str(), plane.input->band));
    }
    // The grid is that of the finest band (the first of them): bands on grids
    // a whole number of times coarser are repeated onto it.
    std::size_t reference = 0;
    double finest = 0.0;
    // The finest band is the one with the smallest absolute pixel width; the comparison is strict,
    // so on a tie the earlier band wins: red at 10 m and swir16 at 20 m give red as the reference.
    for (std::size_t p = 0; p < planes_.size(); ++p) {
        double g[6] = {0, 1, 0, 0, 0, 1};
        files_[static_cast<std::size_t>(planes_[p].file)].dataset->GetGeoTransform(g);
        const double size = std::fabs(g[1]);
        if (p == 0 || size < finest) {
            reference = p;
            finest = size;
        }
    }
    reference_ = static_cast<int>(reference);
    const Plane& first = planes_[reference];
    const File& first_file = files_[static_cast<std::size_t>(first.file)];
    if (request.target) {
        take_target_grid(bands);
    } else {
        for (Plane& plane : planes_) {
            if (plane.file != first.file) {
                const File& file = files_[static_cast<std::size_t>(plane.file)];
                // A factor under 2 means that the file is not a whole number of times coarser, so
                // it must then be on exactly the reference grid.
                plane.factor = coarser_factor(*first_file.dataset, *file.dataset);
                if (plane.factor < 2) {
                    plane.factor = 1;
                    check_same_grid(*first_file.dataset, first_file.name,
                                    shown_name(first.input->name), *file.dataset, file.name,
                                    shown_name(plane.input->name));
                }
            }
        }
        // The geotransform and CRS come from the reference dataset, but the size comes from the
        // reference band, which is what the chunks read.
        grid_ = grid_of(*first_file.dataset);
        grid_.width = bands[reference]->GetXSize();
        grid_.height = bands[reference]->GetYSize();
        for (std::size_t p = 0; p < planes_.size(); ++p) {
            // The reference band sets the size, and coarse bands are repeated onto it, so only
            // bands on the same grid are compared.
            if (p == reference || planes_[p].factor > 1) {
                continue;
            }
            if (bands[p]->GetXSize() != grid_.width || bands[p]->GetYSize() != grid_.height) {
                throw std::invalid_argument(
                    "the " + shown_name(planes_[p].input->name) + " band (band " +
                    std::to_string(planes_[p].input->band) + ", " +
                    std::to_string(bands[p]->GetXSize()) + "x" +
                    std::to_string(bands[p]->GetYSize()) + ") and the " +
                    shown_name(first.input->name) + " band (band " +
                    std::to_string(first.input->band) + ", " + std::to_string(grid_.width) + "x" +
                    std::to_string(grid_.height) + ") of " + quoted(first.input->file) +
                    " differ in size");
            }
        }
    }
    // With a target grid the aoi is handled by take_target_grid, in the source file's CRS, so it
    // is not opened twice.
    if (request.aoi && !request.target) {
        check_no_nul(*request.aoi, "aoi");
        if (!grid_.srs || grid_.srs->IsEmpty()) {
            throw std::invalid_argument(quoted(first_file.name) + " has no coordinate reference "
                                        "system, which an area needs");
        }
        area_mask_ = std::make_unique<AreaMask>(*request.aoi);
    }
    if (!request.target && (request.area || area_mask_)) {
        // An area, or the aoi drawn in the grid's CRS, becomes a pixel window, and grid_ shrinks
        // to that window's grid.
        window_ = window_of(area_mask_ ? area_mask_->draw_in(*grid_.srs) : *request.area, grid_,
                            first_file.name);
        grid_ = window_grid(grid_, window_);
    } else if (!request.target && request.window) {
        const Window& w = *request.window;
        // The comparisons are written as width > total - column rather than column + width >
        // total, so that large values cannot overflow int: column 10, width 5, total 14 gives 5 >
        // 4 and is refused.
        if (w.column < 0 || w.row < 0 || w.width < 1 || w.height < 1 ||
            w.width > grid_.width - w.column || w.height > grid_.height - w.row) {
            throw std::logic_error("a window beyond " + quoted(first_file.name));
        }
        window_ = w;
        grid_ = window_grid(grid_, window_);
    }
    // The check uses the final width, after the window has narrowed the grid.
    check_chunk_element_count(settings.chunk_size, grid_.width);
    for (std::size_t p = 0; p < planes_.size(); ++p) {
        Plane& plane = planes_[p];
        // The warped band's nodata is NaN, so the input's nodata no longer describes the values
        // that are read.
        if (request.target) {
            // The warper marked no data as NaN, the warped band's nodata.
            BandInput warped = *plane.input;
            warped.nodata.reset();
            plane.reader = band_reader(bands[p], warped, request);
        } else {
            plane.reader = band_reader(bands[p], *plane.input, request);
        }
        // Readers take rows relative to the output grid; these offsets move them to the window's
        // place in the file.
        plane.reader.column = window_.column;
        plane.reader.first_row = window_.row;
        // Repetition copies floats straight out of a coarse buffer, so a band that needs wide
        // (double) values or a mask band is refused.
        if (plane.factor > 1 &&
            (plane.reader.wide || plane.reader.validity == BandReader::Validity::mask_band)) {
            throw std::invalid_argument(
                "the " + shown_name(plane.input->name) + " band (band " +
                std::to_string(plane.input->band) + " of " + quoted(plane.input->file) +
                ") is on a grid " + std::to_string(plane.factor) +
                " times coarser, and vegidx repeats only bands read as float32 without a mask "
                "band");
        }
    }
    // A chunk never holds more rows than the raster has, so the buffers need
    // not either. Over the network a chunk is whole rows of tiles.
    chunk_rows_ = network_chunk_rows(
        *first_file.dataset, first_file.name,
        settings.chunk_size < grid_.height ? settings.chunk_size : (grid_.height > 0 ? grid_.height : 1), grid_.width,
        grid_.height);

    // The mask is checked against the reference file's native grid as well as grid_, so that with
    // a target grid it must cover only where the bands have values.
    if (request.cloud_mask.kind != CloudMaskRule::Kind::none) {
        check_no_nul(request.cloud_mask.file, "mask_file");
        const Grid bands_grid = grid_of(*first_file.dataset);
        cloud_mask_ = std::make_unique<CloudMask>(request.cloud_mask, grid_, first_file.name,
                                                  settings.product_inputs,
                                                  static_cast<bool>(request.target), &bands_grid,
                                                  hold);
        refuse_overwriting_input(output_file, request.cloud_mask.file);
    }
    // Without a guard or a red band there is nothing to watch, and read() then never calls
    // watch_suspect.
    if (!request.suspect_red || red_ < 0) {
        suspect_decided_ = true;
    }
}

// The grid the request asks for, and each file's bands warped onto it.
void SceneSource::take_target_grid(std::vector<GDALRasterBand*>& bands) {
    const Request& request = request_;
    File& first_file = files_[static_cast<std::size_t>(planes_[reference_].file)];
    AreaBounds bounds;
    // The bounds to build the grid from: an explicit area first, then the aoi's bounds in the
    // reference file's CRS, else the whole scene.
    if (request.area) {
        bounds = *request.area;
    } else if (request.aoi) {
        const OGRSpatialReference* srs = first_file.dataset->GetSpatialRef();
        if (srs == nullptr || srs->IsEmpty()) {
            throw std::invalid_argument(quoted(first_file.name) + " has no coordinate "
                                        "reference system, which an area needs");
        }
        check_no_nul(*request.aoi, "aoi");
        area_mask_ = std::make_unique<AreaMask>(*request.aoi);
        bounds = area_mask_->bounds_in(*srs);
    } else {
        bounds = scene_bounds(*first_file.dataset);
    }
    // An exact grid is taken as it stands; otherwise target_grid derives it from the target rule,
    // the bounds and the reference dataset.
    grid_ = request.target->exact ? *request.target->exact
                                  : target_grid(*request.target, bounds, *first_file.dataset);
    if (area_mask_) {
        // The area mask is drawn in the target grid's CRS, which may differ from the files'.
        area_mask_->draw_in(*grid_.srs);
    }
    for (File& file : files_) {
        // Without masking, "None" is passed; with masking, the nodata of the first of the file's
        // bands that has one, or an empty string when none has.
        std::string nodata = request.mask ? "" : "None";
        for (const int p : file.planes) {
            const BandInput& input = *planes_[static_cast<std::size_t>(p)].input;
            if (request.mask && input.nodata && nodata.empty()) {
                nodata = number_text(*input.nodata);
            }
        }
        const std::string resampling = request.target->resampling.empty()
                                           ? default_resampling(grid_, *file.dataset)
                                           : request.target->resampling;
        file.warped = warped_onto(*file.dataset, file.name, grid_, resampling, nodata, threads_);
        file.source_blocks =
            std::make_unique<WarpedSourceBlocks>(*file.dataset, *file.warped, grid_);
        file.warp_jobs = warp_job_pixels(*file.warped, threads_);
        // The warped VRT's bands replace the caller's band pointers, so the readers the
        // constructor builds next read warped rows.
        for (const int p : file.planes) {
            const BandInput& input = *planes_[static_cast<std::size_t>(p)].input;
            const std::string argument = input.name + "_band_index";
            bands[static_cast<std::size_t>(p)] =
                band_of(*file.warped, file.name, argument.c_str(), input.band);
        }
    }
}

SceneSource::~SceneSource() = default;

void SceneSource::trim() {
    // Nothing here closes a file or changes a window position; only buffers that the next chunk
    // refills are released.
    if (cloud_mask_) {
        cloud_mask_->trim();
    }
    for (File& file : files_) {
        if (file.direct) {
            file.direct->release_space();
        }
    }
    for (Plane& plane : planes_) {
        for (ReadScratch& scratch : plane.scratch) {
            std::vector<double>().swap(scratch.wide);
            std::vector<unsigned char>().swap(scratch.mask);
        }
        for (std::vector<float>& coarse : plane.coarse) {
            std::vector<float>().swap(coarse);
        }
    }
}

FinestBand open_finest_band(const std::vector<BandInput>& bands, bool product_inputs) {
    // Each distinct file is opened once, so bands sharing a file compare geotransforms of a single
    // dataset.
    std::vector<std::pair<std::string, GDALDatasetUniquePtr>> files;
    FinestBand finest;
    double finest_size = 0.0;
    for (const BandInput& input : bands) {
        auto known = std::find_if(files.begin(), files.end(),
                                  [&](const auto& file) { return file.first == input.file; });
        if (known == files.end()) {
            files.emplace_back(input.file, open_input(input.file, 1, product_inputs));
            known = files.end() - 1;
        }
        GDALRasterBand* band = band_of(*known->second, input.file,
                                       (input.name + "_band_index").c_str(), input.band);
        double g[6] = {0, 1, 0, 0, 0, 1};
        known->second->GetGeoTransform(g);
        // Strict comparison, as in the constructor: the first band with the smallest pixel width
        // wins on a tie.
        if (finest.band == nullptr || std::fabs(g[1]) < finest_size) {
            finest.band = band;
            finest_size = std::fabs(g[1]);
        }
    }
    if (finest.band == nullptr) {
        throw std::invalid_argument("the request names no band");
    }
    // Only the dataset holding the finest band is kept; the others close when `files` goes out of
    // scope, and the band pointer stays valid because its dataset moved into the result.
    for (auto& [name, file] : files) {
        if (file.get() == finest.band->GetDataset()) {
            finest.file = std::move(file);
        }
    }
    return finest;
}

Grid SceneSource::grid_of(GDALDataset& dataset) {
    Grid grid;
    grid.width = dataset.GetRasterXSize();
    grid.height = dataset.GetRasterYSize();
    // Without a geotransform GDAL leaves its default (0, 1, 0, 0, 0, 1), and
    // that is what the output gets.
    dataset.GetGeoTransform(grid.geotransform);
    // Its WKT is left to crs_text.
    if (const OGRSpatialReference* srs = dataset.GetSpatialRef()) {
        grid.srs.reset(srs->Clone());
    }
    return grid;
}

int SceneSource::plane_of(const std::string& name) const {
    // The first plane with that name, or -1 when no band has it.
    for (std::size_t p = 0; p < planes_.size(); ++p) {
        if (planes_[p].input->name == name) {
            return static_cast<int>(p);
        }
    }
    return -1;
}

bool SceneSource::marks_invalid() const {
    bool masks = false;
    for (const Plane& plane : planes_) {
        // The readers' masks count only when the request asks for masking; the cloud and area
        // masks always mark pixels.
        masks = masks || plane.reader.masks();
    }
    return (request_.mask && masks) || static_cast<bool>(cloud_mask_) ||
           static_cast<bool>(area_mask_);
}

void SceneSource::start() {
    // The blocks of files on coarser grids stay: their rows run behind.
    for (File& file : files_) {
        // A file's factor is the largest factor among its planes.
        const bool coarse = factor_of(file) > 1;
        if (file.warped) {
            // The warped rows are the grid's: those passed are dropped as
            // soon as the file's bands are read.
            file.warped_blocks.add(*file.warped);
        } else if (!coarse) {
            consumed_.add(*file.dataset);
        }
    }
    // Compressed GeoTIFFs that vegidx decodes itself, one decoder per file
    // for all its bands. A band masked by a mask band reads that mask through
    // GDAL, and a type float cannot hold is not decoded here either
    // (direct_refusal).
    bool mask_bands = false;
    for (const Plane& plane : planes_) {
        mask_bands = mask_bands || plane.reader.validity == BandReader::Validity::mask_band;
    }
    // vegidx decodes whole rows of blocks: a whole scene, or a window as
    // wide as the file; other windows' rows are GDAL's to read.
    if (!mask_bands && !area_mask_ && !request_.target) {
        const int decoders = decode_threads(threads_);
        for (File& file : files_) {
            const Plane& first = planes_[static_cast<std::size_t>(file.planes.front())];
            // The decoder needs whole rows: the first plane must be on the reference grid, start
            // at column 0, and the window must be as wide as the file.
            if (first.factor > 1 || first.reader.column != 0 ||
                grid_.width != file.dataset->GetRasterXSize()) {
                continue;
            }
            file.direct =
                direct_bands(*file.dataset, file.name, band_numbers(file), decoders, chunk_rows_,
                             *checked_, spares_);
            // The decoder reads the file's own rows, so the window's first row is added to each
            // chunk's row.
            file.direct_row = first.reader.first_row;
        }
    }
    // The side thread helps only when there are at least two files and all of them are read over
    // the network.
    bool all_remote = files_.size() > 1;
    for (const File& file : files_) {
        all_remote = all_remote && is_network_path(file.name);
    }
    if (all_remote && threads_ > 1) {
        try {
            // Thread creation can fail with std::system_error; the source then reads each file in
            // turn, with the same results.
            side_ = std::make_unique<SideReader>();
        } catch (const std::system_error&) {
            // No thread to be had: the files are read one after the other.
        }
    }
}

std::vector<int> SceneSource::band_numbers(const File& file) const {
    std::vector<int> numbers;
    for (const int p : file.planes) {
        numbers.push_back(planes_[static_cast<std::size_t>(p)].input->band);
    }
    return numbers;
}

int SceneSource::factor_of(const File& file) const {
    int factor = 1;
    for (const int p : file.planes) {
        factor = std::max(factor, planes_[static_cast<std::size_t>(p)].factor);
    }
    return factor;
}

void SceneSource::hold(int first, int rows) {
    // The end is clamped to the grid and taken in 64 bits, so that first + rows cannot overflow; a
    // negative first is moved to 0.
    const int end = static_cast<int>(
        std::min<std::int64_t>(std::int64_t{first} + rows, std::int64_t{grid_.height}));
    first = std::max(0, first);
    rows = end - first;
    if (rows < 1) {
        return;
    }
    for (File& file : files_) {
        // Warped files and files read without holding keep nothing here.
        if (!file.held || file.warped) {
            continue;
        }
        const int factor = factor_of(file);
        // The file's pixels under the rows' part of the window.
        const int top = window_.row + first;
        // Columns are counted in the file's own pixels: with factor 2, window column 5 and width
        // 10, coarse columns start at 2 and (1 + 10 + 1) / 2 = 6 of them, 2 to 7, cover fine
        // columns 4 to 15, which include 5 to 14.
        file.held->hold_blocks(*file.dataset, band_numbers(file), window_.column / factor,
                               top / factor,
                               (window_.column % factor + grid_.width + factor - 1) / factor,
                               (top % factor + rows + factor - 1) / factor);
    }
    if (cloud_mask_) {
        cloud_mask_->hold(first, rows);
    }
}

// One file's bands of rows [row, row + rows): decoded by vegidx while it
// can, else read through GDAL band by band.
void SceneSource::read_file(File& file, int slot, int row, int rows, float* const* planes) {
    float* own[kMaxPlanes];
    // The file's planes are gathered in order into a short array, as the decoder writes its bands
    // one after another.
    for (std::size_t k = 0; k < file.planes.size(); ++k) {
        own[k] = planes[file.planes[k]];
    }
    // Once decoding has failed, GDAL reads the same rows again into the same planes.
    if (read_directly(file.direct, file.direct_row + row, rows, own)) {
        return;
    }
    if (file.warped) {
        read_warped(file, slot, row, rows, planes);
        return;
    }
    for (const int p : file.planes) {
        Plane& plane = planes_[static_cast<std::size_t>(p)];
        if (plane.factor > 1) {
            read_coarse(plane, slot, row, rows, planes[p]);
        } else {
            read_rows(plane.reader, row, grid_.width, rows, planes[p], plane.scratch[slot]);
        }
    }
}

// A warped file's rows [row, row + rows), one band of the warped VRT's blocks
// at a time where its planes are read straight into the chunk's buffers (no
// scratch to fill): before each, the source's blocks it cannot need are
// dropped, and after it the warped blocks it has passed. The warper shares
// each block among the call's threads.
void SceneSource::read_warped(File& file, int slot, int row, int rows, float* const* planes) {
    // The setting lasts only as long as this object, that is, for this file's reads.
    const ThreadConfig warp_jobs("WARP_THREAD_CHUNK_SIZE", file.warp_jobs.c_str());
    bool in_place = true;
    for (const int p : file.planes) {
        const BandReader& reader = planes_[static_cast<std::size_t>(p)].reader;
        // Rows can be read in pieces straight into the chunk only when no plane needs wide values
        // or a mask band, whose scratch covers the whole chunk.
        in_place = in_place && !reader.wide && reader.validity != BandReader::Validity::mask_band;
    }
    const int step = file.source_blocks->region_rows();
    for (int at = row; at < row + rows;) {
        // Pieces end at multiples of the source block region: with row 100, 300 rows and a step of
        // 128, the pieces are 100 to 128, 128 to 256, 256 to 384 and 384 to 400.
        const int end = in_place ? std::min(row + rows, (at / step + 1) * step) : row + rows;
        file.source_blocks->keep_only(at, end - at);
        // Each piece is written at its own offset into the chunk's planes.
        const std::size_t offset = static_cast<std::size_t>(at - row) * grid_.width;
        for (const int p : file.planes) {
            Plane& plane = planes_[static_cast<std::size_t>(p)];
            read_rows(plane.reader, at, grid_.width, end - at, planes[p] + offset,
                      plane.scratch[slot]);
        }
        // Warped blocks are released above the piece's end in the warped file's own rows, hence
        // the window's row is added.
        file.warped_blocks.release_above(window_.row + end);
        at = end;
    }
}

// Rows [row, row + rows) of the grid from a band `plane.factor` times
// coarser: the coarse pixels under them read once, each repeated.
void SceneSource::read_coarse(Plane& plane, int slot, int row, int rows, float* out) {
    const int factor = plane.factor;
    const int fine_row = window_.row + row;
    const int fine_column = window_.column;
    // The coarse rows cover every fine row: with factor 2, fine row 5 and 4 rows, coarse rows 2 to
    // 4 cover fine rows 4 to 9, which include 5 to 8.
    const int first_row = fine_row / factor;
    const int end_row = (fine_row + rows - 1) / factor + 1;
    const int first_column = fine_column / factor;
    const int end_column = (fine_column + grid_.width - 1) / factor + 1;
    const int coarse_width = end_column - first_column;
    BandReader reader = plane.reader;
    // The copy reads in coarse pixels from absolute coarse row first_row, so the window offsets
    // the plane's reader carries are replaced.
    reader.column = first_column;
    reader.first_row = 0;
    std::vector<float>& coarse = plane.coarse[slot];
    coarse.resize(static_cast<std::size_t>(coarse_width) * (end_row - first_row));
    read_rows(reader, first_row, coarse_width, end_row - first_row, coarse.data(),
              plane.scratch[slot]);
    for (int r = 0; r < rows; ++r) {
        const float* from = coarse.data() +
                            static_cast<std::size_t>((fine_row + r) / factor - first_row) *
                                coarse_width;
        float* to = out + static_cast<std::size_t>(r) * grid_.width;
        for (int c = 0; c < grid_.width; ++c) {
            // Each fine column takes the coarse column holding it, counted from the first coarse
            // column read.
            to[c] = from[(fine_column + c) / factor - first_column];
        }
    }
}

void SceneSource::read(int slot, int row, int rows, float* const* planes) {
    // Files after the first write only to their own planes and scratch, so they can run beside the
    // first file's read without sharing buffers.
    auto read_others = [&] {
        for (std::size_t f = 1; f < files_.size(); ++f) {
            read_file(files_[f], slot, row, rows, planes);
        }
    };
    if (side_) {
        side_->start(read_others);
    }
    std::exception_ptr first_failure;
    try {
        read_file(files_.front(), slot, row, rows, planes);
    } catch (...) {
        // Without a side thread nothing else is running and the failure can leave at once.
        if (!side_) {
            throw;
        }
        first_failure = std::current_exception();
    }
    if (side_) {
        // The first file's failure first, as reading one file after the
        // other would meet it.
        const std::exception_ptr other_failure = side_->finish();
        if (first_failure) {
            std::rethrow_exception(first_failure);
        }
        if (other_failure) {
            std::rethrow_exception(other_failure);
        }
    } else {
        read_others();
    }
    // Blocks above the chunk's last row, in the files' own rows, are released once every file has
    // been read.
    consumed_.release_above(window_.row + row + rows);
    if (cloud_mask_) {
        // The masks are read after the bands so that a band failure ends the chunk before any mask
        // row is read.
        cloud_mask_->read(slot, row, rows);
    }
    if (area_mask_) {
        area_mask_->read(slot, row, rows, grid_);
    }
    if (!suspect_decided_) {
        watch_suspect(slot, row, rows, planes[red_]);
    }
}

// Counts, among the first valid red values as stored, those in the suspect
// range; once the sample is complete (or the raster ends), decides.
void SceneSource::watch_suspect(int slot, int row, int rows, const float* red) {
    const SuspectValues& guard = *request_.suspect_red;
    const Plane& plane = planes_[static_cast<std::size_t>(red_)];
    const BandReader& reader = plane.reader;
    const ReadScratch& scratch = plane.scratch[slot];
    const std::size_t count = static_cast<std::size_t>(grid_.width) * rows;
    const bool by_nodata = reader.validity == BandReader::Validity::nodata &&
                           !reader.nodata_matches_nothing && !std::isnan(reader.nodata);
    const bool by_mask = reader.validity == BandReader::Validity::mask_band;
    const double* wide = reader.wide ? scratch.wide.data() : nullptr;
    // Counting stops at 1048576 valid values, taken in row order across chunks, so the verdict
    // does not depend on how the rows are split.
    for (std::size_t i = 0; i < count && suspect_valid_ < kSuspectSample; ++i) {
        const double value = wide != nullptr ? wide[i] : static_cast<double>(red[i]);
        // NaN, a matching nodata and a zero in the mask band all make a value invalid; they are
        // skipped and not counted.
        if (value != value || (by_nodata && value == reader.nodata) ||
            (by_mask && scratch.mask[i] == 0)) {
            continue;
        }
        ++suspect_valid_;
        if (value >= guard.low && value <= guard.high) {
            ++suspect_hits_;
        }
    }
    // Rows arrive in order, so the last chunk has been read when row + rows reaches the height,
    // and the guard then decides on a shorter sample.
    if (suspect_valid_ < kSuspectSample && row + rows < grid_.height) {
        return;
    }
    suspect_decided_ = true;
    // With no valid value there is no share to judge, and the guard stays silent.
    if (suspect_valid_ == 0) {
        return;
    }
    const double share = static_cast<double>(suspect_hits_) / static_cast<double>(suspect_valid_);
    // Only a share above the threshold is reported: 300000 hits out of 1048576 give 28.6 %, which
    // a share of 0.2 reports.
    if (!(share > guard.share)) {
        return;
    }
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.1f %%", share * 100.0);
    std::string text = std::string(percent) + " of " + grouped(suspect_valid_) +
                       " valid red values read are between " + number_text(guard.low, 6) +
                       " and " + number_text(guard.high, 6);
    // A negative offset on a scaled band suggests the offset has already been applied, so the
    // message says so instead of comparing the share.
    if (reader.scaled && reader.offset < 0.0) {
        text += ": with offset " + number_text(reader.offset, 6) +
                " they are negative reflectance; the offset was probably applied already";
    } else {
        text += ", more than the " + number_text(guard.share * 100.0, 6) +
                " % expected of this calibration";
    }
    // In strict mode the error is thrown from the reading stage; otherwise the text is kept as a
    // warning.
    if (guard.strict) {
        throw std::invalid_argument(text);
    }
    suspect_warning_ = text;
}

bool SceneSource::needs_prepare() const {
    bool plain = true;
    for (const Plane& plane : planes_) {
        plain = plain && plane.reader.plain();
    }
    // A piece needs the computing stage when any reader needs more than a plain copy, or when a
    // mask will blank pixels.
    return !plain || cloud_mask_ || area_mask_;
}

void SceneSource::prepare(int slot, std::size_t start, std::size_t count,
                          float* const* planes) const {
    const int count_planes = static_cast<int>(planes_.size());
    for (int p = 0; p < count_planes; ++p) {
        const Plane& plane = planes_[static_cast<std::size_t>(p)];
        finish_rows(plane.reader, start, count, planes[p], plane.scratch[slot]);
    }
    // Counting is done only while no output value has been non-NaN, since the counts matter only
    // to all_nan_warning.
    const bool counting =
        request_.settings.warn_all_nan && census_.all_nan.load(std::memory_order_relaxed);
    auto any_nan = [&](std::size_t i) {
        bool nan = false;
        for (int p = 0; p < count_planes; ++p) {
            nan = nan || planes[p][i] != planes[p][i];
        }
        return nan;
    };
    if (counting) {
        std::int64_t red_nan = 0, nir_nan = 0, either = 0;
        for (std::size_t i = start; i < start + count; ++i) {
            // red_nan, nir_nan and either are taken before the masks, so they count what the bands
            // themselves mark invalid.
            red_nan += red_ >= 0 && planes[red_][i] != planes[red_][i] ? 1 : 0;
            nir_nan += nir_ >= 0 && planes[nir_][i] != planes[nir_][i] ? 1 : 0;
            either += any_nan(i) ? 1 : 0;
        }
        census_.red.fetch_add(red_nan, std::memory_order_relaxed);
        census_.nir.fetch_add(nir_nan, std::memory_order_relaxed);
        census_.either.fetch_add(either, std::memory_order_relaxed);
    }
    // After finish_rows, which rewrites the values of wide bands from scratch.
    if (cloud_mask_) {
        cloud_mask_->apply(slot, start, count, planes, count_planes);
    }
    if (area_mask_) {
        area_mask_->apply(slot, start, count, planes, count_planes);
    }
    // Counted again after the masks, the difference from `either` is the number of pixels that
    // only the cloud and area masks blanked.
    if (counting) {
        std::int64_t either = 0;
        for (std::size_t i = start; i < start + count; ++i) {
            either += any_nan(i) ? 1 : 0;
        }
        census_.either_or_cloud.fetch_add(either, std::memory_order_relaxed);
    }
}

void SceneSource::saw_output(const float* values, std::size_t count) {
    // The flag only ever goes from true to false, so a relaxed load that sees false can skip the
    // scan.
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
    // An empty string means there is nothing to warn about: some output value was valid, or there
    // were no pixels.
    if (!census_.all_nan.load() || pixels <= 0) {
        return "";
    }
    if (red_ < 0 || nir_ < 0) {
        return "the output " + quoted(request_.output.file) + " is all NaN";
    }
    const BandReader& red_reader = planes_[static_cast<std::size_t>(red_)].reader;
    const BandReader& nir_reader = planes_[static_cast<std::size_t>(nir_)].reader;
    // Without a computing stage to count in (plain bands, no cloud mask),
    // the counts stay 0: the values themselves are NaN or infinite.
    const std::int64_t invalid = census_.either.load();
    // Pixels NaN only once the masks had run: with 1000 pixels, 200 invalid in the bands and 700
    // NaN after the masks, 500 are counted as clouded and 300 as the rest.
    const std::int64_t clouded = census_.either_or_cloud.load() - invalid;
    const std::int64_t rest = pixels - invalid - (cloud_mask_ ? clouded : 0);
    const std::string band_names[2] = {
        "red (band " + std::to_string(red_reader.number) + " of " + quoted(red_reader.path) +
            ")",
        "NIR (band " + std::to_string(nir_reader.number) + " of " + quoted(nir_reader.path) +
            ")"};
    std::string mask_name;
    if (cloud_mask_) {
        mask_name = "the cloud mask " + quoted(request_.cloud_mask.file);
        if (!request_.cloud_mask.description.empty()) {
            mask_name += " (" + printable(request_.cloud_mask.description) + ")";
        }
    }
    auto calibration = [](const BandReader& reader) {
        return "x * " + number_text(reader.scale, 6) + " + " + number_text(reader.offset, 6);
    };
    // A scale or offset that is not finite makes every pixel NaN or infinite, so it is reported
    // ahead of any count.
    const bool red_broken = red_reader.scaled && !(std::isfinite(red_reader.scale) &&
                                                    std::isfinite(red_reader.offset));
    const bool nir_broken = nir_reader.scaled && !(std::isfinite(nir_reader.scale) &&
                                                    std::isfinite(nir_reader.offset));
    std::string why;
    if (red_broken || nir_broken) {
        // NaN or infinite whatever the values: no pixel can have an NDVI.
        const BandReader& broken = red_broken ? red_reader : nir_reader;
        why = "the calibration of the " + band_names[red_broken ? 0 : 1] + ", " +
              calibration(broken) + ", is not finite";
    } else if (cloud_mask_ && clouded == pixels) {
        why = mask_name + " marks every pixel";
    } else if (invalid == pixels) {
        const std::int64_t red = census_.red.load();
        const std::int64_t nir = census_.nir.load();
        // The message names both bands, one band or neither, according to which band's count
        // reaches every pixel.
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
            values = red_reader.scaled || nir_reader.scaled
                         ? "values that are infinite or NaN as calibrated (red " +
                               calibration(red_reader) + ", NIR " + calibration(nir_reader) +
                               ")"
                         : "values that are infinite or NaN as stored";
        }
        // Nothing was invalid or masked, so every pixel was NaN for its values alone.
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
                // The parts are joined as "A", "A and B" or "A, B and C": the first part has no
                // separator and the last is preceded by " and ".
                why += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
            }
        }
    }
    return "the output " + quoted(request_.output.file) + " is all NaN: " + why;
}

}  // namespace vegidx
