#include "engine/source/cloud_mask.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_utils.h>
#include <ogr_spatialref.h>

#include "engine/compute/clones.h"
#include "engine/errors.h"
#include "engine/source/band_reader.h"
#include "engine/source/target_grid.h"
#include "engine/text.h"
#include "engine/gdal/gdal.h"
#include "engine/gdal/network.h"

namespace vegidx {

namespace {

// Classes up to this value are looked up in a table; larger ones searched.
constexpr int kTableSize = 65536;

bool empty_srs(const OGRSpatialReference* srs) { return srs == nullptr || srs->IsEmpty(); }

// Each mark twice, into `width` flags (the last once when width is odd):
// a pair at a time, which the compiler vectorises.
VEGIDX_X86_CLONES void repeat_twice(const unsigned char* __restrict marks, int width,
                                    unsigned char* __restrict flags) {
    const int pairs = width / 2;
    for (int k = 0; k < pairs; ++k) {
        const std::uint16_t pair = static_cast<std::uint16_t>(marks[k] * 0x0101u);
        std::memcpy(flags + 2 * k, &pair, 2);
    }
    if (width % 2 != 0) {
        flags[width - 1] = marks[pairs];
    }
}

// NaN where `marks` is not 0.
VEGIDX_X86_CLONES void blank_marked(const unsigned char* __restrict marks, std::size_t count,
                                    float* __restrict values) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t j = 0; j < count; ++j) {
        values[j] = marks[j] != 0 ? nan : values[j];
    }
}

std::string extent_text(const double* extent) {
    char text[160];
    std::snprintf(text, sizeof text, "(%.10g, %.10g, %.10g, %.10g)", extent[0], extent[1],
                  extent[2], extent[3]);
    return text;
}

// xmin, ymin, xmax, ymax of a north-up grid (rotation ignored).
void extent_of(const double* g, int width, int height, double* extent) {
    const double x0 = g[0], x1 = g[0] + g[1] * width;
    const double y0 = g[3], y1 = g[3] + g[5] * height;
    extent[0] = std::min(x0, x1);
    extent[1] = std::min(y0, y1);
    extent[2] = std::max(x0, x1);
    extent[3] = std::max(y0, y1);
}

// "x0,y0 .. x1,y1" of an extent (xmin, ymin, xmax, ymax).
std::string corners_text(const double* extent) {
    char text[160];
    std::snprintf(text, sizeof text, "%.10g,%.10g .. %.10g,%.10g", extent[0], extent[1],
                  extent[2], extent[3]);
    return text;
}

// Whether the mask's grid (geotransform `mask`, width x height pixels)
// covers the centre of every pixel of the bands' grid: the centres of the
// bands' corner pixels, in the mask's pixel coordinates, lie within it (the
// centres of the others lie between them), give or take a millionth of a
// mask pixel. A centre outside would find no mask value; nearest-neighbour
// resampling also takes a pixel's value at its centre.
bool covers_pixel_centres(const double* mask, int mask_width, int mask_height,
                          const double* bands, int width, int height) {
    double inverse[6];
    if (!GDALInvGeoTransform(const_cast<double*>(mask), inverse)) {
        return false;
    }
    constexpr double slack = 1e-6;
    for (const double column : {0.5, width - 0.5}) {
        for (const double row : {0.5, height - 0.5}) {
            const double x = bands[0] + column * bands[1] + row * bands[2];
            const double y = bands[3] + column * bands[4] + row * bands[5];
            const double mask_column = inverse[0] + x * inverse[1] + y * inverse[2];
            const double mask_row = inverse[3] + x * inverse[4] + y * inverse[5];
            if (!(mask_column >= -slack && mask_column <= mask_width + slack &&
                  mask_row >= -slack && mask_row <= mask_height + slack)) {
                return false;
            }
        }
    }
    return true;
}

bool near(double a, double b, double unit) { return std::fabs(a - b) <= 1e-9 * std::fabs(unit); }

