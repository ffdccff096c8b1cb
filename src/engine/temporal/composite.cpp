#include "engine/temporal/composite.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include "engine/call/pool.h"
#include "engine/call/progress.h"
#include "engine/call/released_call.h"
#include "engine/call/threads.h"
#include "engine/compute/clones.h"
#include "engine/compute/indices.h"
#include "engine/errors.h"
#include "engine/gdal/gdal.h"
#include "engine/gdal/held_bytes.h"
#include "engine/gdal/network.h"
#include "engine/loop/chunk_loop.h"
#include "engine/output/output.h"
#include "engine/output/output_file.h"
#include "engine/source/area_mask.h"
#include "engine/source/band_reader.h"
#include "engine/source/scene_source.h"
#include "engine/source/target_grid.h"
#include "engine/source/window.h"
#include "engine/temporal/reducers.h"
#include "engine/text.h"

namespace vegidx {

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr std::int64_t kDefaultMemory = std::int64_t{256} << 20;
// Rows per chunk when the call names none and the scenes' blocks do not
// suggest a height.
constexpr std::int64_t kDefaultChunkRows = 512;
// Pixels the reducers take at a time, on any thread.
constexpr std::size_t kPiece = 4096;

bool reads_network(const CompositeRequest& request) {
    return std::any_of(request.observations.begin(), request.observations.end(),
                       [](const Observation& observation) {
                           return reads_network(observation.scene);
                       });
}

Grid grid_of(const CompositeRequest& request) {
    if (request.width < 1 || request.height < 1) {
        throw std::invalid_argument("a composite's grid needs at least one pixel");
    }
    const double* g = request.geotransform;
    if (g[2] != 0.0 || g[4] != 0.0 || !(g[1] > 0.0) || !(g[5] < 0.0)) {
        throw std::invalid_argument("a composite's grid must be north up");
    }
    Grid grid;
    grid.width = request.width;
    grid.height = request.height;
    std::copy(g, g + 6, grid.geotransform);
    auto srs = std::make_shared<OGRSpatialReference>();
    if (srs->SetFromUserInput(request.crs.c_str()) != OGRERR_NONE) {
        throw std::invalid_argument("the coordinate reference system " + quoted(request.crs) +
                                    " is not one GDAL reads");
    }
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    grid.crs = wkt_of(*srs);
    grid.srs = srs;
    return grid;
}

// How `file` lies on `grid`: `window` (in the grid's pixels) is the part of
// the grid it covers. True when its pixels are the grid's own (the same CRS
// and pixel size, edges on the grid's edges): then it is read as it is, and
// `own` is that window in the file's pixels.
bool placed_on(GDALDataset& file, const Grid& grid, Window& window, Window& own) {
    double g[6] = {0, 1, 0, 0, 0, 1};
    const bool georeferenced = file.GetGeoTransform(g) == CE_None;
    const OGRSpatialReference* srs = file.GetSpatialRef();
    const double* t = grid.geotransform;
    const auto whole = [](double value, int& out) {
        const double nearest = std::round(value);
        out = static_cast<int>(nearest);
        return std::fabs(value - nearest) <= kEdgeTolerance &&
               std::fabs(nearest) < std::numeric_limits<int>::max();
    };
    int column = 0, row = 0;
    const bool on = georeferenced && srs != nullptr && grid.srs && srs->IsSame(grid.srs.get()) &&
                    g[2] == 0.0 && g[4] == 0.0 &&
                    std::fabs(g[1] - t[1]) <= 1e-9 * t[1] &&
                    std::fabs(g[5] - t[5]) <= 1e-9 * -t[5] && whole((g[0] - t[0]) / t[1], column) &&
                    whole((g[3] - t[3]) / t[5], row);
    if (on) {
        const int x0 = std::max(0, column);
        const int y0 = std::max(0, row);
        const int x1 = static_cast<int>(std::min<std::int64_t>(
            grid.width, std::int64_t{column} + file.GetRasterXSize()));
        const int y1 = static_cast<int>(std::min<std::int64_t>(
            grid.height, std::int64_t{row} + file.GetRasterYSize()));
        window = Window{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
        own = Window{x0 - column, y0 - row, window.width, window.height};
        return true;
    }
    // Elsewhere the footprint's box on the grid, or the whole grid when it
    // cannot be told.
    window = Window{0, 0, grid.width, grid.height};
    if (!georeferenced || srs == nullptr || srs->IsEmpty() || !grid.srs) {
        return false;
    }
    double box[4];
    try {
        bounds_in(scene_bounds(file), *grid.srs, "the composite's grid", box);
    } catch (const std::invalid_argument&) {
        return false;
    }
    const double x0 = std::floor((box[0] - t[0]) / t[1]) - 1.0;
    const double x1 = std::ceil((box[2] - t[0]) / t[1]) + 1.0;
    const double y0 = std::floor((box[3] - t[3]) / t[5]) - 1.0;
    const double y1 = std::ceil((box[1] - t[3]) / t[5]) + 1.0;
    const double left = std::max(0.0, x0), right = std::min<double>(grid.width, x1);
    const double top = std::max(0.0, y0), bottom = std::min<double>(grid.height, y1);
    window = Window{static_cast<int>(left), static_cast<int>(top),
                    static_cast<int>(std::max(0.0, right - left)),
                    static_cast<int>(std::max(0.0, bottom - top))};
    return false;
}

std::string failed_item(const std::string& label, const std::exception& failure) {
    return "failed to read the item " + quoted(label) + ": " + failure.what();
}

// The exception `failure` with its text prefixed by the item's name, of the
// same kind where the kind tells the caller something (a bad argument, a
// file that will not open).
[[noreturn]] void rethrow_for(const std::string& label) {
    try {
        throw;
    } catch (const std::invalid_argument& failure) {
        throw std::invalid_argument(failed_item(label, failure));
    } catch (const PythonErrorSet&) {
        throw;
    } catch (const CallStopped&) {
        throw;
    } catch (const std::exception& failure) {
        throw std::runtime_error(failed_item(label, failure));
    }
}

// The heap's free pages back to the system. Each scene read frees its
// chunk's space between what the open scenes keep (their files' state,
// made as they are first read), and the heap keeps those pages resident:
// without this the resident set grows with the number of scenes, not with
// a chunk's.
void return_free_pages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// `clear` kept 1 only where `band` is finite (v - v is 0 exactly then).
VEGIDX_X86_CLONES void keep_finite(const float* __restrict band, std::size_t count,
                                   unsigned char* __restrict clear) {
    for (std::size_t x = 0; x < count; ++x) {
        clear[x] = static_cast<unsigned char>(clear[x] & (band[x] - band[x] == 0.0f));
    }
}

// One scene of the composite, opened once, read chunk by chunk.
struct Member {
    const Observation* observation = nullptr;
    int group = 0;
    Request request;
    std::unique_ptr<SceneSource> source;
    Window window;  // the part of the grid it covers
    Window own;     // on the grid: that part in its finest file's pixels
    bool on_grid = false;   // its pixels are the grid's: read as they are
    int block_height = 0;   // its finest file's, where it is on the grid
    int source_row = 0;     // the grid's row its source's first row is
    std::vector<std::vector<int>> planes;  // per index computed, its bands' planes
    bool holding = false;  // its blocks are yet to be fetched ahead, at its first read
};

}  // namespace

std::vector<std::string> composite_band_names(const CompositeRequest& request) {
    std::vector<std::string> names;
    bool greenest = false;
    for (const std::string& index : request.indices) {
        for (const std::string& reducer : request.reducers) {
            names.push_back(index + "_" + reducer);
            greenest = greenest || reducer == "greenest";
        }
    }
    if (greenest) {
        names.push_back("greenest_date");
    }
    names.push_back("clear_count");
    return names;
}

// The scenes of a composite on its grid, and the reducers over them: rows
// of the grid in, each output band's values out.
class TemporalStack {
public:
    // A stack that will be asked for rows [first_row, first_row + rows) of
    // the grid only (a cluster's block) fetches ahead only what they need;
    // rows < 1: the whole grid.
    TemporalStack(const CompositeRequest& request, int threads, int first_row = 0, int rows = 0)
        : request_(request),
          grid_(grid_of(request)),
          pool_(scene_readers(threads, reads_network(request))),
          scratch_(static_cast<std::size_t>(pool_.workers())) {
        if (request.observations.empty()) {
            throw std::invalid_argument("a composite needs at least one observation");
        }
        if (request.observations.size() > 65535) {
            throw std::invalid_argument("a composite takes at most 65535 observations");
        }
        if (request.indices.empty() || request.reducers.empty()) {
            throw std::invalid_argument("a composite needs an index and a reducer");
        }
        for (const std::string& name : request.reducers) {
            reducers_.push_back(reducer_named(name));
            greenest_ = greenest_ || reducers_.back().kind == Reducer::Kind::greenest;
            holds_ = holds_ || holds_values(reducers_.back());
        }
        for (const std::string& name : request.indices) {
            indices_.push_back(index_named(name).id);
        }
        computed_ = indices_;
        if (greenest_) {
            const auto ndvi = std::find(indices_.begin(), indices_.end(), IndexId::ndvi);
            ndvi_ = static_cast<int>(ndvi - indices_.begin());
            if (ndvi == indices_.end()) {
                computed_.push_back(IndexId::ndvi);
            }
        }
        outputs_ = static_cast<int>(composite_band_names(request).size());
        if (request.aoi) {
            check_no_nul(*request.aoi, "aoi");
            area_ = std::make_unique<AreaMask>(*request.aoi);
            area_->draw_in(*grid_.srs);
        }
        // Fusion groups in order of their first observation.
        std::vector<int> keys;
        for (const Observation& observation : request.observations) {
            const auto found = std::find(keys.begin(), keys.end(), observation.fuse);
            const int group = static_cast<int>(found - keys.begin());
            if (found == keys.end()) {
                keys.push_back(observation.fuse);
            }
            auto member = std::make_unique<Member>();
            member->observation = &observation;
            member->group = group;
            members_.push_back(std::move(member));
        }
        groups_ = static_cast<int>(keys.size());
        // Where each scene lies on the grid, then the rows per chunk, then
        // the sources that read them.
        pool_.run(static_cast<int>(members_.size()), [this](int k, int) {
            Member& member = *members_[static_cast<std::size_t>(k)];
            try {
                place(member);
            } catch (...) {
                rethrow_for(member.observation->label);
            }
        });
        // Over the network half the memory budget holds the scenes' blocks,
        // each file's fetched in one request (held_bytes.h), rather than a
        // request per file and chunk; what does not fit is read by chunks.
        if (reads_network(request_)) {
            hold_ = std::make_unique<HoldAllowance>(held_share());
        }
        chunk_rows_ = rows_per_chunk();
        pool_.run(static_cast<int>(members_.size()), [this](int k, int) {
            Member& member = *members_[static_cast<std::size_t>(k)];
            try {
                open(member);
            } catch (...) {
                rethrow_for(member.observation->label);
            }
        });
        // Every file is opened (each reads its header, still among what
        // GDAL has fetched) before any held blocks come, which push headers
        // out: a member fetches its blocks at its first read, while the
        // others' are decoded.
        held_rows_ = {first_row, rows > 0 ? first_row + rows : grid_.height};
        for (const auto& member : members_) {
            member->holding = hold_ && member->source;
        }
    }

