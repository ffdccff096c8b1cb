#include "engine/source/target_grid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_alg.h>
#include <gdal_utils.h>

#include "engine/gdal/gdal.h"
#include "engine/source/window.h"
#include "engine/text.h"

namespace vegidx {

namespace {

struct WarpOptionsFree {
    void operator()(GDALWarpAppOptions* options) const { GDALWarpAppOptionsFree(options); }
};

std::string wkt_of(const OGRSpatialReference& srs) {
    char* wkt = nullptr;
    srs.exportToWkt(&wkt);
    std::string text = wkt != nullptr ? wkt : "";
    CPLFree(wkt);
    return text;
}

}  // namespace

AreaBounds scene_bounds(GDALDataset& dataset) {
    double g[6] = {0, 1, 0, 0, 0, 1};
    dataset.GetGeoTransform(g);
    AreaBounds bounds;
    const double x1 = g[0] + dataset.GetRasterXSize() * g[1];
    const double y1 = g[3] + dataset.GetRasterYSize() * g[5];
    bounds.west = std::fmin(g[0], x1);
    bounds.east = std::fmax(g[0], x1);
    bounds.south = std::fmin(g[3], y1);
    bounds.north = std::fmax(g[3], y1);
    const OGRSpatialReference* srs = dataset.GetSpatialRef();
    bounds.crs = srs != nullptr ? wkt_of(*srs) : "";
    return bounds;
}

Grid target_grid(const TargetGrid& target, const AreaBounds& bounds, GDALDataset& scene) {
    const OGRSpatialReference* scene_srs = scene.GetSpatialRef();
    if (scene_srs == nullptr || scene_srs->IsEmpty()) {
        throw std::invalid_argument("the scene has no coordinate reference system, which a "
                                    "target grid needs");
    }
    auto srs = std::make_shared<OGRSpatialReference>();
    if (target.crs.empty()) {
        *srs = *scene_srs;
    } else if (target.crs == "utm") {
        OGRSpatialReference geographic;
        geographic.SetFromUserInput("OGC:CRS84");
        double lonlat[4];
        bounds_in(bounds, geographic, "longitude and latitude", lonlat);
        const double longitude = (lonlat[0] + lonlat[2]) / 2.0;
        const double latitude = (lonlat[1] + lonlat[3]) / 2.0;
        int zone = static_cast<int>(std::floor((longitude + 180.0) / 6.0)) + 1;
        zone = zone < 1 ? 1 : zone > 60 ? 60 : zone;
        srs->importFromEPSG((latitude >= 0.0 ? 32600 : 32700) + zone);
    } else if (srs->SetFromUserInput(target.crs.c_str()) != OGRERR_NONE) {
        throw std::invalid_argument("the coordinate reference system " + quoted(target.crs) +
                                    " is not one GDAL reads");
    }
    srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    double resolution_x = target.resolution_x;
    double resolution_y = target.resolution_y;
    if (resolution_x == 0.0) {
        double g[6] = {0, 1, 0, 0, 0, 1};
        scene.GetGeoTransform(g);
        if (srs->IsSame(scene_srs)) {
            resolution_x = std::fabs(g[1]);
            resolution_y = std::fabs(g[5]);
        } else {
            // GDAL's suggestion: the scene's pixel size as the target CRS sees it.
            const std::string wkt = wkt_of(*srs);
            void* transformer = GDALCreateGenImgProjTransformer(
                GDALDataset::ToHandle(&scene), nullptr, nullptr, wkt.c_str(), FALSE, 0.0, 0);
            double suggested[6];
            int columns = 0, rows = 0;
            const bool ok =
                transformer != nullptr &&
                GDALSuggestedWarpOutput(GDALDataset::ToHandle(&scene), GDALGenImgProjTransform,
                                        transformer, suggested, &columns, &rows) == CE_None;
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
    bounds_in(bounds, *srs, "the target coordinate reference system", box);
    // Edges on the anchor plus whole multiples of the resolution.
    const double ax = target.anchor_x, ay = target.anchor_y;
    const double x0 = ax + std::floor((box[0] - ax) / resolution_x + kEdgeTolerance) * resolution_x;
    const double x1 = ax + std::ceil((box[2] - ax) / resolution_x - kEdgeTolerance) * resolution_x;
    const double y0 = ay + std::floor((box[1] - ay) / resolution_y + kEdgeTolerance) * resolution_y;
    const double y1 = ay + std::ceil((box[3] - ay) / resolution_y - kEdgeTolerance) * resolution_y;
    const double columns = std::max(1.0, std::round((x1 - x0) / resolution_x));
    const double rows = std::max(1.0, std::round((y1 - y0) / resolution_y));
    const double largest = std::numeric_limits<int>::max();
    if (columns > largest || rows > largest) {
        throw std::invalid_argument("the grid would be " + number_text(columns) + " x " +
                                    number_text(rows) + " pixels, more than 2^31 - 1 a side");
    }
    Grid grid;
    grid.width = static_cast<int>(columns);
    grid.height = static_cast<int>(rows);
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
    double source_size = std::fabs(g[1]);
    if (srs != nullptr && grid.srs && !srs->IsSame(grid.srs.get())) {
        void* transformer = GDALCreateGenImgProjTransformer(
            GDALDataset::ToHandle(&source), nullptr, nullptr, grid.crs.c_str(), FALSE, 0.0, 0);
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
    return grid.geotransform[1] >= 2.0 * source_size * (1.0 - kEdgeTolerance) ? "average"
                                                                              : "bilinear";
}

GDALDatasetUniquePtr warped_vrt(GDALDataset& source, const Grid& grid,
                                const CPLStringList& arguments, bool with_crs) {
    CPLStringList all(arguments);
    for (const char* argument : {"-of", "VRT", "-ovr", "NONE"}) {
        all.AddString(argument);
    }
    if (with_crs) {
        all.AddString("-t_srs");
        all.AddString(grid.crs.c_str());
    }
    all.AddString("-te");
    const double* g = grid.geotransform;
    for (const double value : {g[0], g[3] + grid.height * g[5], g[0] + grid.width * g[1], g[3]}) {
        all.AddString(number_text(value).c_str());
    }
    all.AddString("-ts");
    all.AddString(std::to_string(grid.width).c_str());
    all.AddString(std::to_string(grid.height).c_str());
    reset_gdal_errors();
    std::unique_ptr<GDALWarpAppOptions, WarpOptionsFree> options(
        GDALWarpAppOptionsNew(all.List(), nullptr));
    if (!options) {
        return nullptr;
    }
    GDALDatasetH handle = GDALDataset::ToHandle(&source);
    int usage_error = FALSE;
    return GDALDatasetUniquePtr(
        GDALDataset::FromHandle(GDALWarp("", nullptr, 1, &handle, options.get(), &usage_error)));
}

GDALDatasetUniquePtr warped_onto(GDALDataset& source, const std::string& path, const Grid& grid,
                                 const std::string& resampling, const std::string& nodata) {
    CPLStringList arguments;
    // Warped a band of rows at a time, on every core: blocks as wide as
    // the grid (up to 8192 pixels), so that a chunk of rows is a few warps.
    for (const char* argument : {"-ot", "Float32", "-dstnodata", "nan", "-wo",
                                 "INIT_DEST=NO_DATA", "-wo", "NUM_THREADS=ALL_CPUS", "-co",
                                 "BLOCKYSIZE=64"}) {
        arguments.AddString(argument);
    }
    arguments.AddString("-co");
    arguments.AddString(("BLOCKXSIZE=" + std::to_string(std::min(grid.width, 8192))).c_str());
    arguments.AddString("-r");
    arguments.AddString(resampling.c_str());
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

}  // namespace vegidx