// How many output pixels one mask pixel spans each way, when the mask's grid
// starts where the bands' does and its pixels are a whole multiple of theirs;
// 0 otherwise.
int integer_factor(const double* bands, const double* mask) {
    if (bands[2] != 0.0 || bands[4] != 0.0 || mask[2] != 0.0 || mask[4] != 0.0 ||
        bands[1] == 0.0 || bands[5] == 0.0) {
        return 0;
    }
    const double ratio = mask[1] / bands[1];
    const double rounded = std::round(ratio);
    if (rounded < 1.0 || rounded > 1 << 20) {
        return 0;
    }
    const int factor = static_cast<int>(rounded);
    if (!near(mask[1], factor * bands[1], mask[1]) || !near(mask[5], factor * bands[5], mask[5]) ||
        !near(mask[0], bands[0], bands[1]) || !near(mask[3], bands[3], bands[5])) {
        return 0;
    }
    return factor;
}

}  // namespace

CloudMask::CloudMask(const CloudMaskRule& rule, const Grid& grid, const std::string& bands_path,
                     bool product_input, bool grid_asked, const Grid* bands_grid,
                     HoldAllowance* hold)
    : rule_(rule), width_(grid.width), height_(grid.height), path_(rule.file) {
    // A mask warped onto an asked grid reaches beyond its blocks: nothing held.
    held_ = held_if_remote(rule.file, grid_asked ? nullptr : hold);
    try {
        dataset_ = open_input(rule.file, 1, product_input, held_.get());
    } catch (const FileError& error) {
        // The inputs' text, saying which file this is.
        std::string message = error.what();
        const char* input = "cannot open input raster";
        if (starts_with(message, input)) {
            message = "cannot open the cloud mask" + message.substr(std::strlen(input));
        }
        throw FileError(message, error.error_number, error.filename);
    }
    GDALRasterBand* band = band_of(*dataset_, rule.file, "mask_band", rule.band);
    const std::string files = "the cloud mask " + quoted(rule.file) + " and the red file " +
                              quoted(bands_path);

    const OGRSpatialReference* mask_srs = dataset_->GetSpatialRef();
    // Onto a grid the call asks for, in another CRS, the mask is warped too
    // (nearest class); otherwise another CRS is an error.
    const bool reproject = grid_asked && !empty_srs(mask_srs) && !empty_srs(grid.srs.get()) &&
                           !mask_srs->IsSame(grid.srs.get());
    if (!reproject && (empty_srs(mask_srs) != empty_srs(grid.srs.get()) ||
                       (!empty_srs(mask_srs) && !mask_srs->IsSame(grid.srs.get())))) {
        throw std::invalid_argument(files + " differ in coordinate reference system: " +
                                    srs_label(mask_srs) + " and " + srs_label(grid.srs.get()) +
                                    "; vegidx does not reproject");
    }
    double mask_transform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    dataset_->GetGeoTransform(mask_transform);
    const int mask_width = dataset_->GetRasterXSize();
    const int mask_height = dataset_->GetRasterYSize();
    // What the mask must cover: the output's pixels, or onto an asked grid
    // the bands' own pixels (the rest of the grid is NaN whatever the mask).
    const Grid& covered = grid_asked && bands_grid != nullptr ? *bands_grid : grid;
    double band_extent[4], mask_extent[4];
    extent_of(covered.geotransform, covered.width, covered.height, band_extent);
    extent_of(mask_transform, mask_width, mask_height, mask_extent);
    if (!reproject && !(mask_extent[0] < band_extent[2] && band_extent[0] < mask_extent[2] &&
          mask_extent[1] < band_extent[3] && band_extent[1] < mask_extent[3])) {
        throw std::invalid_argument(files + " do not overlap: extents " +
                                    extent_text(mask_extent) + " and " +
                                    extent_text(band_extent));
    }
    if (!reproject && !covers_pixel_centres(mask_transform, mask_width, mask_height,
                                            covered.geotransform, covered.width,
                                            covered.height)) {
        throw std::invalid_argument(
            "the cloud mask " + quoted(rule.file) + " covers " + corners_text(mask_extent) +
            " but the bands (the red file " + quoted(bands_path) + ") cover " +
            corners_text(band_extent) +
            ": the pixels outside the mask would be masked for want of a mask value");
    }

    factor_ = reproject ? 0 : integer_factor(grid.geotransform, mask_transform);
    if (factor_ > 0 && static_cast<std::int64_t>(mask_width) * factor_ >= width_ &&
        static_cast<std::int64_t>(mask_height) * factor_ >= height_) {
        band_ = band;
        mask_height_ = mask_height;
    } else {
        // Any other grid: nearest neighbour onto the bands' grid, by GDAL.
        const double* g = grid.geotransform;
        if (g[2] != 0.0 || g[4] != 0.0 || g[1] <= 0.0 || g[5] >= 0.0) {
            throw std::invalid_argument(
                "the cloud mask " + quoted(rule.file) + " is not on the grid of the red file " +
                quoted(bands_path) + ", and vegidx resamples a mask only onto a north-up grid");
        }
        factor_ = 1;
        CPLStringList arguments;
        arguments.AddString("-r");
        arguments.AddString("near");
        warped_ = warped_vrt(*dataset_, grid, arguments, reproject);
        if (!warped_ || warped_->GetRasterCount() < rule.band) {
            throw std::runtime_error("cannot resample the cloud mask " + quoted(rule.file) +
                                     ": " + gdal_reason());
        }
        band_ = warped_->GetRasterBand(rule.band);
        mask_height_ = height_;
    }

    consumed_.add(warped_ ? *warped_ : *dataset_);

    // Which values mark which way. Byte and UInt16 masks (SCL, QA bands) are
    // read as UInt16 and classified by table; others as double.
    const GDALDataType type = band_->GetRasterDataType();
    small_ = type == GDT_Byte || type == GDT_UInt16;
    const bool bits = rule_.kind == CloudMaskRule::Kind::bits;
    // A Byte mask's values need 256 entries; a composite holds a mask per scene.
    const int entries = type == GDT_Byte ? 256 : kTableSize;
    table_.assign(static_cast<std::size_t>(entries), 0);
    for (const int value : rule_.values) {
        const bool no_data = std::find(rule_.undilated.begin(), rule_.undilated.end(), value) !=
                             rule_.undilated.end();
        const unsigned char flag = no_data ? kNoData : kCloud;
        if (bits) {
            (no_data ? nodata_bits_ : cloud_bits_) |= std::uint64_t{1} << value;
        } else if (value < entries) {
            table_[value] |= flag;
        }
    }
    if (bits) {
        for (int value = 0; value < entries; ++value) {
            table_[value] = classify_value(value);
        }
    }
}