    int chunk_rows() const { return chunk_rows_; }
    int outputs() const { return outputs_; }
    const Grid& grid() const { return grid_; }

    // Rows [row, row + rows) (rows <= chunk_rows(), in row order): each
    // output band's values into its plane of `out`.
    void compute(int row, int rows, float* const* out) {
        const std::size_t n = static_cast<std::size_t>(grid_.width) * rows;
        std::vector<int> touching;
        for (std::size_t k = 0; k < members_.size(); ++k) {
            const Window& w = members_[k]->window;
            if (members_[k]->source && w.row < row + rows && row < w.row + w.height) {
                touching.push_back(static_cast<int>(k));
            }
        }
        std::vector<unsigned char> inside;
        if (area_) {
            // Pixels whose centre lies outside every polygon have no clear
            // observation.
            std::vector<float> marks(n, 1.0f);
            float* plane = marks.data();
            area_->read(0, row, rows, grid_);
            area_->apply(0, 0, n, &plane, 1);
            inside.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                inside[i] = marks[i] == marks[i] ? 1 : 0;
            }
        }
        const int pieces = static_cast<int>((n + kPiece - 1) / kPiece);
        if (holds_) {
            // Every observation's values at once, then each pixel's reduced.
            std::vector<std::vector<int>> group_slots = read_slots(touching, row, rows, n);
            pool_.run(pieces, [&](int piece, int) {
                const std::size_t start = static_cast<std::size_t>(piece) * kPiece;
                reduce(group_slots, touching, inside, start, std::min(n, start + kPiece), n,
                       out);
            });
            return;
        }
        // Accumulators only: a few days at a time, each folded in, in date
        // order, so that what is held does not grow with the days.
        start_accumulating(n);
        std::size_t first = 0;
        const std::size_t batch = static_cast<std::size_t>(2 * pool_.workers());
        while (first < touching.size()) {
            // Whole groups (a day is fused from all its observations).
            std::size_t last = first;
            while (last < touching.size() &&
                   (last - first < batch ||
                    members_[static_cast<std::size_t>(touching[last])]->group ==
                        members_[static_cast<std::size_t>(touching[last - 1])]->group)) {
                ++last;
            }
            const std::vector<int> part(touching.begin() + static_cast<std::ptrdiff_t>(first),
                                        touching.begin() + static_cast<std::ptrdiff_t>(last));
            const std::vector<std::vector<int>> group_slots = read_slots(part, row, rows, n);
            pool_.run(pieces, [&](int piece, int) {
                const std::size_t start = static_cast<std::size_t>(piece) * kPiece;
                accumulate(group_slots, part, inside, start, std::min(n, start + kPiece), n);
            });
            first = last;
        }
        pool_.run(pieces, [&](int piece, int) {
            const std::size_t start = static_cast<std::size_t>(piece) * kPiece;
            finish(start, std::min(n, start + kPiece), n, out);
        });
    }

private:
    // Reads the members `touching` (indices into members_, in order) for
    // rows [row, row + rows) into slots 0, 1, ... of values_ and clear_;
    // returns, per group, its slots in order (empty for groups not there).
    std::vector<std::vector<int>> read_slots(const std::vector<int>& touching, int row, int rows,
                                             std::size_t n) {
        const std::size_t planes = computed_.size();
        // Each slot is filled by its member's read: its pixels, and NaN and
        // not clear where it has none.
        values_.resize(std::max(values_.size(), touching.size() * planes * n));
        clear_.resize(std::max(clear_.size(), touching.size() * n));
        pool_.run(static_cast<int>(touching.size()), [&](int slot, int worker) {
            Member& member =
                *members_[static_cast<std::size_t>(touching[static_cast<std::size_t>(slot)])];
            try {
                read(member, row, rows, static_cast<std::size_t>(slot), n,
                     scratch_[static_cast<std::size_t>(worker)]);
            } catch (...) {
                rethrow_for(member.observation->label);
            }
        });
        return_free_pages();
        std::vector<std::vector<int>> group_slots(static_cast<std::size_t>(groups_));
        for (std::size_t slot = 0; slot < touching.size(); ++slot) {
            group_slots[static_cast<std::size_t>(
                            members_[static_cast<std::size_t>(touching[slot])]->group)]
                .push_back(static_cast<int>(slot));
        }
        return group_slots;
    }

