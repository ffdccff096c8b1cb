// The plan: whether bands of a file qualify for decoding here, and the layout that decodes them.
#include "engine/tiff/plan.h"

#include <dirent.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <cpl_conv.h>
#include <cpl_string.h>

#include "engine/gdal/gdal.h"
#include "engine/text.h"
#include "engine/tiff/directory.h"
#include "engine/tiff/internal.h"

namespace vegidx::tiff {

namespace {

// The largest block vegidx decodes itself; larger ones are left to GDAL.
constexpr std::size_t kLargestBlock = std::size_t(256) << 20;

bool is_little_endian_host() {
    const std::uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// Why the samples in the file's blocks are not, as they are, what GDAL reads
// of the bands: a colour conversion (YCbCr, CMYK, CIELab: GDAL reads those
// through libtiff's RGBA interface), bits in reverse order, or tags that say
// otherwise than GDAL does of the sample type, size, layout or compression;
// "" when they are. Only the plain photometric interpretations qualify:
// MinIsBlack, RGB, and MinIsWhite (GDAL leaves whole-byte MinIsWhite samples
// as they are and gives the band an inverted colour table).
std::string sample_mismatch(int fd, const Directory& directory, const Layout& layout,
                            int band_count, bool separate) {
    const std::string differs = "its samples are not what GDAL reads";
    std::uint64_t value = 0;
    if (!single_value(fd, directory, kPhotometric, ~std::uint64_t{0}, value) || value > 2) {
        return "a photometric interpretation GDAL converts";
    }
    if (!single_value(fd, directory, kFillOrder, 1, value) || value != 1) {
        return "bits in reverse order";
    }
    if (!single_value(fd, directory, kCompression, 1, value) ||
        !(layout.codec == Codec::deflate ? (value == 8 || value == 32946) : value == 5)) {
        return differs;
    }
    if (!single_value(fd, directory, kSamplesPerPixel, 1, value) ||
        value != static_cast<std::uint64_t>(band_count)) {
        return differs;
    }
    const std::uint64_t samples = value;
    if (!single_value(fd, directory, kPlanarConfig, 1, value) ||
        !(value == (separate ? 2u : 1u) || (band_count == 1 && (value == 1 || value == 2)))) {
        return differs;
    }
    if (!single_value(fd, directory, kPredictor, 1, value) ||
        value != (layout.horizontal_predictor ? 2u : 1u)) {
        return differs;
    }
    const std::uint64_t format = layout.type == GDT_Float32 ? 3 : layout.type == GDT_Int16 ? 2 : 1;
    if (!every_value(fd, directory, kBitsPerSample, samples,
                     static_cast<std::uint64_t>(layout.sample_bytes) * 8, false) ||
        !every_value(fd, directory, kSampleFormat, samples, format, format == 1)) {
        return differs;
    }
    std::uint64_t width = 0, height = 0;
    if (!single_value(fd, directory, kImageWidth, 0, width) ||
        !single_value(fd, directory, kImageLength, 0, height) ||
        width != static_cast<std::uint64_t>(layout.width) ||
        height != static_cast<std::uint64_t>(layout.height)) {
        return differs;
    }
    std::uint64_t block_width = 0, block_height = 0;
    if (layout.tiled) {
        if (!single_value(fd, directory, kTileWidth, 0, block_width) ||
            !single_value(fd, directory, kTileLength, 0, block_height)) {
            return differs;
        }
    } else {
        block_width = width;
        if (!single_value(fd, directory, kRowsPerStrip, height, block_height)) {
            return differs;
        }
        block_height = std::min(block_height, height);
    }
    if (block_width != static_cast<std::uint64_t>(layout.block_width) ||
        block_height != static_cast<std::uint64_t>(layout.block_height)) {
        return differs;
    }
    return "";
}

}  // namespace

bool open_elsewhere(int fd, const struct stat& ours) {
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) {
        return false;
    }
    const int listing_fd = dirfd(listing);
    bool found = false;
    while (!found) {
        const struct dirent* entry = readdir(listing);
        if (entry == nullptr) {
            break;
        }
        char* end = nullptr;
        const long other = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || other == fd || other == listing_fd ||
            other < 0 || other > INT_MAX) {
            continue;
        }
        struct stat status;
        found = fstat(static_cast<int>(other), &status) == 0 && status.st_dev == ours.st_dev &&
                status.st_ino == ours.st_ino;
    }
    closedir(listing);
    return found;
}

