/*
 * Loads the polygons of every layer of a vector file, each keeping its layer's CRS, and draws them
 * chunk by chunk into one byte mask per slot, which apply uses to make outside pixels NaN.
 * bounds_in measures the polygons in another CRS on copies, leaving the stored ones untouched.
 * draw_in moves the stored polygons into the grid's CRS in place, and it must run before read,
 * because read burns them with the grid's geotransform alone. For each slot, read fills the marks
 * that the following apply on that slot uses.
 */
#include "engine/source/area_mask.h"

#include <cerrno>
#include <limits>
#include <stdexcept>

#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "engine/errors.h"
#include "engine/gdal/gdal.h"
#include "engine/text.h"

namespace vegidx {

namespace {

// wkbFlatten drops Z and M, so 3D polygons count; points, lines and geometry collections are
// skipped even when they hold polygons.
bool is_polygonal(const OGRGeometry& geometry) {
    const OGRwkbGeometryType type = wkbFlatten(geometry.getGeometryType());
    return type == wkbPolygon || type == wkbMultiPolygon || type == wkbCurvePolygon ||
           type == wkbMultiSurface;
}

}  // namespace

AreaMask::AreaMask(const std::string& file) : file_(file) {
    reset_gdal_errors();
    GDALDatasetUniquePtr dataset(GDALDataset::Open(
        file.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, nullptr, nullptr,
        nullptr));
    if (!dataset) {
        throw FileError("cannot read the area of interest " + quoted(file) + ": " +
                            gdal_reason(file),
                        0);
    }
    for (OGRLayer* layer : dataset->GetLayers()) {
        // One reference system per layer, shared by its polygons: assignSpatialReference takes a
        // reference of its own, so the Release at the layer's end drops only this constructor's
        // reference.
        OGRSpatialReference* from = new OGRSpatialReference();
        if (const OGRSpatialReference* own = layer->GetSpatialRef()) {
            *from = *own;
        } else {
            from->SetFromUserInput("OGC:CRS84");
        }
        // Traditional GIS order keeps x as longitude or easting whatever axis order the CRS's
        // authority gives, matching the order bring transforms into.
        from->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        layer->ResetReading();
        for (auto& feature : *layer) {
            const OGRGeometry* geometry = feature->GetGeometryRef();
            // Missing, empty and non-polygonal geometries are skipped without a word; only a file
            // left with no polygon at all throws.
            if (geometry == nullptr || geometry->IsEmpty() || !is_polygonal(*geometry)) {
                continue;
            }
            std::unique_ptr<OGRGeometry> polygon(geometry->clone());
            polygon->assignSpatialReference(from);
            polygons_.push_back(std::move(polygon));
        }
        from->Release();
    }
    if (polygons_.empty()) {
        throw std::invalid_argument("the area of interest " + quoted(file) +
                                    " holds no polygon");
    }
}

namespace {

// `polygon` brought from its own CRS into `srs`, in place.
void bring(OGRGeometry& polygon, const OGRSpatialReference& srs, const std::string& file) {
    // A copy, so that setting the axis order leaves the caller's reference untouched.
    OGRSpatialReference into(srs);
    into.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> transform(
        OGRCreateCoordinateTransformation(polygon.getSpatialReference(), &into));
    // A transformation that cannot be built, or any point that fails, throws; in draw_in the
    // polygons before the failing one are then already moved.
    if (!transform || polygon.transform(transform.get()) != OGRERR_NONE) {
        throw std::invalid_argument("cannot bring a polygon of the area of interest " +
                                    quoted(file) + " into the scene's coordinate reference "
                                    "system: " + gdal_reason());
    }
}

AreaBounds bounds_of(const std::vector<std::unique_ptr<OGRGeometry>>& polygons,
                     const OGRSpatialReference& srs) {
    OGREnvelope envelope;
    for (const auto& polygon : polygons) {
        OGREnvelope own;
        polygon->getEnvelope(&own);
        envelope.Merge(own);
    }
    AreaBounds bounds;
    // The box carries the WKT of `srs`, so whoever reads it takes its bounds in the CRS they were
    // measured in.
    bounds.crs = wkt_of(srs);
    bounds.west = envelope.MinX;
    bounds.south = envelope.MinY;
    bounds.east = envelope.MaxX;
    bounds.north = envelope.MaxY;
    return bounds;
}

}  // namespace

AreaBounds AreaMask::bounds_in(const OGRSpatialReference& srs) const {
    std::vector<std::unique_ptr<OGRGeometry>> moved;
    for (const auto& polygon : polygons_) {
        moved.emplace_back(polygon->clone());
        bring(*moved.back(), srs, file_);
    }
    return bounds_of(moved, srs);
}

AreaBounds AreaMask::draw_in(const OGRSpatialReference& srs) {
    reset_gdal_errors();
    for (const auto& polygon : polygons_) {
        bring(*polygon, srs, file_);
    }
    return bounds_of(polygons_, srs);
}

AreaMask::~AreaMask() = default;

void AreaMask::read(int slot, int row, int rows, const Grid& grid) {
    GDALDriver* memory = GetGDALDriverManager()->GetDriverByName("MEM");
    if (memory == nullptr) {
        throw std::runtime_error("GDAL has no MEM driver to draw the area of interest with");
    }
    reset_gdal_errors();
    GDALDatasetUniquePtr canvas(memory->Create("", grid.width, rows, 1, GDT_Byte, nullptr));
    if (!canvas) {
        throw std::runtime_error("cannot draw the area of interest: " + gdal_reason());
    }
    const double* g = grid.geotransform;
    // The canvas origin moves down by `row` rows: x by row × g[2] and y by row × g[5]. For
    // example, row 256 of a north-up grid with g[5] = -10 puts the canvas top 2560 units below the
    // grid's top.
    double transform[6] = {g[0] + row * g[2], g[1], g[2], g[3] + row * g[5], g[4], g[5]};
    canvas->SetGeoTransform(transform);
    std::vector<OGRGeometryH> handles;
    for (const auto& polygon : polygons_) {
        handles.push_back(OGRGeometry::ToHandle(polygon.get()));
    }
    // Every polygon burns 1 into the zero-filled MEM canvas. Without ALL_TOUCHED, GDAL burns only
    // pixels whose centre lies inside, and a null transformer takes the coordinates in the
    // canvas's own georeferencing.
    const std::vector<double> burn(handles.size(), 1.0);
    const int band = 1;
    reset_gdal_errors();
    if (GDALRasterizeGeometries(GDALDataset::ToHandle(canvas.get()), 1, &band,
                                static_cast<int>(handles.size()), handles.data(), nullptr,
                                nullptr, burn.data(), nullptr, nullptr, nullptr) != CE_None) {
        throw std::runtime_error("cannot draw the area of interest " + quoted(file_) + " on " +
                                 rows_text(row, rows) + ": " + gdal_reason());
    }
    // The slot's buffer is reused from chunk to chunk: one byte per pixel, row-major, width × rows
    // long, kept until the next read on that slot.
    std::vector<unsigned char>& inside = inside_[slot];
    inside.resize(static_cast<std::size_t>(grid.width) * rows);
    if (canvas->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, grid.width, rows, inside.data(),
                                           grid.width, rows, GDT_Byte, 0, 0,
                                           nullptr) != CE_None) {
        throw std::runtime_error("cannot draw the area of interest: " + gdal_reason());
    }
}

void AreaMask::apply(int slot, std::size_t start, std::size_t count, float* const* planes,
                     int plane_count) const {
    // `start` and `count` index the chunk in the same row-major order as the planes. Outside
    // pixels become NaN in every plane, and inside ones keep their value, NaN included.
    const unsigned char* inside = inside_[slot].data() + start;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int p = 0; p < plane_count; ++p) {
        float* values = planes[p] + start;
        for (std::size_t i = 0; i < count; ++i) {
            values[i] = inside[i] != 0 ? values[i] : nan;
        }
    }
}

}  // namespace vegidx