    // Per pixel of a chunk, for the reducers that accumulate.
    struct Accumulators {
        std::vector<std::uint16_t> clear;   // clear days
        std::vector<double> sum;            // per index: the finite values' sum, in order
        std::vector<std::uint16_t> count;   // per index: how many
        std::vector<float> least, most;     // per index
        std::vector<float> greenest;        // per index: the greenest day's value
        std::vector<float> best;            // the greenest day's NDVI
        std::vector<int> day;               // the greenest day (days since 1970)
        std::vector<unsigned char> picked;  // whether a greenest day is there
    };

    bool asked(Reducer::Kind kind) const {
        return std::any_of(reducers_.begin(), reducers_.end(),
                           [kind](const Reducer& reducer) { return reducer.kind == kind; });
    }

    // Only the accumulators the reducers asked for.
    void start_accumulating(std::size_t n) {
        const std::size_t m = indices_.size();
        Accumulators& a = accumulators_;
        a.clear.assign(n, 0);
        a.sum.assign(asked(Reducer::Kind::mean) ? m * n : 0, 0.0);
        a.count.assign(m * n, 0);
        a.least.assign(asked(Reducer::Kind::min) ? m * n : 0, kNan);
        a.most.assign(asked(Reducer::Kind::max) ? m * n : 0, kNan);
        a.greenest.assign(greenest_ ? m * n : 0, kNan);
        a.best.assign(greenest_ ? n : 0, 0.0f);
        a.day.assign(greenest_ ? n : 0, 0);
        a.picked.assign(greenest_ ? n : 0, 0);
    }

    // Folds the days of `group_slots` (read into slots for the members
    // `part`) into the accumulators, in order, for pixels [start, end).
    void accumulate(const std::vector<std::vector<int>>& group_slots, const std::vector<int>& part,
                    const std::vector<unsigned char>& inside, std::size_t start, std::size_t end,
                    std::size_t n) {
        for (const std::vector<int>& slots : group_slots) {
            if (slots.size() == 1) {
                fold_day(slots.front(), part, inside, start, end, n);
            } else if (!slots.empty()) {
                fold_fused_day(slots, part, inside, start, end, n);
            }
        }
    }

