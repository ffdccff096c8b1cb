#include "engine/source/area_mask.h"

#include <cerrno>
#include <limits>
#include <stdexcept>

#include <cpl_conv.h>
#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "engine/errors.h"
#include "engine/gdal/gdal.h"
#include "engine/text.h"

namespace vegidx {

namespace {

bool is_polygonal(const OGRGeometry& geometry) {
    const OGRwkbGeometryType type = wkbFlatten(geometry.getGeometryType());
    return type == wkbPolygon || type == wkbMultiPolygon || type == wkbCurvePolygon ||
           type == wkbMultiSurface;
}

}  // namespace

AreaMask::AreaMask(const std::string& file, const OGRSpatialReference& target) : file_(file) {
    reset_gdal_errors();
    GDALDatasetUniquePtr dataset(GDALDataset::Open(
        file.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, nullptr, nullptr,
        nullptr));
    if (!dataset) {
        throw FileError("cannot read the area of interest " + quoted(file) + ": " +
                            gdal_reason(file),
                        0);
    }
    OGRSpatialReference into(target);
    into.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGREnvelope envelope;
    for (OGRLayer* layer : dataset->GetLayers()) {
        OGRSpatialReference from;
        if (const OGRSpatialReference* own = layer->GetSpatialRef()) {
            from = *own;
        } else {
            from.SetFromUserInput("OGC:CRS84");
        }
        from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        std::unique_ptr<OGRCoordinateTransformation> transform(
            OGRCreateCoordinateTransformation(&from, &into));
        if (!transform) {
            throw std::invalid_argument("cannot bring the area of interest " + quoted(file) +
                                        " into the scene's coordinate reference system: " +
                                        gdal_reason());
        }
        layer->ResetReading();
        for (auto& feature : *layer) {
            const OGRGeometry* geometry = feature->GetGeometryRef();
            if (geometry == nullptr || geometry->IsEmpty() || !is_polygonal(*geometry)) {
                continue;
            }
            std::unique_ptr<OGRGeometry> moved(geometry->clone());
            if (moved->transform(transform.get()) != OGRERR_NONE) {
                throw std::invalid_argument("cannot bring a polygon of the area of interest " +
                                            quoted(file) + " into the scene's coordinate "
                                            "reference system: " + gdal_reason());
            }
            OGREnvelope own;
            moved->getEnvelope(&own);
            envelope.Merge(own);
            polygons_.push_back(std::move(moved));
        }
    }
    if (polygons_.empty()) {
        throw std::invalid_argument("the area of interest " + quoted(file) +
                                    " holds no polygon");
    }
    char* wkt = nullptr;
    into.exportToWkt(&wkt);
    bounds_.crs = wkt != nullptr ? wkt : "";
    CPLFree(wkt);
    bounds_.west = envelope.MinX;
    bounds_.south = envelope.MinY;
    bounds_.east = envelope.MaxX;
    bounds_.north = envelope.MaxY;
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
    double transform[6] = {g[0] + row * g[2], g[1], g[2], g[3] + row * g[5], g[4], g[5]};
    canvas->SetGeoTransform(transform);
    std::vector<OGRGeometryH> handles;
    for (const auto& polygon : polygons_) {
        handles.push_back(OGRGeometry::ToHandle(polygon.get()));
    }
    const std::vector<double> burn(handles.size(), 1.0);
    const int band = 1;
    reset_gdal_errors();
    if (GDALRasterizeGeometries(GDALDataset::ToHandle(canvas.get()), 1, &band,
                                static_cast<int>(handles.size()), handles.data(), nullptr,
                                nullptr, burn.data(), nullptr, nullptr, nullptr) != CE_None) {
        throw std::runtime_error("cannot draw the area of interest " + quoted(file_) + " on " +
                                 rows_text(row, rows) + ": " + gdal_reason());
    }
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
