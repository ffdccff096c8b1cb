// The quick look, drawn in-process through the same libgdal as the pipeline:
// an averaged downsample, then a colour relief with alpha, as a PNG.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <gdal_utils.h>

#include "engine/errors.h"
#include "engine/output/output_file.h"
#include "engine/engine.h"
#include "engine/text.h"
#include "engine/gdal/gdal.h"
#include "engine/output/writer.h"

namespace vegidx {

namespace {

// Brown at -1, yellow at 0, green at 1; NaN (nodata) transparent.
constexpr const char* kRamp =
    "-1 140 81 10 255\n"
    "0 255 235 60 255\n"
    "1 0 110 30 255\n"
    "nv 0 0 0 0\n";

// A /vsimem/ file that lives as long as this object.
struct MemoryFile {
    std::string path;
    explicit MemoryFile(std::string name) : path(std::move(name)) {}
    // Unlinks on every exit from preview(), including a throw, so no temporary stays in /vsimem/.
    ~MemoryFile() { VSIUnlink(path.c_str()); }
    // Copying is refused: two copies would unlink the same path, the first one while the other
    // still uses it.
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
};

// Lets std::unique_ptr release a GDAL options object through GDAL's own matching free function.
template <typename Options, void (*Free)(Options*)>
struct OptionsDeleter {
    void operator()(Options* options) const { Free(options); }
};

}  // namespace

// Returns the PNG's width and height in pixels, which are those of the downsampled raster.
std::pair<int, int> preview(const std::string& ndvi_file, const std::string& png_file,
                            int max_side) {
    GdalErrorScope gdal_errors;
    check_no_nul(ndvi_file, "ndvi_file");
    check_no_nul(png_file, "png_file");
    if (max_side < 1) {
        throw std::invalid_argument("max_side must be at least 1, not " + std::to_string(max_side));
    }
    register_drivers();
    // No .aux.xml beside the quick look or its temporary files.
    ThreadConfig no_sidecars("GDAL_PAM_ENABLED", "NO");

    // Cleared before each GDAL call so that gdal_reason() reflects this step's failure rather than
    // an earlier message.
    CPLErrorReset();
    GDALDatasetUniquePtr source(
        GDALDataset::Open(ndvi_file.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!source) {
        throw FileError("cannot open NDVI raster " + quoted(ndvi_file) + ": " + gdal_reason(), 0);
    }
    refuse_overwriting_input(png_file, ndvi_file);
    const int width = source->GetRasterXSize();
    const int height = source->GetRasterYSize();
    const int longest = width > height ? width : height;
    // Only shrinks, never enlarges: with 5000 by 3000 pixels and max_side 1000, the scale is 0.2,
    // giving 1000 by 600; a raster already within max_side keeps its size.
    const double scale = longest > max_side ? static_cast<double>(max_side) / longest : 1.0;
    // Rounds to the nearest whole pixel but never below 1: a side of 3 at scale 0.01 gives 0.53,
    // which truncates to 0 and is raised to 1.
    auto scaled = [scale](int side) {
        const long value = static_cast<long>(side * scale + 0.5);
        return static_cast<int>(value < 1 ? 1 : value);
    };
    const int out_width = scaled(width);
    const int out_height = scaled(height);

    const std::string tag = leftover_prefix(png_file);
    // Declared before `downsampled`, so that dataset is closed before this file is unlinked, since
    // locals are destroyed in reverse order.
    MemoryFile small("/vsimem/" + tag + "preview-small.tif");
    MemoryFile ramp("/vsimem/" + tag + "preview-ramp.txt");

    CPLStringList translate_arguments;
    // Averages the first band only, as Float32 with NaN declared as nodata, so the ramp's "nv"
    // entry catches nodata pixels.
    for (const char* argument : {"-of", "GTiff", "-r", "average", "-a_nodata", "nan", "-ot",
                                 "Float32", "-b", "1"}) {
        translate_arguments.AddString(argument);
    }
    translate_arguments.AddString("-outsize");
    translate_arguments.AddString(std::to_string(out_width).c_str());
    translate_arguments.AddString(std::to_string(out_height).c_str());
    std::unique_ptr<GDALTranslateOptions, OptionsDeleter<GDALTranslateOptions, GDALTranslateOptionsFree>>
        translate_options(GDALTranslateOptionsNew(translate_arguments.List(), nullptr));
    if (!translate_options) {
        throw std::runtime_error("cannot set up the preview's downsampling: " + gdal_reason());
    }
    CPLErrorReset();
    // Reused for the colour-relief call further down.
    int usage_error = FALSE;
    GDALDatasetUniquePtr downsampled(GDALDataset::FromHandle(
        GDALTranslate(small.path.c_str(), GDALDataset::ToHandle(source.get()),
                      translate_options.get(), &usage_error)));
    if (!downsampled) {
        throw std::runtime_error("cannot downsample " + quoted(ndvi_file) + " for the preview: " +
                                 gdal_reason());
    }

    // GDALDEMProcessing takes its colour table as a file path, so the ramp is written to an
    // in-memory file first.
    VSILFILE* handle = VSIFOpenL(ramp.path.c_str(), "wb");
    // A short write counts as a failure; the handle is closed before throwing so the file can be
    // unlinked.
    if (handle == nullptr ||
        VSIFWriteL(kRamp, 1, std::char_traits<char>::length(kRamp), handle) !=
            std::char_traits<char>::length(kRamp)) {
        if (handle != nullptr) {
            VSIFCloseL(handle);
        }
        throw std::runtime_error("cannot write the preview's colour ramp: " + gdal_reason());
    }
    VSIFCloseL(handle);

    CPLStringList relief_arguments;
    // With -alpha, the ramp's fourth column becomes an alpha band, which is what makes nodata
    // transparent.
    for (const char* argument : {"-alpha", "-of", "PNG"}) {
        relief_arguments.AddString(argument);
    }
    std::unique_ptr<GDALDEMProcessingOptions,
                    OptionsDeleter<GDALDEMProcessingOptions, GDALDEMProcessingOptionsFree>>
        relief_options(GDALDEMProcessingOptionsNew(relief_arguments.List(), nullptr));
    if (!relief_options) {
        throw std::runtime_error("cannot set up the preview's colour relief: " + gdal_reason());
    }
    // The PNG is written to output.gdal_path(), and commit() is reached only after every step has
    // succeeded.
    OutputFile output(png_file);
    CPLErrorReset();
    GDALDatasetUniquePtr png(GDALDataset::FromHandle(GDALDEMProcessing(
        output.gdal_path().c_str(), GDALDataset::ToHandle(downsampled.get()), "color-relief",
        ramp.path.c_str(), relief_options.get(), &usage_error)));
    if (!png) {
        throw std::runtime_error("cannot draw the preview " + quoted(png_file) + ": " +
                                 gdal_reason());
    }
    // Closed and checked before commit, so an error reported while closing throws and commit() is
    // skipped.
    close_checked(png, png_file);
    output.commit();
    return {out_width, out_height};
}

}  // namespace vegidx