    // A day seen once: its slot's planes folded in, a plane at a time.
    void fold_day(int slot, const std::vector<int>& part, const std::vector<unsigned char>& inside,
                  std::size_t start, std::size_t end, std::size_t n) {
        const std::size_t planes = computed_.size();
        const std::size_t length = end - start;
        Accumulators& a = accumulators_;
        const unsigned char* const clear = clear_.data() + static_cast<std::size_t>(slot) * n + start;
        const float* const v = values_.data() + static_cast<std::size_t>(slot) * planes * n + start;
        // Whether the day is clear at each pixel (inside the area).
        unsigned char seen[kPiece];
        if (inside.empty()) {
            std::memcpy(seen, clear, length);
        } else {
            const unsigned char* const in = inside.data() + start;
            for (std::size_t k = 0; k < length; ++k) {
                seen[k] = static_cast<unsigned char>(clear[k] & in[k]);
            }
        }
        std::uint16_t* __restrict const days = a.clear.data() + start;
        for (std::size_t k = 0; k < length; ++k) {
            days[k] = static_cast<std::uint16_t>(days[k] + seen[k]);
        }
        for (std::size_t m = 0; m < indices_.size(); ++m) {
            const std::size_t at = m * n + start;
            Running running;
            running.sum = a.sum.empty() ? nullptr : a.sum.data() + at;
            running.least = a.least.empty() ? nullptr : a.least.data() + at;
            running.most = a.most.empty() ? nullptr : a.most.data() + at;
            running.count = a.count.data() + at;
            fold_day_values(v + m * n, seen, length, running);
        }
        if (greenest_) {
            const int day =
                members_[static_cast<std::size_t>(part[static_cast<std::size_t>(slot)])]
                    ->observation->day;
            Greenest greenest;
            greenest.ndvi = a.best.data() + start;
            greenest.day = a.day.data() + start;
            greenest.picked = a.picked.data() + start;
            unsigned char taken[kPiece];
            take_greener(v + static_cast<std::size_t>(ndvi_) * n, seen, length, day, greenest,
                         taken);
            for (std::size_t m = 0; m < indices_.size(); ++m) {
                copy_taken(v + m * n, taken, length, a.greenest.data() + m * n + start);
            }
        }
    }

    // A day fused from several observations: each pixel's first clear one.
    void fold_fused_day(const std::vector<int>& slots, const std::vector<int>& part,
                        const std::vector<unsigned char>& inside, std::size_t start,
                        std::size_t end, std::size_t n) {
        const std::size_t planes = computed_.size();
        Accumulators& a = accumulators_;
        for (std::size_t p = start; p < end; ++p) {
            if (!inside.empty() && inside[p] == 0) {
                continue;
            }
            int chosen = -1;
            for (const int slot : slots) {
                if (clear_[static_cast<std::size_t>(slot) * n + p] != 0) {
                    chosen = slot;
                    break;
                }
            }
            if (chosen < 0) {
                continue;
            }
            ++a.clear[p];
            const float* v = values_.data() + static_cast<std::size_t>(chosen) * planes * n + p;
            for (std::size_t m = 0; m < indices_.size(); ++m) {
                const float x = v[m * n];
                if (x != x) {
                    continue;
                }
                const std::size_t at = m * n + p;
                const bool first = ++a.count[at] == 1;
                if (!a.sum.empty()) {
                    a.sum[at] += x;
                }
                if (!a.least.empty()) {
                    a.least[at] = first || x < a.least[at] ? x : a.least[at];
                }
                if (!a.most.empty()) {
                    a.most[at] = first || x > a.most[at] ? x : a.most[at];
                }
            }
            if (greenest_) {
                const float ndvi = v[static_cast<std::size_t>(ndvi_) * n];
                if (ndvi == ndvi && (a.picked[p] == 0 || ndvi > a.best[p])) {
                    a.picked[p] = 1;
                    a.best[p] = ndvi;
                    a.day[p] = members_[static_cast<std::size_t>(
                                            part[static_cast<std::size_t>(chosen)])]
                                   ->observation->day;
                    for (std::size_t m = 0; m < indices_.size(); ++m) {
                        a.greenest[m * n + p] = v[m * n];
                    }
                }
            }
        }
    }

    // The outputs of the accumulators, for pixels [start, end): a band at a
    // time.
    void finish(std::size_t start, std::size_t end, std::size_t n, float* const* out) const {
        const Accumulators& a = accumulators_;
        const std::size_t length = end - start;
        const std::size_t reducers = reducers_.size();
        const unsigned char* const picked = greenest_ ? a.picked.data() + start : nullptr;
        {
            const std::uint16_t* const days = a.clear.data() + start;
            float* const band = out[outputs_ - 1] + start;
            for (std::size_t k = 0; k < length; ++k) {
                band[k] = static_cast<float>(days[k]);
            }
        }
        if (greenest_) {
            const int* const day = a.day.data() + start;
            float* const band = out[outputs_ - 2] + start;
            for (std::size_t k = 0; k < length; ++k) {
                band[k] = picked[k] != 0 ? static_cast<float>(day[k]) : kNan;
            }
        }
        for (std::size_t m = 0; m < indices_.size(); ++m) {
            const std::size_t at = m * n + start;
            for (std::size_t r = 0; r < reducers; ++r) {
                float* const band = out[m * reducers + r] + start;
                switch (reducers_[r].kind) {
                    case Reducer::Kind::mean: {
                        const double* const sum = a.sum.data() + at;
                        const std::uint16_t* const count = a.count.data() + at;
                        for (std::size_t k = 0; k < length; ++k) {
                            band[k] = count[k] > 0 ? static_cast<float>(sum[k] / count[k]) : kNan;
                        }
                        break;
                    }
                    case Reducer::Kind::min:
                        std::memcpy(band, a.least.data() + at, length * sizeof(float));
                        break;
                    case Reducer::Kind::max:
                        std::memcpy(band, a.most.data() + at, length * sizeof(float));
                        break;
                    case Reducer::Kind::greenest: {
                        const float* const greenest = a.greenest.data() + at;
                        for (std::size_t k = 0; k < length; ++k) {
                            band[k] = picked[k] != 0 ? greenest[k] : kNan;
                        }
                        break;
                    }
                    default:
                        throw std::logic_error("a reducer that holds values, accumulated");
                }
            }
        }
    }