CloudMask::~CloudMask() = default;

void CloudMask::hold(int first, int rows) {
    if (held_ && !warped_ && rows > 0) {
        // The mask rows the output's rows and the dilation reach.
        const int top = std::max(0, first - rule_.dilate) / factor_;
        const int end = (first + rows + rule_.dilate + factor_ - 1) / factor_;
        const int columns = (width_ + factor_ - 1) / factor_;
        held_->hold_blocks(*dataset_, {rule_.band}, 0, top, columns, end - top);
    }
}

void CloudMask::trim() {
    std::vector<double>().swap(values_);
    std::vector<std::uint16_t>().swap(small_values_);
    std::vector<unsigned char>().swap(marks_);
    std::vector<int>().swap(cloud_counts_);
    for (Slot& slot : slots_) {
        std::vector<unsigned char>().swap(slot.flags);
    }
    // Chunks come in row order: mask rows above the next chunk's first row
    // (less the dilation's reach) are not needed again.
    const std::size_t width = static_cast<std::size_t>(width_);
    const int needed = static_cast<int>(
        std::max<std::int64_t>(0, std::int64_t{next_row_} - rule_.dilate) / factor_);
    if (needed > window_first_ && window_rows_ > 0) {
        const int dropped = std::min(window_rows_, needed - window_first_);
        std::memmove(window_.data(), window_.data() + dropped * width,
                     (window_rows_ - dropped) * width);
        window_first_ += dropped;
        window_rows_ -= dropped;
    }
    window_.resize(static_cast<std::size_t>(window_rows_) * width);
    window_.shrink_to_fit();
    // GDAL's cached blocks of the mask, the one a chunk ended in too: decoded
    // again should the next chunk need it. Not over the network, where that
    // would fetch its bytes again.
    if (is_network_path(path_)) {
        return;
    }
    for (GDALDataset* dataset : {warped_.get(), dataset_.get()}) {
        for (int number = 1; dataset != nullptr && number <= dataset->GetRasterCount(); ++number) {
            if (dataset->GetRasterBand(number)->FlushCache(false) != CE_None) {
                throw std::runtime_error("failed to drop the cached blocks of the cloud mask " +
                                         quoted(path_) + ": " + gdal_reason());
            }
        }
    }
}

