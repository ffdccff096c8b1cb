// The output of one call, from its creation to its commit: the creation
// options, the dataset on the source's grid, the rows as they come, a COG's
// scratch file and overview pyramid, provenance, closing, and putting the
// file in place atomically. Nothing of it is left behind when the call fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <cpl_progress.h>
#include <cpl_string.h>
#include <gdal_priv.h>

#include "engine/grid.h"
#include "engine/output/output_file.h"
#include "engine/gdal/gdal.h"
#include "engine/output/writer.h"
#include "engine/request.h"

namespace vegidx {

class Output {
public:
    // Creates the output on `grid` (a COG's pixels go first to a tiled
    // GeoTIFF, which the COG driver then copies with overviews). With
    // `declare_nodata` it declares its nodata; with `provenance` it counts
    // the NaN it is given and records the request's metadata. Throws as
    // output_options, OutputFile and create_output do.
    Output(const Request& request, const Grid& grid, int threads, bool declare_nodata,
           bool provenance);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // The share of a call's progress that the rows take: a COG's copy takes
    // the rest.
    double rows_share() const { return cog_ ? 0.5 : 1.0; }

    // Whether writing rows is work of its own (compressing them), which a
    // thread may do beside the computing; a COG's rows go to an uncompressed
    // scratch file first.
    bool encodes() const;

    // How many bands the output has: one per index of the request (one
    // without indices).
    int bands() const { return static_cast<int>(writers_.size()); }

    // The writing stage: rows [row, row + rows) of each band's result, top
    // to bottom.
    void write(int row, int rows, const float* const* values);

    // After the last row: provenance, closing, and a COG's copy, which
    // reports through `progress` and may be stopped by it.
    void finish(GDALProgressFunc progress, void* progress_data);

    // Puts the finished file in place.
    void commit();

private:
    const Request& request_;
    int width_ = 0;
    int height_ = 0;
    std::int64_t pixels_ = 0;
    bool cog_ = false;
    bool provenance_ = false;
    std::int64_t nan_pixels_ = 0;
    CPLStringList options_;
    OutputFile file_;
    std::unique_ptr<OutputFile> scratch_;
    // GDAL cannot tell the free space behind /proc/self/fd/N (it sees none);
    // a full disk still fails the write, and the call then leaves nothing.
    ThreadConfig no_space_check_{"CHECK_DISK_FREE_SPACE", "FALSE"};
    GDALDatasetUniquePtr dataset_;
    std::vector<std::unique_ptr<RowWriter>> writers_;
    std::unique_ptr<OverviewPyramid> overviews_;
};

}  // namespace vegidx