    // Rows per chunk: what the memory budget allows for the values a chunk
    // holds (every scene's for reducers that hold values, a few days' and
    // the accumulators otherwise), at most the call's chunk size when it
    // names one; else whole rows of the scenes' blocks where the budget
    // allows, so that a block row is decoded once and dropped once passed.
    std::int64_t memory_budget() const {
        return request_.memory > 0 ? request_.memory : kDefaultMemory;
    }
    // The part of the budget that holds the scenes' blocks, over the network.
    std::int64_t held_share() const { return memory_budget() / 2; }

    int rows_per_chunk() const {
        const std::int64_t budget = memory_budget() - (hold_ ? held_share() : 0);
        const std::int64_t planes = static_cast<std::int64_t>(computed_.size());
        const std::int64_t held =
            holds_ ? static_cast<std::int64_t>(members_.size())
                   : std::min<std::int64_t>(static_cast<std::int64_t>(members_.size()),
                                            4 * pool_.workers());
        const std::int64_t accumulators =
            holds_ ? 0 : static_cast<std::int64_t>(indices_.size()) * 24 + 16;
        std::int64_t bands = 1;
        for (const auto& member : members_) {
            bands = std::max<std::int64_t>(
                bands, static_cast<std::int64_t>(member->observation->scene.bands.size()));
        }
        // Per column: the values held, the accumulators, the output's chunks
        // on their way to the file, each worker's band planes.
        const std::int64_t per_row =
            std::int64_t{grid_.width} *
            (held * (planes * 4 + 1) + accumulators + std::int64_t{outputs_} * 4 * 4 +
             pool_.workers() * bands * 4);
        const std::int64_t fitting =
            std::max<std::int64_t>(1, budget / std::max<std::int64_t>(1, per_row));
        const int asked = request_.output.settings.chunk_size;
        if (asked > 0) {
            return static_cast<int>(std::min<std::int64_t>({fitting, asked, grid_.height}));
        }
        // The block height most scenes have.
        std::vector<int> heights;
        for (const auto& member : members_) {
            if (member->block_height > 0) {
                heights.push_back(member->block_height);
            }
        }
        int block = 0, most = 0;
        for (const int height : heights) {
            const int times = static_cast<int>(std::count(heights.begin(), heights.end(), height));
            if (times > most) {
                most = times;
                block = height;
            }
        }
        // Over the network each chunk costs a request per file (its block
        // rows merged into one range): chunks as tall as the budget allows.
        std::int64_t rows = reads_network(request_) ? fitting
                                                    : std::min<std::int64_t>(fitting, kDefaultChunkRows);
        if (block > 0 && fitting >= block) {
            rows = std::max<std::int64_t>(block, rows / block * block);
        }
        return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(rows, grid_.height)));
    }

    // Where the member lies on the grid, from its finest band's file: its
    // window, whether its pixels are the grid's, its block height.
    void place(Member& member) {
        const Request& scene = member.observation->scene;
        for (const BandInput& band : scene.bands) {
            check_no_nul(band.file, (band.name + "_file").c_str());
        }
        if (scene.bands.empty()) {
            throw std::invalid_argument("it names no band");
        }
        const GDALDatasetUniquePtr finest =
            open_finest_band(scene.bands, scene.settings.product_inputs).file;
        member.on_grid = placed_on(*finest, grid_, member.window, member.own);
        if (!member.on_grid) {
            // Warped onto the whole grid, as `vegidx index` on this grid
            // warps it (the warper's blocks, and so its bits, follow the
            // grid), and read for the rows its footprint reaches.
            member.window.column = 0;
            member.window.width = member.window.height > 0 ? grid_.width : 0;
        }
        if (member.on_grid && finest->GetRasterCount() > 0) {
            int block_width = 0;
            finest->GetRasterBand(1)->GetBlockSize(&block_width, &member.block_height);
        }
    }

    void open(Member& member) {
        const Observation& observation = *member.observation;
        Request& scene = member.request;
        scene = observation.scene;
        scene.output = request_.output.output;
        scene.settings.verbose = false;
        scene.settings.announce = false;
        scene.settings.warn_all_nan = false;
        scene.settings.chunk_size = chunk_rows_;
        scene.area.reset();
        scene.aoi.reset();
        scene.window.reset();
        scene.target.reset();
        scene.output.indices.clear();
        for (const IndexId id : computed_) {
            scene.output.indices.push_back(index_formula(id).name);
        }
        check_request(scene);
        if (member.window.width < 1 || member.window.height < 1) {
            return;  // it misses the grid: nothing of it is read
        }
        const bool on_grid = member.on_grid;
        if (on_grid) {
            scene.window = member.own;
        } else {
            TargetGrid target;
            target.crs = grid_.crs;
            target.resolution_x = grid_.geotransform[1];
            target.resolution_y = -grid_.geotransform[5];
            target.resampling = request_.resampling;
            target.exact = grid_;
            scene.target = target;
        }
        member.source = std::make_unique<SceneSource>(scene, 1, hold_.get(), &decoding_);
        member.source_row = on_grid ? member.window.row : 0;
        const Grid& got = member.source->grid();
        if (got.width != member.window.width ||
            got.height != (on_grid ? member.window.height : grid_.height)) {
            throw std::logic_error("a scene's window is not the part of the grid it covers");
        }
        for (const IndexId id : computed_) {
            std::vector<int> planes;
            for (const char* band : index_formula(id).bands) {
                const int plane = member.source->plane_of(band);
                if (plane < 0) {
                    throw std::invalid_argument(std::string("it has no ") + band + " band, which " +
                                                index_formula(id).name + " needs");
                }
                planes.push_back(plane);
            }
            member.planes.push_back(std::move(planes));
        }
        member.source->start();
    }

    // The pixels of rows [row, row + rows) outside a member's window (it
    // covers rows [first, last), columns w.column on): NaN, not clear.
    void mark_uncovered(const Window& w, int row, int rows, int first, int last,
                        std::size_t slot, std::size_t n) {
        const std::size_t planes = computed_.size();
        const std::size_t width = static_cast<std::size_t>(grid_.width);
        float* const values = values_.data() + slot * planes * n;
        unsigned char* const clear = clear_.data() + slot * n;
        const auto mark = [&](std::size_t from, std::size_t count) {
            for (std::size_t m = 0; m < planes; ++m) {
                std::fill_n(values + m * n + from, count, kNan);
            }
            std::memset(clear + from, 0, count);
        };
        if (first >= last) {
            mark(0, n);
            return;
        }
        mark(0, static_cast<std::size_t>(first - row) * width);
        const std::size_t after = static_cast<std::size_t>(last - row) * width;
        mark(after, n - after);
        const std::size_t left = static_cast<std::size_t>(std::max(0, w.column));
        const std::size_t right =
            static_cast<std::size_t>(std::max(0, w.column + w.width));
        if (left == 0 && right >= width) {
            return;
        }
        for (int r = first; r < last; ++r) {
            const std::size_t at = static_cast<std::size_t>(r - row) * width;
            mark(at, std::min(left, width));
            if (right < width) {
                mark(at + right, width - right);
            }
        }
    }

    // The member's rows within [row, row + rows): its indices into its slot
    // of values_, and which of its pixels are clear.
    void read(Member& member, int row, int rows, std::size_t slot, std::size_t n,
              std::vector<float>& scratch) {
        const Window& w = member.window;
        const int first = std::max(row, w.row);
        const int last = std::min(row + rows, w.row + w.height);
        mark_uncovered(w, row, rows, first, last, slot, n);
        if (first >= last) {
            return;
        }
        if (member.holding) {
            member.holding = false;
            member.source->hold(held_rows_.first - member.source_row,
                                held_rows_.second - held_rows_.first);
        }
        const int count = last - first;
        // Rows a read at a time: their planes stay in the cache while they
        // are prepared, indexed and tested.
        constexpr int kRead = 1 << 17;  // values a plane
        const int step = std::min(count, std::max(1, kRead / std::max(1, w.width)));
        const std::size_t values = static_cast<std::size_t>(w.width) * step;
        const int bands = member.source->planes();
        scratch.resize(std::max(scratch.size(), static_cast<std::size_t>(bands) * values));
        float* planes[kMaxPlanes];
        for (int b = 0; b < bands; ++b) {
            planes[b] = scratch.data() + static_cast<std::size_t>(b) * values;
        }
        const bool prepares = member.source->needs_prepare();
        float* const slot_values = values_.data() + slot * computed_.size() * n;
        unsigned char* const slot_clear = clear_.data() + slot * n;
        for (int top = 0; top < count; top += step) {
            const int height = std::min(step, count - top);
            member.source->read(0, first + top - member.source_row, height, planes);
            if (prepares) {
                member.source->prepare(0, 0, static_cast<std::size_t>(height) * w.width, planes);
            }
            for (int r = 0; r < height; ++r) {
                const std::size_t at =
                    static_cast<std::size_t>(first - row + top + r) * grid_.width + w.column;
                const std::size_t from = static_cast<std::size_t>(r) * w.width;
                for (std::size_t m = 0; m < computed_.size(); ++m) {
                    const float* index_bands[kMaxPlanes];
                    for (std::size_t k = 0; k < member.planes[m].size(); ++k) {
                        index_bands[k] = planes[member.planes[m][k]] + from;
                    }
                    compute_index_host(computed_[m], index_bands, slot_values + m * n + at,
                                       w.width);
                }
                // Clear where every band is finite, a band at a time.
                unsigned char* const clear = slot_clear + at;
                std::memset(clear, 1, static_cast<std::size_t>(w.width));
                for (int b = 0; b < bands; ++b) {
                    keep_finite(planes[b] + from, static_cast<std::size_t>(w.width), clear);
                }
            }
        }
        // Many scenes are held at once: what a chunk needed goes back.
        member.source->trim();
    }

    void reduce(const std::vector<std::vector<int>>& group_slots, const std::vector<int>& touching,
                const std::vector<unsigned char>& inside, std::size_t start, std::size_t end,
                std::size_t n, float* const* out) const {
        const std::size_t planes = computed_.size();
        const std::size_t length = end - start;
        // The days there, and per day and pixel the slot it takes its values
        // from: its first clear observation, or -1.
        std::vector<const std::vector<int>*> days;
        for (const std::vector<int>& slots : group_slots) {
            if (!slots.empty()) {
                days.push_back(&slots);
            }
        }
        std::vector<int> picks(days.size() * length);
        for (std::size_t d = 0; d < days.size(); ++d) {
            int* const pick = picks.data() + d * length;
            const std::vector<int>& slots = *days[d];
            if (slots.size() == 1) {
                const int slot = slots.front();
                const unsigned char* const clear =
                    clear_.data() + static_cast<std::size_t>(slot) * n + start;
                for (std::size_t k = 0; k < length; ++k) {
                    pick[k] = clear[k] != 0 ? slot : -1;
                }
            } else {
                for (std::size_t k = 0; k < length; ++k) {
                    pick[k] = -1;
                    for (const int slot : slots) {
                        if (clear_[static_cast<std::size_t>(slot) * n + start + k] != 0) {
                            pick[k] = slot;
                            break;
                        }
                    }
                }
            }
            if (!inside.empty()) {
                for (std::size_t k = 0; k < length; ++k) {
                    pick[k] = inside[start + k] != 0 ? pick[k] : -1;
                }
            }
        }
        const std::size_t count_days = days.size();
        const std::size_t reducers = reducers_.size();
        // Index m's value of each day at each pixel of the piece (NaN where
        // the day has none), day after day: read from the scenes' planes a
        // stream at a time, then gathered per pixel from here.
        std::vector<float> day_values(count_days * length);
        const auto gather_days = [&](std::size_t m) {
            for (std::size_t d = 0; d < count_days; ++d) {
                const int* const pick = picks.data() + d * length;
                float* const to = day_values.data() + d * length;
                if (days[d]->size() == 1) {
                    const float* const plane =
                        values_.data() +
                        (static_cast<std::size_t>(days[d]->front()) * planes + m) * n + start;
                    for (std::size_t k = 0; k < length; ++k) {
                        to[k] = pick[k] >= 0 ? plane[k] : kNan;
                    }
                } else {
                    for (std::size_t k = 0; k < length; ++k) {
                        to[k] = pick[k] >= 0
                                    ? values_[(static_cast<std::size_t>(pick[k]) * planes + m) * n +
                                              start + k]
                                    : kNan;
                    }
                }
            }
        };
        float* const count_band = out[outputs_ - 1] + start;
        for (std::size_t k = 0; k < length; ++k) {
            count_band[k] = 0.0f;
        }
        for (std::size_t d = 0; d < count_days; ++d) {
            const int* const pick = picks.data() + d * length;
            for (std::size_t k = 0; k < length; ++k) {
                count_band[k] += pick[k] >= 0 ? 1.0f : 0.0f;
            }
        }
        // The greenest day's slot at each pixel (the earliest of equals), or -1.
        std::vector<int> greenest;
        if (greenest_) {
            gather_days(static_cast<std::size_t>(ndvi_));
            greenest.assign(length, -1);
            std::vector<float> best(length, 0.0f);
            for (std::size_t d = 0; d < count_days; ++d) {
                const int* const pick = picks.data() + d * length;
                const float* const ndvi = day_values.data() + d * length;
                for (std::size_t k = 0; k < length; ++k) {
                    const bool better = ndvi[k] == ndvi[k] && (greenest[k] < 0 || ndvi[k] > best[k]);
                    greenest[k] = better ? pick[k] : greenest[k];
                    best[k] = better ? ndvi[k] : best[k];
                }
            }
            float* const date_band = out[outputs_ - 2] + start;
            for (std::size_t k = 0; k < length; ++k) {
                date_band[k] =
                    greenest[k] < 0
                        ? kNan
                        : static_cast<float>(
                              members_[static_cast<std::size_t>(
                                           touching[static_cast<std::size_t>(greenest[k])])]
                                  ->observation->day);
            }
        }
        std::vector<double> values(count_days), sorted(count_days);
        for (std::size_t m = 0; m < indices_.size(); ++m) {
            bool others = false;  // reducers besides greenest, which take every day's value
            for (std::size_t r = 0; r < reducers; ++r) {
                float* const band = out[m * reducers + r] + start;
                if (reducers_[r].kind != Reducer::Kind::greenest) {
                    others = true;
                    continue;
                }
                for (std::size_t k = 0; k < length; ++k) {
                    band[k] = greenest[k] < 0
                                  ? kNan
                                  : values_[(static_cast<std::size_t>(greenest[k]) * planes + m) * n +
                                            start + k];
                }
            }
            if (!others) {
                continue;
            }
            gather_days(m);
            for (std::size_t k = 0; k < length; ++k) {
                // The finite values in day order, without a branch.
                int count = 0;
                for (std::size_t d = 0; d < count_days; ++d) {
                    const float v = day_values[d * length + k];
                    values[static_cast<std::size_t>(count)] = v;
                    count += v == v ? 1 : 0;
                }
                if (holds_) {
                    // Insertion: a pixel has a few dozen values at most.
                    for (int j = 0; j < count; ++j) {
                        const double v = values[static_cast<std::size_t>(j)];
                        int at = j;
                        while (at > 0 && sorted[static_cast<std::size_t>(at - 1)] > v) {
                            sorted[static_cast<std::size_t>(at)] =
                                sorted[static_cast<std::size_t>(at - 1)];
                            --at;
                        }
                        sorted[static_cast<std::size_t>(at)] = v;
                    }
                }
                for (std::size_t r = 0; r < reducers; ++r) {
                    if (reducers_[r].kind != Reducer::Kind::greenest) {
                        out[m * reducers + r][start + k] =
                            vegidx::reduce(reducers_[r], values.data(), sorted.data(), count);
                    }
                }
            }
        }
    }

    const CompositeRequest& request_;
    Grid grid_;
    Pool pool_;
    // Each worker's band planes for the scene it reads.
    std::vector<std::vector<float>> scratch_;
    std::vector<Reducer> reducers_;
    std::vector<IndexId> indices_;   // written
    std::vector<IndexId> computed_;  // written, and NDVI for the greenest
    bool greenest_ = false;
    bool holds_ = false;
    int ndvi_ = 0;
    int outputs_ = 0;
    int groups_ = 0;
    int chunk_rows_ = 1;
    std::unique_ptr<AreaMask> area_;
    std::unique_ptr<HoldAllowance> hold_;  // outlives the members' held files
    SharedDecoding decoding_;              // shared by the members' sources
    std::pair<int, int> held_rows_;        // the grid's rows the stack is asked for
    std::vector<std::unique_ptr<Member>> members_;
    std::vector<float> values_;
    std::vector<unsigned char> clear_;
    Accumulators accumulators_;
};