namespace {

// The steps that decide whether bands of a file qualify, in the order they
// are taken (see describe). Each checks one thing, fills in what it learns
// for the steps after it, and gives the reason the file does not qualify,
// or "".
struct Plan {
    GDALDataset& dataset;
    const std::string& path;
    const std::vector<int>& bands;
    int fd;
    Layout& layout;

    // Learnt on the way.
    int count = 0;          // the dataset's bands
    bool separate = false;  // its bands in blocks of their own
    std::uint64_t block_bytes = 0;
    std::int64_t across = 0, down = 0;  // blocks
    struct stat status = {};
    std::uint64_t file_size = 0;
    Directory directory{};

    // Whether vegidx decodes anything itself here.
    std::string decoding_on() {
        const char* setting = CPLGetConfigOption("VEGIDX_DIRECT_DECODE", "YES");
        if (!CPLTestBool(setting)) {
            return "VEGIDX_DIRECT_DECODE is off";
        }
        if (!is_little_endian_host()) {
            return "the host is big-endian";
        }
        return "";
    }

    // A local file, read by GDAL's GTiff driver.
    std::string local_gtiff() {
        GDALDriver* driver = dataset.GetDriver();
        if (driver == nullptr || !EQUAL(driver->GetDescription(), "GTiff")) {
            return "not read by GDAL's GTiff driver";
        }
        if (starts_with(path, "/vsi") || fd < 0) {
            return "not a local file";
        }
        return "";
    }

    // A codec vegidx decodes, as GDAL names it.
    std::string known_codec() {
        const char* compression = dataset.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
        if (compression != nullptr && EQUAL(compression, "DEFLATE")) {
            layout.codec = Codec::deflate;
        } else if (compression != nullptr && EQUAL(compression, "LZW")) {
            layout.codec = Codec::lzw;
        } else {
            return "neither DEFLATE- nor LZW-compressed";
        }
        return "";
    }

    // Samples GDAL does not convert to another colour space.
    std::string no_colour_conversion() {
        if (dataset.GetMetadataItem("SOURCE_COLOR_SPACE", "IMAGE_STRUCTURE") != nullptr) {
            return "a photometric interpretation GDAL converts";
        }
        return "";
    }

    // Bands, all of one type and one block size, of whole-byte samples.
    std::string uniform_bands() {
        count = dataset.GetRasterCount();
        if (count < 1 || bands.empty()) {
            return "no bands";
        }
        GDALRasterBand* first = dataset.GetRasterBand(1);
        layout.type = first->GetRasterDataType();
        for (int number = 1; number <= count; ++number) {
            GDALRasterBand* band = dataset.GetRasterBand(number);
            int block_width = 0, block_height = 0;
            band->GetBlockSize(&block_width, &block_height);
            if (band->GetRasterDataType() != layout.type || block_width <= 0 || block_height <= 0 ||
                (number == 1 ? false
                             : (block_width != layout.block_width ||
                                block_height != layout.block_height))) {
                return "bands differ in type or blocks";
            }
            layout.block_width = block_width;
            layout.block_height = block_height;
            if (band->GetMetadataItem("NBITS", "IMAGE_STRUCTURE") != nullptr) {
                return "samples are not whole bytes";
            }
        }
        return "";
    }

    // A sample type vegidx decodes.
    std::string decoded_type() {
        switch (layout.type) {
            case GDT_Byte:
            case GDT_UInt16:
            case GDT_Int16:
            case GDT_Float32:
                break;
            default:
                return "a sample type vegidx does not decode";
        }
        layout.sample_bytes = GDALGetDataTypeSizeBytes(layout.type);
        return "";
    }

    // No predictor, or one vegidx undoes.
    std::string undone_predictor() {
        const char* predictor = dataset.GetMetadataItem("PREDICTOR", "IMAGE_STRUCTURE");
        if (predictor != nullptr && !EQUAL(predictor, "1")) {
            if (!EQUAL(predictor, "2") || layout.type == GDT_Float32) {
                return "a predictor vegidx does not undo";
            }
            layout.horizontal_predictor = true;
        }
        return "";
    }