unsigned char CloudMask::classify_value(double value) const {
    if (value != value) {
        return 0;
    }
    if (rule_.kind == CloudMaskRule::Kind::bits) {
        if (value != std::floor(value) || value <= -9.2e18 || value >= 1.8e19) {
            return 0;
        }
        // Negative values of signed types: their two's complement bits.
        const std::uint64_t stored =
            value < 0 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(value))
                      : static_cast<std::uint64_t>(value);
        return static_cast<unsigned char>(((stored & nodata_bits_) ? kNoData : 0) |
                                          ((stored & cloud_bits_) ? kCloud : 0));
    }
    if (value >= 0 && value < static_cast<double>(table_.size()) && value == std::floor(value)) {
        return table_[static_cast<int>(value)];
    }
    unsigned char flags = 0;
    for (const int candidate : rule_.values) {
        if (value == candidate) {
            const bool no_data = std::find(rule_.undilated.begin(), rule_.undilated.end(),
                                           candidate) != rule_.undilated.end();
            flags |= no_data ? kNoData : kCloud;
        }
    }
    return flags;
}

// One mask row's marks (per mask column) to flags at output width, the
// cloud flag grown by `dilate` columns each way.
void CloudMask::expand(const unsigned char* marks, unsigned char* flags) {
    if (factor_ == 1) {
        std::memcpy(flags, marks, static_cast<std::size_t>(width_));
    } else if (factor_ == 2) {
        repeat_twice(marks, width_, flags);
    } else {
        for (int column = 0, first = 0; first < width_; ++column, first += factor_) {
            const int end = std::min(width_, first + factor_);
            for (int c = first; c < end; ++c) {
                flags[c] = marks[column];
            }
        }
    }
    const int reach = rule_.dilate;
    if (reach == 0) {
        return;
    }
    // The cloud flag of column c becomes whether any column in
    // [c - reach, c + reach] is cloud: from a running count.
    std::vector<int>& clouds = cloud_counts_;
    clouds.assign(static_cast<std::size_t>(width_) + 1, 0);
    for (int c = 0; c < width_; ++c) {
        clouds[c + 1] = clouds[c] + ((flags[c] & kCloud) ? 1 : 0);
    }
    for (int c = 0; c < width_; ++c) {
        const int low = c > reach ? c - reach : 0;
        const int high = width_ - c > reach ? c + reach + 1 : width_;
        const int cloud = clouds[high] - clouds[low] > 0 ? kCloud : 0;
        flags[c] = static_cast<unsigned char>((flags[c] & kNoData) | cloud);
    }
}