namespace {

// The output's request: the composite's, with a described band each.
Request output_request(const CompositeRequest& request) {
    Request output = request.output;
    output.output.indices = composite_band_names(request);
    // clear_count, and greenest_date with greenest.
    const bool greenest = std::find(request.reducers.begin(), request.reducers.end(),
                                    "greenest") != request.reducers.end();
    output.output.whole_number_bands = greenest ? 2 : 1;
    return output;
}

}  // namespace

std::vector<double> lonlat_bounds(const std::optional<AreaBounds>& area,
                                  const std::optional<std::string>& aoi) {
    GdalErrorScope gdal_errors;
    register_drivers();
    OGRSpatialReference lonlat;
    lonlat.SetFromUserInput("OGC:CRS84");
    lonlat.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    AreaBounds bounds;
    if (aoi) {
        check_no_nul(*aoi, "aoi");
        bounds = AreaMask(*aoi).bounds_in(lonlat);
    } else if (area) {
        bounds = *area;
    } else {
        throw std::invalid_argument("no area to bound");
    }
    std::vector<double> box(4);
    bounds_in(bounds, lonlat, "longitude and latitude", box.data());
    return box;
}

std::int64_t run_composite(const CompositeRequest& request) {
    const CallSettings settings(request.output);
    GdalErrorScope gdal_errors;
    check_no_nul(request.output.output.file, "output_file");
    register_drivers();
    const int threads = thread_budget(request.output.settings.threads.value_or(0));
    TemporalStack stack(request, threads);
    check_signals();
    const Request output_spec = output_request(request);
    const Grid& grid = stack.grid();
    Output output(output_spec, grid, threads, true, true);
    Progress progress(request.output.settings.verbose, request.output.settings.announce,
                      output.rows_share());
    const int bands = stack.outputs();

    ChunkWork work;
    work.width = grid.width;
    work.height = grid.height;
    work.chunk_rows = stack.chunk_rows();
    // The stack computes with threads of its own; the output writes on a
    // thread of its own only when writing is work (compression): otherwise
    // the second set of chunk buffers would only hold memory.
    work.threads = output.encodes() ? 2 : 1;
    work.inputs = bands;
    work.outputs = bands;
    work.read = [&stack](int, int row, int rows, Planes planes) {
        stack.compute(row, rows, planes);
    };
    work.compute = [bands](ConstPlanes in, Planes out, int n) {
        for (int b = 0; b < bands; ++b) {
            std::memcpy(out[b], in[b], static_cast<std::size_t>(n) * sizeof(float));
        }
    };
    work.write = [&output](int, int row, int rows, ConstPlanes planes) {
        output.write(row, rows, planes);
    };
    work.progress = [&progress, height = grid.height](int rows_done) {
        progress.show(static_cast<double>(rows_done) / static_cast<double>(height));
    };
    run_chunks(work);
    progress.rest();
    output.finish(Progress::relay, &progress);
    confirm_with_caller();
    check_signals();
    output.commit();
    return grid.pixels();
}