    // Bands interleaved by pixel or by band.
    std::string known_interleaving() {
        const char* interleave = dataset.GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
        separate = count > 1 && interleave != nullptr && EQUAL(interleave, "BAND");
        if (count > 1 && !separate && (interleave == nullptr || !EQUAL(interleave, "PIXEL"))) {
            return "an unknown interleaving";
        }
        layout.samples = separate ? 1 : count;
        return "";
    }

    // An image with pixels.
    std::string has_pixels() {
        layout.width = dataset.GetRasterXSize();
        layout.height = dataset.GetRasterYSize();
        if (layout.width <= 0 || layout.height <= 0) {
            return "no pixels";
        }
        return "";
    }

    // Blocks no larger than kLargestBlock, and how many across and down.
    std::string block_grid() {
        // Sizes up to 2^31 - 1 each: every product below is taken in 64 bits,
        // and checked.
        if (!multiply(static_cast<std::uint64_t>(layout.block_width) * layout.samples,
                      static_cast<std::uint64_t>(layout.sample_bytes) * layout.block_height,
                      block_bytes) ||
            block_bytes > kLargestBlock) {
            return "blocks too large";
        }
        across = (std::int64_t{layout.width} + layout.block_width - 1) / layout.block_width;
        down = (std::int64_t{layout.height} + layout.block_height - 1) / layout.block_height;
        layout.blocks_across = static_cast<int>(across);
        layout.blocks_down = static_cast<int>(down);
        return "";
    }

    // A regular file, the very one GDAL has open.
    std::string same_file() {
        if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            return "not a regular file";
        }
        file_size = static_cast<std::uint64_t>(status.st_size);
        if (!open_elsewhere(fd, status)) {
            return "not the file GDAL opened";
        }
        return "";
    }

    // A first directory that reads, of tiles or of strips as wide as the
    // image.
    std::string first_directory() {
        const std::string header = read_directory(fd, directory);
        if (!header.empty()) {
            return header;
        }
        layout.tiled = directory.find(kTileWidth) != nullptr;
        if (!layout.tiled && layout.block_width != layout.width) {
            return "strips narrower than the image";
        }
        return "";
    }

    // Tags that say of the samples what GDAL reads of them.
    std::string samples_as_read() {
        return sample_mismatch(fd, directory, layout, count, separate);
    }

    // As many blocks listed as the image has: this also bounds the blocks
    // asked about below by the file's size.
    std::string blocks_listed() {
        std::uint64_t blocks = 0;
        if (!multiply(static_cast<std::uint64_t>(across) * static_cast<std::uint64_t>(down),
                      separate ? static_cast<std::uint64_t>(count) : 1, blocks)) {
            return "a block is missing or lies outside the file";
        }
        for (const std::uint16_t tag : {layout.tiled ? kTileOffsets : kStripOffsets,
                                        layout.tiled ? kTileByteCounts : kStripByteCounts}) {
            const Field* field = directory.find(tag);
            std::uint64_t bytes = 0;
            if (field == nullptr || field->count != blocks || type_bytes(field->type) == 0 ||
                !multiply(field->count, type_bytes(field->type), bytes) || bytes > file_size) {
                return "a block is missing or lies outside the file";
            }
        }
        return "";
    }

    // Every block of every plane needed, present and inside the file; a
    // sparse or truncated file is GDAL's to read. They are asked of a dataset
    // of our own: asking loads the file's block tables, in a way that can
    // change how GDAL later reads a damaged one. GTiff alone opens it, as it
    // opened the dataset (and as a product's files may be opened); a
    // product's call takes no side files here either (CallSettings).
    std::string blocks_in_file() {
        const CPLErrorStateBackuper error_state;
        const char* const gtiff[] = {"GTiff", nullptr};
        GDALDatasetUniquePtr tables(GDALDataset::Open(
            path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, gtiff, nullptr, nullptr));
        struct stat named;
        if (!tables || tables->GetRasterCount() != count ||
            tables->GetRasterXSize() != layout.width ||
            tables->GetRasterYSize() != layout.height || stat(path.c_str(), &named) != 0 ||
            named.st_dev != status.st_dev || named.st_ino != status.st_ino) {
            return "the file changed";
        }
        CPLErrorReset();
        const std::string missing = block_extents(*tables);
        if (!missing.empty()) {
            return missing;
        }
        if (CPLGetLastErrorType() != CE_None) {
            return "its block tables are damaged";
        }
        return "";
    }