void CloudMask::load(int first, int last) {
    const std::size_t width = static_cast<std::size_t>(width_);
    if (window_rows_ == 0 || first >= window_first_ + window_rows_) {
        window_first_ = first;
        window_rows_ = 0;
    } else if (first > window_first_) {
        const int dropped = first - window_first_;
        std::memmove(window_.data(), window_.data() + dropped * width,
                     (window_rows_ - dropped) * width);
        window_first_ = first;
        window_rows_ -= dropped;
    }
    const int from = window_first_ + window_rows_;
    if (last < from) {
        return;
    }
    const int rows = last - from + 1;
    const int columns = (width_ + factor_ - 1) / factor_;
    const std::size_t count = static_cast<std::size_t>(columns) * rows;
    void* buffer = nullptr;
    if (small_) {
        small_values_.resize(count);
        buffer = small_values_.data();
    } else {
        values_.resize(count);
        buffer = values_.data();
    }
    CPLErrorReset();
    if (band_->RasterIO(GF_Read, 0, from, columns, rows, buffer, columns, rows,
                        small_ ? GDT_UInt16 : GDT_Float64, 0, 0, nullptr) != CE_None) {
        throw std::runtime_error("failed to read " + rows_text(from, rows) + " of the cloud mask " +
                                 quoted(path_) + ": " + gdal_reason());
    }
    window_.resize((window_rows_ + rows) * width);
    marks_.resize(static_cast<std::size_t>(columns));
    for (int r = 0; r < rows; ++r) {
        const std::size_t at = static_cast<std::size_t>(r) * columns;
        if (small_) {
            for (int column = 0; column < columns; ++column) {
                marks_[column] = table_[small_values_[at + column]];
            }
        } else {
            for (int column = 0; column < columns; ++column) {
                marks_[column] = classify_value(values_[at + column]);
            }
        }
        expand(marks_.data(), window_.data() + (window_rows_ + r) * width);
    }
    window_rows_ += rows;
    // Blocks wholly above the window are not needed again.
    consumed_.release_above(window_first_);
}

void CloudMask::read(int slot, int row, int rows) {
    const int reach = rule_.dilate;
    const int top = static_cast<int>(std::max<std::int64_t>(0, std::int64_t{row} - reach));
    const int bottom =
        static_cast<int>(std::min<std::int64_t>(height_ - 1, std::int64_t{row} + rows - 1 + reach));
    const int first = top / factor_;
    const int last = std::min(bottom / factor_, mask_height_ - 1);
    load(first, last);
    next_row_ = row + rows;
    Slot& held = slots_[slot];
    held.row = row;
    held.first = first;
    const std::size_t width = static_cast<std::size_t>(width_);
    held.flags.assign(window_.begin() + (first - window_first_) * width,
                      window_.begin() + (last - window_first_ + 1) * width);
}

void CloudMask::apply(int slot, std::size_t start, std::size_t count, float* const* planes,
                      int plane_count) const {
    const Slot& held = slots_[slot];
    const std::size_t width = static_cast<std::size_t>(width_);
    const int reach = rule_.dilate;
    const std::size_t end = start + count;
    std::size_t index = start;
    while (index < end) {
        const int row = held.row + static_cast<int>(index / width);
        const std::size_t column = index % width;
        const std::size_t stop = std::min(end, index - column + width);
        const int top = static_cast<int>(std::max<std::int64_t>(0, std::int64_t{row} - reach));
        const int bottom =
            static_cast<int>(std::min<std::int64_t>(height_ - 1, std::int64_t{row} + reach));
        const int low = top / factor_ - held.first;
        const int high = bottom / factor_ - held.first;
        const unsigned char* own = held.flags.data() + (row / factor_ - held.first) * width;
        // Column by column in runs of kRun, so that each loop vectorises: the
        // marks of the run, then a select.
        constexpr std::size_t kRun = 1024;
        unsigned char marks[kRun];
        for (std::size_t c = column, i = index; i < stop;) {
            const std::size_t n = std::min(kRun, stop - i);
            for (std::size_t j = 0; j < n; ++j) {
                marks[j] = own[c + j] & kNoData;
            }
            for (int r = low; r <= high; ++r) {
                const unsigned char* flags = held.flags.data() + r * width + c;
                for (std::size_t j = 0; j < n; ++j) {
                    marks[j] |= flags[j] & kCloud;
                }
            }
            for (int p = 0; p < plane_count; ++p) {
                blank_marked(marks, n, planes[p] + i);
            }
            c += n;
            i += n;
        }
        index = stop;
    }
}

}  // namespace vegidx