std::vector<float> composite_block(const CompositeRequest& request, int row, int rows) {
    const CallSettings settings(request.output);
    GdalErrorScope gdal_errors;
    register_drivers();
    if (row < 0 || rows < 1 || static_cast<std::int64_t>(row) + rows > request.height) {
        throw std::invalid_argument("rows " + std::to_string(row) + " to " +
                                    std::to_string(static_cast<std::int64_t>(row) + rows) +
                                    " are not within the grid's " +
                                    std::to_string(request.height));
    }
    const int threads = thread_budget(request.output.settings.threads.value_or(0));
    // The whole grid's scenes, as a call in one process opens them (a warp
    // onto a part of the grid may give other bits), read for these rows.
    TemporalStack stack(request, threads, row, rows);
    const std::size_t width = static_cast<std::size_t>(request.width);
    const int bands = stack.outputs();
    std::vector<float> result(static_cast<std::size_t>(bands) * width * rows);
    std::vector<float> chunk;
    for (int at = 0; at < rows; at += stack.chunk_rows()) {
        const int count = std::min(stack.chunk_rows(), rows - at);
        const std::size_t n = width * count;
        chunk.resize(static_cast<std::size_t>(bands) * n);
        std::vector<float*> planes;
        for (int b = 0; b < bands; ++b) {
            planes.push_back(chunk.data() + static_cast<std::size_t>(b) * n);
        }
        stack.compute(row + at, count, planes.data());
        for (int b = 0; b < bands; ++b) {
            std::memcpy(result.data() + (static_cast<std::size_t>(b) * rows + at) * width,
                        chunk.data() + static_cast<std::size_t>(b) * n, n * sizeof(float));
        }
        check_signals();
    }
    return result;
}