    // The file's kind (Layout::kind), from the tags of its first directory
    // but the blocks' places and sizes and the georeferencing, and the bands
    // asked for. A file whose tags take too much to read is of no kind.
    std::string kind_of() {
        constexpr std::size_t kMostBytes = 65536;
        std::string kind = std::string(directory.big ? "B" : "C") + std::to_string(count);
        for (const int number : bands) {
            kind += "," + std::to_string(number);
        }
        std::size_t total = 0;
        std::vector<unsigned char> bytes;
        for (const auto& [tag, field] : directory.fields) {
            switch (tag) {
                case kStripOffsets:
                case kStripByteCounts:
                case kTileOffsets:
                case kTileByteCounts:
                case 33550:  // ModelPixelScale
                case 33922:  // ModelTiepoint
                case 34264:  // ModelTransformation
                case 34735:  // GeoKeyDirectory
                case 34736:  // GeoDoubleParams
                case 34737:  // GeoAsciiParams
                    continue;
                default:
                    break;
            }
            if (!raw_values(fd, directory, field, kMostBytes - total, bytes)) {
                return "";
            }
            total += bytes.size();
            kind += ";" + std::to_string(tag) + ":" + std::to_string(field.type) + ":" +
                    std::to_string(field.count) + ":";
            kind.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        return kind;
    }

    // Fills layout.planes, plane_of and sample_of from the block tables of
    // `tables`, the file opened again.
    std::string block_extents(GDALDataset& tables) {
        const std::uint64_t most_bytes = 2 * block_bytes + 65536;
        for (const int number : bands) {
            if (number < 1 || number > count) {
                return "no such band";
            }
            const int plane_band = separate ? number : 1;
            int plane = -1;
            for (std::size_t i = 0; i < layout.plane_of.size(); ++i) {
                if ((separate ? bands[i] : 1) == plane_band) {
                    plane = layout.plane_of[i];
                }
            }
            if (plane < 0) {
                GDALRasterBand* band = tables.GetRasterBand(plane_band);
                std::vector<Extent> extents(static_cast<std::size_t>(layout.blocks_across) *
                                            layout.blocks_down);
                for (int row = 0; row < layout.blocks_down; ++row) {
                    for (int column = 0; column < layout.blocks_across; ++column) {
                        Extent& extent =
                            extents[static_cast<std::size_t>(row) * layout.blocks_across + column];
                        if (!tiff_block_extent(*band, column, row, extent.offset,
                                               extent.size) ||
                            extent.size > most_bytes ||
                            extent.offset > file_size || extent.size > file_size - extent.offset) {
                            return "a block is missing or lies outside the file";
                        }
                    }
                }
                plane = static_cast<int>(layout.planes.size());
                layout.planes.push_back(std::move(extents));
            }
            layout.plane_of.push_back(plane);
            layout.sample_of.push_back(separate ? 0 : number - 1);
        }
        return "";
    }
};

}  // namespace

std::string describe(GDALDataset& dataset, const std::string& path, const std::vector<int>& bands,
                     int fd, Layout& layout) {
    Plan plan{dataset, path, bands, fd, layout};
    using Step = std::string (Plan::*)();
    for (const Step step : {&Plan::decoding_on, &Plan::local_gtiff, &Plan::known_codec,
                            &Plan::no_colour_conversion, &Plan::uniform_bands,
                            &Plan::decoded_type, &Plan::undone_predictor,
                            &Plan::known_interleaving, &Plan::has_pixels, &Plan::block_grid,
                            &Plan::same_file, &Plan::first_directory, &Plan::samples_as_read,
                            &Plan::blocks_listed, &Plan::blocks_in_file}) {
        std::string reason = (plan.*step)();
        if (!reason.empty()) {
            return reason;
        }
    }
    layout.kind = plan.kind_of();
    return "";
}

}  // namespace vegidx::tiff
