#include "engine/output/output.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include <cpl_error.h>

#include "engine/compute/ndvi_math.h"
#include "engine/gdal/gdal.h"
#include "engine/text.h"

namespace vegidx {

namespace {

// Where the pixels are written first for a COG: a tiled GeoTIFF beside the
// output, or in memory for outputs that are not plain files.
std::string scratch_path_for(const std::string& output) {
    if (starts_with(output, "/vsi") && !starts_with(output, "/vsimem/")) {
        return "/vsimem/" + leftover_prefix(output) + "scratch.tif";
    }
    return output;
}

std::int64_t count_nan(const float* values, std::size_t count) {
    std::int64_t nan = 0;
    for (std::size_t i = 0; i < count; ++i) {
        nan += values[i] != values[i] ? 1 : 0;
    }
    return nan;
}

// The request's metadata items, the cloud mask's description (CLOUD_MASK)
// and MASKED_FRACTION, into the default domain
// of the dataset the pixels went to (a COG's scratch file passes them on).
void write_provenance(GDALDataset& dataset, const Request& request, std::int64_t masked,
                      std::int64_t pixels) {
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, "%.4f",
                  pixels > 0 ? static_cast<double>(masked) / static_cast<double>(pixels) : 0.0);
    std::vector<std::pair<std::string, std::string>> items = request.output.metadata;
    const std::string& description = request.cloud_mask.description;
    if (request.cloud_mask.kind != CloudMaskRule::Kind::none && !description.empty() &&
        std::none_of(items.begin(), items.end(),
                     [](const auto& item) { return item.first == "CLOUD_MASK"; })) {
        items.emplace_back("CLOUD_MASK", description);
    }
    items.emplace_back("MASKED_FRACTION", fraction);
    for (const auto& item : items) {
        CPLErrorReset();
        if (dataset.SetMetadataItem(item.first.c_str(), item.second.c_str()) != CE_None) {
            throw std::runtime_error("cannot write the metadata item " + printable(item.first) +
                                     " to " + quoted(request.output.file) + ": " + gdal_reason());
        }
    }
}

}  // namespace

Output::Output(const Request& request, const Grid& grid, int threads, bool declare_nodata,
               bool provenance)
    : request_(request),
      width_(grid.width),
      height_(grid.height),
      pixels_(grid.pixels()),
      cog_(request.output.format == OutputFormat::cog),
      provenance_(provenance),
      options_(output_options(request, threads)),
      file_(request.output.file, cog_, request.settings.temporary_token.value_or("")) {
    // A COG's tiles, and so the scratch file's and its overviews' blocks.
    const std::vector<std::string>& indices = request.output.indices;
    if (indices.size() > 1) {
        // Each band's blocks apart, so that each band's rows are written out
        // as they come; the COG driver averages their overviews.
        if (!cog_ && options_.FetchNameValue("INTERLEAVE") == nullptr) {
            options_.SetNameValue("INTERLEAVE", "BAND");
        }
        if (cog_ && options_.FetchNameValue("RESAMPLING") == nullptr &&
            options_.FetchNameValue("OVERVIEW_RESAMPLING") == nullptr) {
            options_.SetNameValue("RESAMPLING", "AVERAGE");
        }
    }
    const char* cog_block = options_.FetchNameValue("BLOCKSIZE");
    const std::string block_size = cog_block != nullptr ? cog_block : "512";
    const std::string temporary_token = request.settings.temporary_token.value_or("");
    CPLStringList tiled_options;
    if (cog_) {
        tiled_options.SetNameValue("TILED", "YES");
        tiled_options.SetNameValue("BLOCKXSIZE", block_size.c_str());
        tiled_options.SetNameValue("BLOCKYSIZE", block_size.c_str());
        tiled_options.SetNameValue("BIGTIFF", "IF_SAFER");
        if (indices.size() > 1) {
            tiled_options.SetNameValue("INTERLEAVE", "BAND");
        }
        scratch_ = std::make_unique<OutputFile>(scratch_path_for(request.output.file), false,
                                                temporary_token);
    }
    const std::string& pixels_path = cog_ ? scratch_->gdal_path() : file_.gdal_path();
    dataset_ = create_output(request, pixels_path, request.output.file, grid.width, grid.height,
                             grid.geotransform, crs_text(grid).c_str(),
                             cog_ ? tiled_options : options_, declare_nodata, indices);
    for (int number = 1; number <= dataset_->GetRasterCount(); ++number) {
        const bool whole =
            number > dataset_->GetRasterCount() - request.output.whole_number_bands;
        writers_.push_back(std::make_unique<RowWriter>(dataset_->GetRasterBand(number),
                                                       request.output.file,
                                                       request.output.type,
                                                       whole ? 1.0 : kInt16Scale));
    }
    // A COG's overviews are averaged as the rows pass, unless the caller
    // asked the COG driver for a resampling or for no overviews.
    if (cog_ && options_.FetchNameValue("RESAMPLING") == nullptr &&
        options_.FetchNameValue("OVERVIEW_RESAMPLING") == nullptr &&
        options_.FetchNameValue("OVERVIEWS") == nullptr) {
        overviews_ = std::make_unique<OverviewPyramid>(*dataset_, request.output.file,
                                                       request.output.type,
                                                       std::atoi(block_size.c_str()));
    }
}

Output::~Output() = default;

bool Output::encodes() const {
    const char* compress = options_.FetchNameValue("COMPRESS");
    return !cog_ && compress != nullptr && !EQUAL(compress, "NONE");
}

void Output::write(int row, int rows, const float* const* values) {
    // MASKED_FRACTION: the first band's NaN (the masks are every band's).
    if (provenance_) {
        nan_pixels_ += count_nan(values[0], static_cast<std::size_t>(width_) * rows);
    }
    for (std::size_t band = 0; band < writers_.size(); ++band) {
        writers_[band]->write(row, rows, values[band]);
    }
    if (overviews_) {
        overviews_->add(rows, values[0]);
        if (row + rows == height_) {
            overviews_->finish();
        }
    }
}

void Output::finish(GDALProgressFunc progress, void* progress_data) {
    if (provenance_) {
        write_provenance(*dataset_, request_, nan_pixels_, pixels_);
    }
    close_checked(dataset_, request_.output.file);
    if (cog_) {
        try {
            write_cog(scratch_->gdal_path(), file_.gdal_path(), request_.output.file, options_,
                      progress, progress_data);
        } catch (const std::runtime_error&) {
            // The tiled copy is read again by its name: gone, it is what
            // failed.
            if (scratch_->vanished()) {
                throw scratch_->vanished_error();
            }
            throw;
        }
        scratch_.reset();
    }
}

void Output::commit() { file_.commit(); }

}  // namespace vegidx