struct CompositeWriter::State {
    explicit State(const CompositeRequest& composite)
        : request(output_request(composite)),
          settings(request),
          grid(grid_of(composite)),
          output(request, grid, thread_budget(request.settings.threads.value_or(0)), true, true),
          bands(output.bands()) {}
    const Request request;
    CallSettings settings;
    GdalErrorScope gdal_errors;
    Grid grid;
    Output output;
    int bands;
    int next_row = 0;
};

CompositeWriter::CompositeWriter(const CompositeRequest& request) {
    check_no_nul(request.output.output.file, "output_file");
    register_drivers();
    state_ = std::make_unique<State>(request);
}

CompositeWriter::~CompositeWriter() = default;

int CompositeWriter::width() const { return state_->grid.width; }
int CompositeWriter::height() const { return state_->grid.height; }
int CompositeWriter::bands() const { return state_->bands; }

void CompositeWriter::write(int row, int rows, const float* values) {
    if (row != state_->next_row || rows < 1 || row + rows > state_->grid.height) {
        throw std::invalid_argument("a composite's rows are written in order, once each");
    }
    const std::size_t n = static_cast<std::size_t>(state_->grid.width) * rows;
    std::vector<const float*> planes;
    for (int b = 0; b < state_->bands; ++b) {
        planes.push_back(values + static_cast<std::size_t>(b) * n);
    }
    state_->output.write(row, rows, planes.data());
    state_->next_row = row + rows;
}

void CompositeWriter::commit() {
    if (state_->next_row != state_->grid.height) {
        throw std::invalid_argument("a composite's rows are not all written");
    }
    state_->output.finish(nullptr, nullptr);
    state_->output.commit();
}

}  // namespace vegidx
