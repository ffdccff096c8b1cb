/*
 * Builds the output grid a request asks for and brings source files onto it through GDAL's warper.
 * target_grid picks the CRS: the scene's own, a UTM zone found from the area's centre, or any CRS
 * GDAL reads. It then picks a resolution and snaps the area's box outward onto whole multiples of
 * it, counted from the anchor. warped_onto assembles gdalwarp arguments and passes them to
 * warped_vrt, which adds the grid's extent and size and opens a warped VRT. A WarpedSourceBlocks
 * is built from that VRT and its source, and its keep_only runs before each band of grid rows is
 * read, evicting source blocks those rows cannot reach.
 */
#include "engine/source/target_grid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>

#include <cpl_string.h>
#include <gdal_alg.h>
#include <gdal_utils.h>

#include "engine/gdal/gdal.h"
#include "engine/source/window.h"
#include "engine/text.h"

namespace vegidx {

namespace {

// Deleter so a unique_ptr frees gdalwarp options through GDAL's own function on every return path
// of warped_vrt.
struct WarpOptionsFree {
    void operator()(GDALWarpAppOptions* options) const { GDALWarpAppOptionsFree(options); }
};

}  // namespace

AreaBounds scene_bounds(GDALDataset& dataset) {
    // Starts as the transform GDAL uses for a dataset that has none; the call's result is not
    // checked.
    double g[6] = {0, 1, 0, 0, 0, 1};
    dataset.GetGeoTransform(g);
    AreaBounds bounds;
    // The far corner from the origin, ignoring g[2] and g[4]. Example: top 5000 and 100 rows of
    // -10 give y1 4000, so south is 4000 and north is 5000; fmin and fmax order each pair whatever
    // the signs are.
    const double x1 = g[0] + dataset.GetRasterXSize() * g[1];
    const double y1 = g[3] + dataset.GetRasterYSize() * g[5];
    bounds.west = std::fmin(g[0], x1);
    bounds.east = std::fmax(g[0], x1);
    bounds.south = std::fmin(g[3], y1);
    bounds.north = std::fmax(g[3], y1);
    const OGRSpatialReference* srs = dataset.GetSpatialRef();
    // Without a spatial reference the crs text is left empty.
    bounds.crs = srs != nullptr ? wkt_of(*srs) : "";
    return bounds;
}

Grid target_grid(const TargetGrid& target, const AreaBounds& bounds, GDALDataset& scene) {
    const OGRSpatialReference* scene_srs = scene.GetSpatialRef();
    // The scene's CRS is copied when none is asked and is compared with the target to derive a
    // resolution, so a scene without one is refused up front.
    if (scene_srs == nullptr || scene_srs->IsEmpty()) {
        throw std::invalid_argument("the scene has no coordinate reference system, which a "
                                    "target grid needs");
    }
    // Shared because the returned Grid keeps it as grid.srs after this function ends.
    auto srs = std::make_shared<OGRSpatialReference>();
    if (target.crs.empty()) {
        *srs = *scene_srs;
    } else if (target.crs == "utm") {
        OGRSpatialReference geographic;
        // CRS84 is WGS 84 with longitude first, so lonlat receives west, south, east and north in
        // degrees.
        geographic.SetFromUserInput("OGC:CRS84");
        double lonlat[4];
        bounds_in(bounds, geographic, "longitude and latitude", lonlat);
        const double longitude = (lonlat[0] + lonlat[2]) / 2.0;
        const double latitude = (lonlat[1] + lonlat[3]) / 2.0;
        // Six-degree UTM zone from the box centre: longitude 13.4 gives floor(193.4 / 6) + 1 = 33,
        // and longitude 180 gives 61, which is clamped to 60. The EPSG code is 32600 + zone north
        // of the equator and 32700 + zone south of it, for example 32633.
        int zone = static_cast<int>(std::floor((longitude + 180.0) / 6.0)) + 1;
        zone = zone < 1 ? 1 : zone > 60 ? 60 : zone;
        srs->importFromEPSG((latitude >= 0.0 ? 32600 : 32700) + zone);
    } else if (srs->SetFromUserInput(target.crs.c_str()) != OGRERR_NONE) {
        throw std::invalid_argument("the coordinate reference system " + quoted(target.crs) +
                                    " is not one GDAL reads");
    }
    // Traditional GIS order makes x the easting or longitude and y the northing or latitude, which
    // the geotransform arithmetic below assumes.
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    double resolution_x = target.resolution_x;
    double resolution_y = target.resolution_y;
    // A zero x resolution means none was asked; both axes are then derived, replacing any y that
    // was given.
    if (resolution_x == 0.0) {
        double g[6] = {0, 1, 0, 0, 0, 1};
        scene.GetGeoTransform(g);
        // In the same CRS the scene's own pixel size is kept, each axis separately.
        if (srs->IsSame(scene_srs)) {
            resolution_x = std::fabs(g[1]);
            resolution_y = std::fabs(g[5]);
        } else {
            // GDAL's suggestion: the scene's pixel size as the target CRS sees it.
            const std::string wkt = wkt_of(*srs);
            // Transformer from the scene's pixels to the target CRS. The suggested output's pixel
            // width is used for both axes, so a reprojected grid gets square pixels.
            void* transformer = GDALCreateGenImgProjTransformer(
                GDALDataset::ToHandle(&scene), nullptr, nullptr, wkt.c_str(), FALSE, 0.0, 0);
            double suggested[6];
            int columns = 0, rows = 0;
            const bool ok =
                transformer != nullptr &&
                GDALSuggestedWarpOutput(GDALDataset::ToHandle(&scene), GDALGenImgProjTransform,
                                        transformer, suggested, &columns, &rows) == CE_None;
            // Destroyed before the throw below, so neither path leaks it.
            if (transformer != nullptr) {
                GDALDestroyGenImgProjTransformer(transformer);
            }
            if (!ok) {
                throw std::invalid_argument("cannot tell a resolution in " + quoted(target.crs) +
                                            ": " + gdal_reason());
            }
            resolution_x = resolution_y = std::fabs(suggested[1]);
        }
    }
    double box[4];
    // The area's box reprojected into the target CRS as west, south, east, north.
    bounds_in(bounds, *srs, "the target coordinate reference system", box);
    // Edges on the anchor plus whole multiples of the resolution.
    const double ax = target.anchor_x, ay = target.anchor_y;
    // Snaps outward, with a tolerance so an edge already on the lattice stays put. Example: anchor
    // 0 and resolution 10; west 123 gives floor(12.3) = 12, so 120, and east 457 gives ceil(45.7)
    // = 46, so 460.
    const double x0 = ax + std::floor((box[0] - ax) / resolution_x + kEdgeTolerance) * resolution_x;
    const double x1 = ax + std::ceil((box[2] - ax) / resolution_x - kEdgeTolerance) * resolution_x;
    const double y0 = ay + std::floor((box[1] - ay) / resolution_y + kEdgeTolerance) * resolution_y;
    const double y1 = ay + std::ceil((box[3] - ay) / resolution_y - kEdgeTolerance) * resolution_y;
    // Rounded because the span is a whole multiple only up to floating error (460 - 120 gives 34
    // columns); a degenerate box still gets one pixel.
    const double columns = std::max(1.0, std::round((x1 - x0) / resolution_x));
    const double rows = std::max(1.0, std::round((y1 - y0) / resolution_y));
    // Checked in double before the int casts below, where a larger count would overflow.
    const double largest = std::numeric_limits<int>::max();
    if (columns > largest || rows > largest) {
        throw std::invalid_argument("the grid would be " + number_text(columns) + " x " +
                                    number_text(rows) + " pixels, more than 2^31 - 1 a side");
    }
    Grid grid;
    grid.width = static_cast<int>(columns);
    grid.height = static_cast<int>(rows);
    // North-up, with the origin at the top-left: the top edge is y0 plus rows times the
    // resolution, and y steps downward.
    const double geotransform[6] = {x0, resolution_x, 0.0, y0 + rows * resolution_y, 0.0,
                                    -resolution_y};
    for (int i = 0; i < 6; ++i) {
        grid.geotransform[i] = geotransform[i];
    }
    grid.crs = wkt_of(*srs);
    grid.srs = srs;
    return grid;
}

std::string default_resampling(const Grid& grid, GDALDataset& source) {
    const OGRSpatialReference* srs = source.GetSpatialRef();
    double g[6] = {0, 1, 0, 0, 0, 1};
    source.GetGeoTransform(g);
    // The source's pixel width in its own CRS, used as is when the grid shares that CRS.
    double source_size = std::fabs(g[1]);
    // When the CRSs differ, GDAL's suggested output pixel gives the source pixel width measured in
    // the grid's CRS; if the suggestion fails, the native width stays.
    if (srs != nullptr && grid.srs && !srs->IsSame(grid.srs.get())) {
        void* transformer = GDALCreateGenImgProjTransformer(
            GDALDataset::ToHandle(&source), nullptr, nullptr, crs_text(grid).c_str(), FALSE, 0.0,
            0);
        double suggested[6];
        int columns = 0, rows = 0;
        if (transformer != nullptr &&
            GDALSuggestedWarpOutput(GDALDataset::ToHandle(&source), GDALGenImgProjTransform,
                                    transformer, suggested, &columns, &rows) == CE_None) {
            source_size = std::fabs(suggested[1]);
        }
        if (transformer != nullptr) {
            GDALDestroyGenImgProjTransformer(transformer);
        }
    }
    // Averages once a grid pixel spans about two source pixels: a 20 grid over a 10 source gives
    // average, and a 15 grid gives bilinear. The tolerance lets a ratio a hair under two still
    // count.
    return grid.geotransform[1] >= 2.0 * source_size * (1.0 - kEdgeTolerance) ? "average"
                                                                              : "bilinear";
}

GDALDatasetUniquePtr warped_vrt(GDALDataset& source, const Grid& grid,
                                const CPLStringList& arguments, bool with_crs) {
    CPLStringList all(arguments);
    // VRT output warps nothing until it is read; -ovr NONE keeps the warper on the source's
    // full-resolution pixels rather than its overviews.
    for (const char* argument : {"-of", "VRT", "-ovr", "NONE"}) {
        all.AddString(argument);
    }
    // Without with_crs no -t_srs is passed, and gdalwarp keeps the source's CRS.
    if (with_crs) {
        all.AddString("-t_srs");
        all.AddString(crs_text(grid).c_str());
    }
    all.AddString("-te");
    const double* g = grid.geotransform;
    // -te takes xmin ymin xmax ymax; with g[5] negative, g[3] + height * g[5] is the bottom edge
    // and g[3] is the top.
    for (const double value : {g[0], g[3] + grid.height * g[5], g[0] + grid.width * g[1], g[3]}) {
        all.AddString(number_text(value).c_str());
    }
    // -ts together with -te fixes the pixel counts exactly, so the output lands on the grid's
    // pixels.
    all.AddString("-ts");
    all.AddString(std::to_string(grid.width).c_str());
    all.AddString(std::to_string(grid.height).c_str());
    // Cleared so that gdal_reason, which callers read on a null result, reports this call's error
    // and not an earlier one.
    reset_gdal_errors();
    std::unique_ptr<GDALWarpAppOptions, WarpOptionsFree> options(
        GDALWarpAppOptionsNew(all.List(), nullptr));
    if (!options) {
        return nullptr;
    }
    GDALDatasetH handle = GDALDataset::ToHandle(&source);
    int usage_error = FALSE;
    // A failed warp yields a null handle, which is returned as a null pointer.
    return GDALDatasetUniquePtr(
        GDALDataset::FromHandle(GDALWarp("", nullptr, 1, &handle, options.get(), &usage_error)));
}

GDALDatasetUniquePtr warped_onto(GDALDataset& source, const std::string& path, const Grid& grid,
                                 const std::string& resampling, const std::string& nodata,
                                 int threads) {
    CPLStringList arguments;
    // The VRT's blocks are the regions the warper warps, and with GDAL 3.6
    // a region's shape decides its values: the warper widens its resampling
    // kernel by how much taller (wider) the source window of the region is
    // than the region itself, which a rotation between the grids makes it.
    // So the blocks stay as they are (gdalwarp 3.6 takes no block size for a
    // VRT, 512 x 128; the options below reach GDAL versions that do), and the
    // values then depend neither on the chunks nor on the order of the reads.
    // The arithmetic runs on the call's threads, which changes no value.
    for (const char* argument : {"-ot", "Float32", "-dstnodata", "nan", "-wo",
                                 "INIT_DEST=NO_DATA", "-co", "BLOCKYSIZE=64"}) {
        arguments.AddString(argument);
    }
    arguments.AddString("-wo");
    // At least one thread, even for a zero or negative count.
    arguments.AddString(("NUM_THREADS=" + std::to_string(std::max(1, threads))).c_str());
    arguments.AddString("-co");
    // Block width is the grid's width up to a cap, so a block usually spans whole grid rows.
    arguments.AddString(("BLOCKXSIZE=" + std::to_string(std::min(grid.width, 8192))).c_str());
    arguments.AddString("-r");
    arguments.AddString(resampling.c_str());
    // An empty nodata passes no -srcnodata, leaving gdalwarp to use what the file declares.
    if (!nodata.empty()) {
        arguments.AddString("-srcnodata");
        arguments.AddString(nodata.c_str());
    }
    GDALDatasetUniquePtr warped = warped_vrt(source, grid, arguments, true);
    if (!warped) {
        throw std::runtime_error("cannot warp " + quoted(path) + ": " + gdal_reason());
    }
    return warped;
}

std::string warp_job_pixels(GDALDataset& warped, int threads) {
    constexpr std::int64_t gdal_default = 65536;
    int block_width = 0, block_height = 0;
    if (warped.GetRasterCount() > 0) {
        warped.GetRasterBand(1)->GetBlockSize(&block_width, &block_height);
    }
    // Half a thread's share, so that the narrower blocks at the grid's
    // right edge are shared too.
    const std::int64_t block = static_cast<std::int64_t>(block_width) * block_height;
    // Example: a 512 x 128 block (65536 pixels) on 4 threads gives 65536 / 8 = 8192; on 64 threads
    // it gives 512, which is raised to 1024. A dataset with no bands gives block 0 and so 1024.
    const std::int64_t share = block / (2 * std::max(1, threads));
    return std::to_string(std::max<std::int64_t>(1024, std::min(gdal_default, share)));
}

WarpedSourceBlocks::WarpedSourceBlocks(GDALDataset& source, GDALDataset& warped,
                                       const Grid& grid)
    : width_(grid.width),
      height_(grid.height),
      source_width_(source.GetRasterXSize()),
      source_height_(source.GetRasterYSize()) {
    for (int number = 1; number <= source.GetRasterCount(); ++number) {
        GDALRasterBand* band = source.GetRasterBand(number);
        int block_width = 0, block_height = 0;
        band->GetBlockSize(&block_width, &block_height);
        if (block_width > 0 && block_height > 0) {
            // Block counts round up so the partial blocks at the right and bottom edges are
            // covered. Bands that report no block size are left out, and their blocks are never
            // dropped.
            bands_.push_back({band, block_width, block_height,
                              (source_width_ + block_width - 1) / block_width,
                              (source_height_ + block_height - 1) / block_height});
        }
    }
    if (warped.GetRasterCount() > 0) {
        warped.GetRasterBand(1)->GetBlockSize(&region_columns_, &region_rows_);
    }
    // Clamped so keep_only never divides by zero when the VRT has no band.
    region_columns_ = std::max(1, region_columns_);
    region_rows_ = std::max(1, region_rows_);
    CPLStringList options;
    options.SetNameValue("DST_SRS", crs_text(grid).c_str());
    // Transformer between the source's pixels and the grid; keep_only runs it inverse, from grid
    // pixels to source pixels.
    transformer_ = GDALCreateGenImgProjTransformer2(GDALDataset::ToHandle(&source), nullptr,
                                                    options.List());
    if (transformer_ == nullptr) {
        // Nothing is dropped: the reads go on as they would without.
        reset_gdal_errors();
        return;
    }
    // Setting the grid's geotransform makes the transformer's destination coordinates the grid's
    // pixel and line rather than CRS units.
    GDALSetGenImgProjTransformerDstGeoTransform(transformer_, grid.geotransform);
}

WarpedSourceBlocks::~WarpedSourceBlocks() {
    // Destroys only a transformer the constructor made; copying is deleted, so it is destroyed
    // once.
    if (transformer_ != nullptr) {
        GDALDestroyGenImgProjTransformer(transformer_);
    }
}

void WarpedSourceBlocks::keep_only(int row, int rows) {
    // Without a transformer, without bands, or for an empty request, every cached block stays.
    if (transformer_ == nullptr || bands_.empty() || rows < 1) {
        return;
    }
    // The grid's rows the warped VRT's blocks under the rows warp, in strips
    // as wide as the blocks: a rotation between the grids slants the source
    // window of a band of rows, and the strips' windows follow the slant.
    const int first = row / region_rows_ * region_rows_;
    const int end = std::min(height_, (row + rows + region_rows_ - 1) / region_rows_ *
                                          region_rows_);
    if (end <= first) {
        return;
    }
    // Rounded up, so the last strip may be narrower: width 1000 with 512-wide blocks gives strips
    // 0..512 and 512..1000.
    const int strips = (width_ + region_columns_ - 1) / region_columns_;
    // Each strip's outline in the source's pixels, sampled along its edges
    // as GDAL's warper samples a region's.
    constexpr int kSteps = 8;
    const int per_strip = 4 * kSteps;
    std::vector<double> x, y;
    x.reserve(static_cast<std::size_t>(strips) * per_strip);
    y.reserve(x.capacity());
    for (int strip = 0; strip < strips; ++strip) {
        const double left = static_cast<double>(strip) * region_columns_;
        const double right = std::min<double>(width_, left + region_columns_);
        // Each step adds one point on each edge, clockwise: the top from left to right, the right
        // edge downward, the bottom from right to left, and the left edge upward. That is 32
        // points per strip, with each corner taken once.
        for (int i = 0; i < kSteps; ++i) {
            const double across = left + (right - left) * i / kSteps;
            const double down = first + static_cast<double>(end - first) * i / kSteps;
            const double back = right - (right - left) * i / kSteps;
            const double up = end - static_cast<double>(end - first) * i / kSteps;
            x.insert(x.end(), {across, right, back, left});
            y.insert(y.end(), {static_cast<double>(first), down, static_cast<double>(end), up});
        }
    }
    std::vector<double> z(x.size(), 0.0);
    std::vector<int> success(x.size(), 0);
    // TRUE maps grid pixels back to source pixels in place in x and y; if the whole call fails,
    // every block is kept.
    if (!GDALGenImgProjTransform(transformer_, TRUE, static_cast<int>(x.size()), x.data(),
                                 y.data(), z.data(), success.data())) {
        return;
    }
    struct Box {
        double min_x, min_y, max_x, max_y;
    };
    std::vector<Box> boxes;
    boxes.reserve(static_cast<std::size_t>(strips));
    for (int strip = 0; strip < strips; ++strip) {
        const double infinity = std::numeric_limits<double>::infinity();
        Box box{infinity, infinity, -infinity, -infinity};
        // A strip's points are contiguous, per_strip of them starting at strip * per_strip.
        for (int k = strip * per_strip; k < (strip + 1) * per_strip; ++k) {
            const std::size_t i = static_cast<std::size_t>(k);
            if (!success[i] || !std::isfinite(x[i]) || !std::isfinite(y[i])) {
                return;  // an outline GDAL cannot trace: keep everything
            }
            box.min_x = std::fmin(box.min_x, x[i]);
            box.max_x = std::fmax(box.max_x, x[i]);
            box.min_y = std::fmin(box.min_y, y[i]);
            box.max_y = std::fmax(box.max_y, y[i]);
        }
        // The warper reaches beyond a region's outline by its kernel's
        // radius, widened as much as the source window is coarser or
        // taller than the region; and it reads the whole width (height) of
        // the source for a region whose window spans more than 90 % of it.
        const double columns =
            std::min<double>(width_, (strip + 1.0) * region_columns_) - strip * region_columns_;
        // How many source pixels one grid pixel covers across or down, at least 1. Example: a
        // 512-column strip whose source box is 1024 wide gives 2, so the margin is 16 + 8 = 24
        // source pixels.
        const double spread = std::fmax(1.0, std::fmax((box.max_x - box.min_x) / columns,
                                                       (box.max_y - box.min_y) / (end - first)));
        const double margin = 16.0 + 4.0 * std::ceil(spread);
        // Measured after clipping the box to the source, so an outline that runs off the source
        // still counts only the part it covers.
        const bool all_across = std::fmin(box.max_x, source_width_) - std::fmax(box.min_x, 0.0) >
                                0.9 * source_width_;
        const bool all_down = std::fmin(box.max_y, source_height_) - std::fmax(box.min_y, 0.0) >
                              0.9 * source_height_;
        box.min_x = all_across ? -infinity : box.min_x - margin;
        box.max_x = all_across ? infinity : box.max_x + margin;
        box.min_y = all_down ? -infinity : box.min_y - margin;
        box.max_y = all_down ? infinity : box.max_y + margin;
        boxes.push_back(box);
    }
    // Tests each cached block of each kept band against every strip's box; the strict comparisons
    // count a block that only touches a box edge as outside.
    for (const Band& entry : bands_) {
        for (int by = 0; by < entry.blocks_down; ++by) {
            const double top = static_cast<double>(by) * entry.block_height;
            const double bottom = top + entry.block_height;
            for (int bx = 0; bx < entry.blocks_across; ++bx) {
                const double left = static_cast<double>(bx) * entry.block_width;
                const double right = left + entry.block_width;
                bool needed = false;
                for (const Box& box : boxes) {
                    needed = needed || (left < box.max_x && right > box.min_x &&
                                        top < box.max_y && bottom > box.min_y);
                }
                if (!needed) {
                    // FALSE discards the cached block without writing it back; a later read that
                    // needs it decodes it again.
                    entry.band->FlushBlock(bx, by, FALSE);
                }
            }
        }
    }
}

}  // namespace vegidx
