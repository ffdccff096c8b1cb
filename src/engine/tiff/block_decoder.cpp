#include "engine/tiff/block_decoder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <libdeflate.h>

#include <cpl_conv.h>
#include <cpl_string.h>

#include "engine/call/threads.h"
#include "engine/loop/chunk_loop.h"
#include "engine/text.h"
#include "engine/gdal/gdal.h"

namespace vegidx {

namespace {

// Where a block's bytes are in the file.
struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

enum class Codec { deflate, lzw };

// What decoding needs to know of the file, and of the bands asked for.
struct Layout {
    Codec codec = Codec::deflate;
    bool tiled = false;  // tiles, or else strips
    int width = 0, height = 0;
    int block_width = 0, block_height = 0;
    int blocks_across = 0, blocks_down = 0;
    int samples = 1;  // per pixel of a block: the band count, or 1 for a band-interleaved file
    int sample_bytes = 0;
    GDALDataType type = GDT_Unknown;
    bool horizontal_predictor = false;
    // Per band asked for: which blocks hold it (an index into `planes`) and
    // which sample of a pixel it is.
    std::vector<int> plane_of, sample_of;
    // Per plane: [block row * blocks_across + block column].
    std::vector<std::vector<Extent>> planes;

    std::size_t row_bytes() const {
        return static_cast<std::size_t>(block_width) * samples * sample_bytes;
    }
    std::size_t block_bytes() const { return row_bytes() * block_height; }
    int rows_in_block_row(int block_row) const {
        return std::min(block_height, height - block_row * block_height);
    }
};

// The largest block vegidx decodes itself; larger ones are left to GDAL.
constexpr std::size_t kLargestBlock = std::size_t(256) << 20;

bool is_little_endian_host() {
    const std::uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// Reads `size` bytes at `offset`; false on any failure or end of file.
bool read_fully(int fd, unsigned char* buffer, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t got = pread(fd, buffer, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        buffer += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ~FileDescriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The file itself, when it is a local one; -1 otherwise.
FileDescriptor open_local(const std::string& path) {
    return FileDescriptor(starts_with(path, "/vsi") ? -1
                                                    : open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

bool parse_count(const char* text, std::uint64_t& value) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    value = parsed;
    return true;
}

template <typename Integer>
Integer little_endian(const unsigned char* bytes) {
    Integer value = 0;
    for (std::size_t i = sizeof(Integer); i-- > 0;) {
        value = static_cast<Integer>((value << 8) | bytes[i]);
    }
    return value;
}

// One entry of a TIFF directory: its type, its count of values, and the
// value field (the values themselves when they fit, else where they are).
struct Field {
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    unsigned char value[8] = {};
};

// The first directory of the file, the image GDAL reads.
struct Directory {
    bool big = false;  // BigTIFF
    std::map<std::uint16_t, Field> fields;

    const Field* find(std::uint16_t tag) const {
        const auto found = fields.find(tag);
        return found == fields.end() ? nullptr : &found->second;
    }
};

// Tags the decoder checks.
enum Tag : std::uint16_t {
    kImageWidth = 256,
    kImageLength = 257,
    kBitsPerSample = 258,
    kCompression = 259,
    kPhotometric = 262,
    kFillOrder = 266,
    kStripOffsets = 273,
    kSamplesPerPixel = 277,
    kRowsPerStrip = 278,
    kStripByteCounts = 279,
    kPlanarConfig = 284,
    kPredictor = 317,
    kTileWidth = 322,
    kTileLength = 323,
    kTileOffsets = 324,
    kTileByteCounts = 325,
    kSampleFormat = 339,
};

// Bytes per value of the integer types the checked tags use; 0 for others.
std::size_t type_bytes(std::uint16_t type) {
    switch (type) {
        case 1:  // BYTE
            return 1;
        case 3:  // SHORT
            return 2;
        case 4:  // LONG
            return 4;
        case 16:  // LONG8
            return 8;
        default:
            return 0;
    }
}

// Reads the file's header and first directory: the file must be a
// little-endian TIFF or BigTIFF. The reason it does not qualify, or "".
std::string read_directory(int fd, Directory& directory) {
    unsigned char head[16];
    if (!read_fully(fd, head, 8, 0) || head[0] != 'I' || head[1] != 'I' ||
        !(head[2] == 42 || head[2] == 43) || head[3] != 0) {
        return "not a little-endian TIFF";
    }
    directory.big = head[2] == 43;
    const bool big = directory.big;
    const std::string unreadable = "its first directory cannot be read";
    if (big && !read_fully(fd, head + 8, 8, 8)) {
        return unreadable;
    }
    const std::uint64_t offset =
        big ? little_endian<std::uint64_t>(head + 8) : little_endian<std::uint32_t>(head + 4);
    const std::size_t count_bytes = big ? 8 : 2;
    const std::size_t entry_bytes = big ? 20 : 12;
    unsigned char count_field[8];
    if (offset > (std::uint64_t{1} << 62) || !read_fully(fd, count_field, count_bytes, offset)) {
        return unreadable;
    }
    const std::uint64_t count = big ? little_endian<std::uint64_t>(count_field)
                                    : little_endian<std::uint16_t>(count_field);
    if (count == 0 || count > 4096) {
        return unreadable;
    }
    std::vector<unsigned char> entries(count * entry_bytes);
    if (!read_fully(fd, entries.data(), entries.size(), offset + count_bytes)) {
        return unreadable;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* entry = &entries[i * entry_bytes];
        Field field;
        field.type = little_endian<std::uint16_t>(entry + 2);
        field.count = big ? little_endian<std::uint64_t>(entry + 4)
                          : little_endian<std::uint32_t>(entry + 4);
        std::memcpy(field.value, entry + (big ? 12 : 8), big ? 8 : 4);
        // libtiff keeps the first of two entries for one tag; the decoder
        // does not guess which.
        if (!directory.fields.emplace(little_endian<std::uint16_t>(entry), field).second) {
            return "its first directory has a tag twice";
        }
    }
    return "";
}

// The values of `field`, at most `most` of them; false when they cannot be
// read or are not of an integer type.
bool read_values(int fd, const Directory& directory, const Field& field, std::uint64_t most,
                 std::vector<std::uint64_t>& values) {
    const std::size_t size = type_bytes(field.type);
    if (size == 0 || field.count == 0 || field.count > most) {
        return false;
    }
    std::vector<unsigned char> bytes(field.count * size);
    if (bytes.size() <= (directory.big ? 8u : 4u)) {
        std::memcpy(bytes.data(), field.value, bytes.size());
    } else if (!read_fully(fd, bytes.data(), bytes.size(),
                           directory.big ? little_endian<std::uint64_t>(field.value)
                                         : little_endian<std::uint32_t>(field.value))) {
        return false;
    }
    values.clear();
    for (std::size_t i = 0; i < field.count; ++i) {
        const unsigned char* at = &bytes[i * size];
        values.push_back(size == 1   ? at[0]
                         : size == 2 ? little_endian<std::uint16_t>(at)
                         : size == 4 ? little_endian<std::uint32_t>(at)
                                     : little_endian<std::uint64_t>(at));
    }
    return true;
}

// The one value of tag `tag`, or `otherwise` when the directory lacks it;
// false when it cannot be read.
bool single_value(int fd, const Directory& directory, std::uint16_t tag, std::uint64_t otherwise,
                  std::uint64_t& value) {
    const Field* field = directory.find(tag);
    if (field == nullptr) {
        value = otherwise;
        return true;
    }
    std::vector<std::uint64_t> values;
    if (!read_values(fd, directory, *field, 1, values)) {
        return false;
    }
    value = values[0];
    return true;
}

// Whether tag `tag` is absent (and `otherwise` is then true) or holds
// `count` values, each of them `wanted`.
bool every_value(int fd, const Directory& directory, std::uint16_t tag, std::uint64_t count,
                 std::uint64_t wanted, bool otherwise) {
    const Field* field = directory.find(tag);
    if (field == nullptr) {
        return otherwise;
    }
    std::vector<std::uint64_t> values;
    if (!read_values(fd, directory, *field, count, values) ||
        (values.size() != 1 && values.size() != count)) {
        return false;
    }
    return std::all_of(values.begin(), values.end(),
                       [&](std::uint64_t value) { return value == wanted; });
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

// Whether the file GDAL has open is the one `fd` was opened on: another
// descriptor of this process is open on the same file (device and inode).
// A file renamed over the path after GDAL opened it is another file, and
// GDAL goes on reading the one it opened. Scanning the process's own
// descriptors needs no help from GDAL, which does not share its handle.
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

}  // namespace

bool names_a_file_open_elsewhere(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat status;
    const bool found = fstat(fd, &status) == 0 && open_elsewhere(fd, status);
    close(fd);
    return found;
}

namespace {

// a * b, or false when it does not fit in 64 bits.
bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& product) {
    return !__builtin_mul_overflow(a, b, &product);
}

// Fills `layout` from GDAL's view of the file; the reason it does not
// qualify, or "".
std::string describe(GDALDataset& dataset, const std::string& path, const std::vector<int>& bands,
                     int fd, Layout& layout) {
    const char* setting = CPLGetConfigOption("VEGIDX_DIRECT_DECODE", "YES");
    if (!CPLTestBool(setting)) {
        return "VEGIDX_DIRECT_DECODE is off";
    }
    if (!is_little_endian_host()) {
        return "the host is big-endian";
    }
    GDALDriver* driver = dataset.GetDriver();
    if (driver == nullptr || !EQUAL(driver->GetDescription(), "GTiff")) {
        return "not read by GDAL's GTiff driver";
    }
    if (starts_with(path, "/vsi") || fd < 0) {
        return "not a local file";
    }
    const char* compression = dataset.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    if (compression != nullptr && EQUAL(compression, "DEFLATE")) {
        layout.codec = Codec::deflate;
    } else if (compression != nullptr && EQUAL(compression, "LZW")) {
        layout.codec = Codec::lzw;
    } else {
        return "neither DEFLATE- nor LZW-compressed";
    }
    if (dataset.GetMetadataItem("SOURCE_COLOR_SPACE", "IMAGE_STRUCTURE") != nullptr) {
        return "a photometric interpretation GDAL converts";
    }
    const int count = dataset.GetRasterCount();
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
    const char* predictor = dataset.GetMetadataItem("PREDICTOR", "IMAGE_STRUCTURE");
    if (predictor != nullptr && !EQUAL(predictor, "1")) {
        if (!EQUAL(predictor, "2") || layout.type == GDT_Float32) {
            return "a predictor vegidx does not undo";
        }
        layout.horizontal_predictor = true;
    }
    const char* interleave = dataset.GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
    const bool separate = count > 1 && interleave != nullptr && EQUAL(interleave, "BAND");
    if (count > 1 && !separate && (interleave == nullptr || !EQUAL(interleave, "PIXEL"))) {
        return "an unknown interleaving";
    }
    layout.samples = separate ? 1 : count;
    layout.width = dataset.GetRasterXSize();
    layout.height = dataset.GetRasterYSize();
    if (layout.width <= 0 || layout.height <= 0) {
        return "no pixels";
    }
    // Sizes up to 2^31 - 1 each: every product below is taken in 64 bits,
    // and checked.
    std::uint64_t block_bytes = 0;
    if (!multiply(static_cast<std::uint64_t>(layout.block_width) * layout.samples,
                  static_cast<std::uint64_t>(layout.sample_bytes) * layout.block_height,
                  block_bytes) ||
        block_bytes > kLargestBlock) {
        return "blocks too large";
    }
    const std::int64_t across =
        (std::int64_t{layout.width} + layout.block_width - 1) / layout.block_width;
    const std::int64_t down =
        (std::int64_t{layout.height} + layout.block_height - 1) / layout.block_height;
    layout.blocks_across = static_cast<int>(across);
    layout.blocks_down = static_cast<int>(down);

    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return "not a regular file";
    }
    const std::uint64_t file_size = static_cast<std::uint64_t>(status.st_size);
    if (!open_elsewhere(fd, status)) {
        return "not the file GDAL opened";
    }
    Directory directory;
    const std::string header = read_directory(fd, directory);
    if (!header.empty()) {
        return header;
    }
    layout.tiled = directory.find(kTileWidth) != nullptr;
    if (!layout.tiled && layout.block_width != layout.width) {
        return "strips narrower than the image";
    }
    const std::string mismatch = sample_mismatch(fd, directory, layout, count, separate);
    if (!mismatch.empty()) {
        return mismatch;
    }
    // As many blocks listed as the image has: this also bounds the blocks
    // asked about below by the file's size.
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

    // Every block of every plane needed, present and inside the file; a
    // sparse or truncated file is GDAL's to read. They are asked of a dataset
    // of our own: asking loads the file's block tables, in a way that can
    // change how GDAL later reads a damaged one. GTiff alone opens it, as it
    // opened the dataset (and as a product's files may be opened); a
    // product's call takes no side files here either (CallSettings).
    const CPLErrorStateBackuper error_state;
    const char* const gtiff[] = {"GTiff", nullptr};
    GDALDatasetUniquePtr tables(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY,
                                                  gtiff, nullptr, nullptr));
    struct stat named;
    if (!tables || tables->GetRasterCount() != count ||
        tables->GetRasterXSize() != layout.width || tables->GetRasterYSize() != layout.height ||
        stat(path.c_str(), &named) != 0 || named.st_dev != status.st_dev ||
        named.st_ino != status.st_ino) {
        return "the file changed";
    }
    CPLErrorReset();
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
            GDALRasterBand* band = tables->GetRasterBand(plane_band);
            std::vector<Extent> extents(static_cast<std::size_t>(layout.blocks_across) *
                                        layout.blocks_down);
            for (int row = 0; row < layout.blocks_down; ++row) {
                for (int column = 0; column < layout.blocks_across; ++column) {
                    Extent& extent =
                        extents[static_cast<std::size_t>(row) * layout.blocks_across + column];
                    const std::string at = std::to_string(column) + "_" + std::to_string(row);
                    if (!parse_count(band->GetMetadataItem(("BLOCK_OFFSET_" + at).c_str(), "TIFF"),
                                     extent.offset) ||
                        !parse_count(band->GetMetadataItem(("BLOCK_SIZE_" + at).c_str(), "TIFF"),
                                     extent.size) ||
                        extent.offset == 0 || extent.size == 0 || extent.size > most_bytes ||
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
    if (CPLGetLastErrorType() != CE_None) {
        return "its block tables are damaged";
    }
    return "";
}

// Undoes horizontal differencing: each sample is stored as its difference
// from the same sample of the pixel to its left, modulo its type's range.
template <typename Unsigned>
void undo_horizontal_differences(unsigned char* block, std::size_t rows, int width, int samples) {
    auto* values = reinterpret_cast<Unsigned*>(block);
    const std::size_t row_length = static_cast<std::size_t>(width) * samples;
    for (std::size_t row = 0; row < rows; ++row) {
        Unsigned* line = values + row * row_length;
        for (std::size_t i = samples; i < row_length; ++i) {
            line[i] = static_cast<Unsigned>(line[i] + line[i - samples]);
        }
    }
}

// Where one band's rows of a block row go, counted from the block row's
// first: rows [chunk_from, chunk_to) to the chunk being read, from `chunk` on;
// later rows to `cache`, for the chunks after it. Earlier rows went with the
// chunk before.
struct Target {
    float* chunk = nullptr;
    int chunk_from = 0, chunk_to = 0;
    float* cache = nullptr;

    float* row(int row, std::size_t width) const {
        if (row < chunk_from) {
            return nullptr;
        }
        if (row < chunk_to) {
            return chunk + static_cast<std::size_t>(row - chunk_from) * width;
        }
        return cache + static_cast<std::size_t>(row) * width;
    }
};

// Samples is the count of samples per pixel, or 0 for any count (the
// common counts get loops of their own, which the compiler vectorises).
template <typename Stored, int Samples>
void extract(const unsigned char* block, const Layout& layout, int sample, int rows,
             int first_column, int columns, const Target& target) {
    const int samples = Samples > 0 ? Samples : layout.samples;
    const auto* values = reinterpret_cast<const Stored*>(block) + sample;
    const std::size_t row_length = static_cast<std::size_t>(layout.block_width) * samples;
    for (int row = 0; row < rows; ++row) {
        float* line = target.row(row, static_cast<std::size_t>(layout.width));
        if (line == nullptr) {
            continue;
        }
        line += first_column;
        const Stored* in = values + row * row_length;
        for (int column = 0; column < columns; ++column) {
            line[column] = static_cast<float>(in[static_cast<std::size_t>(column) * samples]);
        }
    }
}

template <typename Stored>
void extract_samples(const unsigned char* block, const Layout& layout, int sample, int rows,
                     int first_column, int columns, const Target& target) {
    switch (layout.samples) {
        case 1:
            return extract<Stored, 1>(block, layout, sample, rows, first_column, columns, target);
        case 2:
            return extract<Stored, 2>(block, layout, sample, rows, first_column, columns, target);
        case 3:
            return extract<Stored, 3>(block, layout, sample, rows, first_column, columns, target);
        case 4:
            return extract<Stored, 4>(block, layout, sample, rows, first_column, columns, target);
        default:
            return extract<Stored, 0>(block, layout, sample, rows, first_column, columns, target);
    }
}

// Bytes a decoded block may be written past its end by whole 16-byte copies.
constexpr std::size_t kSlack = 16;

// Copies `length` bytes from `from` to `to`, which starts where the source
// ends or after it, in whole 16-byte pieces: up to 15 bytes more are read
// after the source, and written after the target.
inline void copy_pieces(unsigned char* to, const unsigned char* from, std::size_t length) {
    for (std::size_t done = 0; done < length; done += 16) {
        unsigned char piece[16];
        std::memcpy(piece, from + done, 16);
        std::memcpy(to + done, piece, 16);
    }
}

// Bytes before a decoded block that hold 0 .. 255, for LZW's one-byte codes.
constexpr std::size_t kPrefix = 256;

// TIFF's LZW: codes of 9 to 12 bits, most significant bit first; code 256
// clears the table, 257 ends the data, and the code width grows one code
// early, as TIFF 6.0 has it. Decodes at most `capacity` bytes (a block) into
// `out`, which has the bytes 0 .. 255 in the kPrefix bytes before it and
// kSlack bytes of room after it; `produced` tells how many. False on data
// that a conforming encoder does not write: GDAL then reads the block, and
// says what it makes of it.
//
// Every code's string already lies, whole, in the prefix or in `out`: the
// string of a new code is the previous code's string and the byte after it.
// So the table holds where each string lies, and a code is decoded by one
// copy from there.
bool lzw_decode(const unsigned char* in, std::size_t size, unsigned char* out,
                std::size_t capacity, std::size_t& produced) {
    constexpr int kClear = 256, kEnd = 257, kFirstFree = 258, kTableSize = 4096;
    // The compatibility variant (least significant bit first) is GDAL's.
    if (size >= 2 && in[0] == 0 && (in[1] & 1) != 0) {
        return false;
    }
    unsigned char* const base = out - kPrefix;  // positions below count from here
    std::uint32_t start[kTableSize];
    std::uint16_t length[kTableSize];
    for (int code = 0; code < 256; ++code) {
        start[code] = static_cast<std::uint32_t>(code);
        length[code] = 1;
    }
    const std::size_t end = kPrefix + capacity;
    std::uint64_t bits = 0;
    int held = 0;
    std::size_t at = 0;
    int width = 9;
    // The data must start with a clear code, as GDAL's libtiff has it: until
    // then no code is in the table.
    int next = 0;
    bool after_clear = true;
    std::size_t written = kPrefix;
    std::size_t previous_start = 0, previous_length = 0;
    while (written < end) {
        if (held < width) {
            if (at + 4 <= size) {
                bits = (bits << 32) | (std::uint64_t{in[at]} << 24) |
                       (std::uint64_t{in[at + 1]} << 16) | (std::uint64_t{in[at + 2]} << 8) |
                       in[at + 3];
                at += 4;
                held += 32;
            } else {
                while (held < width && at < size) {
                    bits = (bits << 8) | in[at++];
                    held += 8;
                }
                if (held < width) {
                    break;  // the data ends without the end code, as some writers leave it
                }
            }
        }
        const int code = static_cast<int>((bits >> (held - width)) & ((1u << width) - 1));
        held -= width;
        std::size_t count;
        if (code < next && code != kClear && code != kEnd) {
            // After a clear, next is kFirstFree: only one-byte codes get here.
            count = length[code];
            if (count > end - written) {
                std::memcpy(base + written, base + start[code], end - written);
                written = end;
                break;
            }
            copy_pieces(base + written, base + start[code], count);
        } else if (code == kClear) {
            width = 9;
            next = kFirstFree;
            after_clear = true;
            continue;
        } else if (code == kEnd) {
            break;
        } else if (code == next && !after_clear) {
            // The previous string and its own first byte.
            count = previous_length + 1;
            if (count > end - written) {
                for (std::size_t i = 0; written < end; ++i) {
                    base[written++] = base[previous_start + (i < previous_length ? i : 0)];
                }
                break;
            }
            copy_pieces(base + written, base + previous_start, previous_length);
            base[written + previous_length] = base[previous_start];
        } else {
            return false;
        }
        if (!after_clear) {
            // A conforming encoder clears the table before it is full.
            if (next >= kTableSize - 1) {
                return false;
            }
            start[next] = static_cast<std::uint32_t>(previous_start);
            length[next] = static_cast<std::uint16_t>(previous_length + 1);
            ++next;
            if (next >= (1 << width) - 1 && width < 12) {
                ++width;
            }
        }
        after_clear = false;
        previous_start = written;
        previous_length = count;
        written += count;
    }
    produced = written - kPrefix;
    return true;
}

// A whole number from the environment, read once per name by its caller;
// 0 when unset.
long environment_number(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr ? 0L : std::atol(text);
}

// For tests: VEGIDX_DECODER_FAILING_ALLOCATION=N makes the Nth allocation of
// decoding space in the process (a thread's scratch space, or the growth of
// its buffer of compressed bytes) throw std::bad_alloc, as an exhausted heap
// would; VEGIDX_DECODER_THREADS=N decodes on N threads, whatever the cores,
// so that a helper can fail while others run on any machine.
void count_allocation() {
    static const long failing = environment_number("VEGIDX_DECODER_FAILING_ALLOCATION");
    static std::atomic<long> made{0};
    if (failing > 0 && made.fetch_add(1) + 1 == failing) {
        throw std::bad_alloc();
    }
}

// Bytes a DEFLATE stream may inflate past a block and still leave the
// block's bytes whole in a buffer that much longer: libdeflate writes a
// match (at most 258 bytes) or a stored run (at most 65535) whole or not at
// all.
constexpr std::size_t kOverrun = 65535;

// One decoding thread's own space.
struct Scratch {
    std::vector<unsigned char> compressed;
    // The decoded block, with kPrefix bytes before it, and kOverrun and
    // kSlack after.
    std::unique_ptr<unsigned char[]> storage;
    libdeflate_decompressor* inflater = nullptr;

    explicit Scratch(std::size_t block_bytes) {
        count_allocation();
        storage.reset(new unsigned char[kPrefix + block_bytes + kOverrun + kSlack]);
        for (std::size_t i = 0; i < kPrefix; ++i) {
            storage[i] = static_cast<unsigned char>(i);
        }
        inflater = libdeflate_alloc_decompressor();
        if (inflater == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~Scratch() { libdeflate_free_decompressor(inflater); }
    unsigned char* decoded() { return storage.get() + kPrefix; }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// Thrown for a DEFLATE block that inflates past its size into data that
// does not inflate. GDAL's libtiff takes the bytes that fit and leaves the
// rest of its buffer as earlier reads left it, so neither reading of the
// block can be trusted; the read fails, naming it.
struct OverlongBlock {
    int plane = 0, block_row = 0, column = 0;
};

// Decodes block (`block_row`, `column`) of plane `plane`, and puts the
// samples of each band asked for that it holds where targets[band] says,
// from the block's first column. False when the block cannot be read or does
// not decode to its size. A DEFLATE block that inflates past its size gives
// its first bytes, as libtiff takes them, and sets `*overlong`.
bool decode_block(int fd, const Layout& layout, int plane, int block_row, int column,
                  Scratch& scratch, const Target* targets, bool* overlong = nullptr) {
    const Extent& extent =
        layout.planes[plane][static_cast<std::size_t>(block_row) * layout.blocks_across + column];
    if (extent.size > scratch.compressed.capacity()) {
        count_allocation();
    }
    scratch.compressed.resize(extent.size);
    if (!read_fully(fd, scratch.compressed.data(), extent.size, extent.offset)) {
        return false;
    }
    const int rows = layout.rows_in_block_row(block_row);
    // A tile is whole; the last strip holds only the rows left. Exactly that
    // is decoded, as GDAL's libtiff does.
    const std::size_t expected =
        layout.tiled ? layout.block_bytes() : layout.row_bytes() * static_cast<std::size_t>(rows);
    if (layout.codec == Codec::deflate) {
        libdeflate_result result =
            libdeflate_zlib_decompress(scratch.inflater, scratch.compressed.data(), extent.size,
                                       scratch.decoded(), expected, nullptr);
        if (result == LIBDEFLATE_INSUFFICIENT_SPACE) {
            // Inflated again with room past the block, its bytes come whole,
            // whatever the buffer held before.
            std::size_t inflated = 0;
            result = libdeflate_zlib_decompress(scratch.inflater, scratch.compressed.data(),
                                                extent.size, scratch.decoded(),
                                                expected + kOverrun, &inflated);
            if (!(result == LIBDEFLATE_INSUFFICIENT_SPACE ||
                  (result == LIBDEFLATE_SUCCESS && inflated > expected))) {
                throw OverlongBlock{plane, block_row, column};
            }
            if (overlong != nullptr) {
                *overlong = true;
            }
        } else if (result != LIBDEFLATE_SUCCESS) {
            return false;
        }
    } else {
        std::size_t produced = 0;
        if (!lzw_decode(scratch.compressed.data(), extent.size, scratch.decoded(), expected,
                        produced) ||
            produced != expected) {
            return false;
        }
    }
    if (layout.horizontal_predictor) {
        const std::size_t decoded_rows = expected / layout.row_bytes();
        switch (layout.sample_bytes) {
            case 1:
                undo_horizontal_differences<std::uint8_t>(scratch.decoded(), decoded_rows,
                                                          layout.block_width, layout.samples);
                break;
            case 2:
                undo_horizontal_differences<std::uint16_t>(scratch.decoded(), decoded_rows,
                                                           layout.block_width, layout.samples);
                break;
            default:
                return false;
        }
    }
    const int first_column = column * layout.block_width;
    const int columns = std::min(layout.block_width, layout.width - first_column);
    for (std::size_t band = 0; band < layout.plane_of.size(); ++band) {
        if (layout.plane_of[band] != plane) {
            continue;
        }
        const unsigned char* block = scratch.decoded();
        const int sample = layout.sample_of[band];
        const Target& target = targets[band];
        switch (layout.type) {
            case GDT_Byte:
                extract_samples<std::uint8_t>(block, layout, sample, rows, first_column, columns,
                                              target);
                break;
            case GDT_UInt16:
                extract_samples<std::uint16_t>(block, layout, sample, rows, first_column, columns,
                                               target);
                break;
            case GDT_Int16:
                extract_samples<std::int16_t>(block, layout, sample, rows, first_column, columns,
                                              target);
                break;
            case GDT_Float32:
                extract_samples<float>(block, layout, sample, rows, first_column, columns, target);
                break;
            default:
                return false;
        }
    }
    return true;
}

// Threads that decode a batch of blocks together with the thread that asks
// for it, started and joined with the reader.
class Crew {
public:
    // One job; false when it failed, and the batch is then abandoned.
    using Task = std::function<bool(int job, Scratch& scratch)>;

    // Every thread's space is made before any helper starts, so that a
    // failure to make one leaves nothing running: the asking thread's
    // failure is the constructor's, a helper's means fewer helpers.
    Crew(int threads, std::size_t block_bytes) {
        const std::size_t most = static_cast<std::size_t>(std::max(1, threads));
        own_.reserve(most);
        own_.push_back(std::make_unique<Scratch>(block_bytes));
        while (own_.size() < most) {
            try {
                own_.push_back(std::make_unique<Scratch>(block_bytes));
            } catch (const std::bad_alloc&) {
                break;
            }
        }
        threads_.reserve(own_.size() - 1);
        // Signals go to the threads Python expects them on, never to these.
        const AsynchronousSignalsBlocked signals_blocked;
        for (std::size_t i = 1; i < own_.size(); ++i) {
            try {
                threads_.emplace_back(&Crew::helper_main, this, own_[i].get());
            } catch (const std::system_error&) {
                break;  // fewer helpers, then
            }
        }
    }

    ~Crew() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Runs task(0) .. task(jobs - 1) on every thread of the crew, and returns
    // once all have run or one has failed: whether all succeeded. Jobs start
    // in order, and every job started runs to its end, so the first job that
    // fails is always run, whatever the threads: overlong() then tells
    // whether it threw OverlongBlock.
    bool run(int jobs, const Task& task) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            task_ = &task;
            jobs_ = jobs;
            next_.store(0);
            failed_.store(false);
            first_failure_ = jobs;
            first_overlong_ = false;
            busy_ = static_cast<int>(threads_.size());
            ++generation_;
        }
        wake_.notify_all();
        work(*own_.front());
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return busy_ == 0; });
        task_ = nullptr;
        return !failed_.load();
    }

    // The block of the batch's first failed job, when that job threw
    // OverlongBlock.
    const OverlongBlock* overlong() const { return first_overlong_ ? &overlong_ : nullptr; }

private:
    void work(Scratch& scratch) {
        for (int job = next_.fetch_add(1); job < jobs_ && !failed_.load(std::memory_order_relaxed);
             job = next_.fetch_add(1)) {
            bool done = false;
            const OverlongBlock* overlong = nullptr;
            OverlongBlock thrown;
            try {
                done = (*task_)(job, scratch);
            } catch (const OverlongBlock& block) {
                thrown = block;
                overlong = &thrown;
            } catch (...) {
                // Out of memory, say: GDAL then reads these rows instead.
            }
            if (!done) {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (job < first_failure_) {
                    first_failure_ = job;
                    first_overlong_ = overlong != nullptr;
                    if (overlong != nullptr) {
                        overlong_ = *overlong;
                    }
                }
                failed_.store(true);
            }
        }
    }

    void helper_main(Scratch* scratch) {
        long seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
                if (quit_) {
                    return;
                }
                seen = generation_;
            }
            work(*scratch);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                --busy_;
            }
            done_.notify_all();
        }
    }

    std::vector<std::unique_ptr<Scratch>> own_;  // [0] is the asking thread's
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    long generation_ = 0;
    bool quit_ = false;
    int busy_ = 0;
    const Task* task_ = nullptr;
    int jobs_ = 0;
    std::atomic<int> next_{0};
    std::atomic<bool> failed_{false};
    int first_failure_ = 0;  // the lowest failed job of the batch, or jobs_
    bool first_overlong_ = false;
    OverlongBlock overlong_;
};

// The most blocks of block row 0 tried for the check against GDAL: those
// that inflate past their size are passed over, as GDAL's reading of them is
// not to be trusted.
constexpr int kCheckedColumns = 8;

class DecodedBands final : public DirectBands {
public:
    DecodedBands(Layout layout, FileDescriptor fd, const std::string& path,
                 const std::vector<int>& bands, int threads, int chunk_rows)
        : layout_(std::move(layout)),
          fd_(std::move(fd)),
          path_(path),
          bands_(bands),
          capacity_(block_rows_spanned(chunk_rows)),
          held_rows_(layout_.rows_in_block_row(0)),
          crew_(threads, layout_.block_bytes()) {
        // A block row holds at most the raster's rows, however tall its
        // blocks are.
        std::uint64_t floats = 0;
        if (!multiply(static_cast<std::uint64_t>(capacity_) * held_rows_,
                      static_cast<std::uint64_t>(layout_.width), floats) ||
            floats > SIZE_MAX / sizeof(float)) {
            throw std::bad_alloc();
        }
        for (std::size_t band = 0; band < layout_.plane_of.size(); ++band) {
            cache_.emplace_back(new float[floats]);
        }
        holds_.assign(capacity_, -1);
    }

    bool read(int row, int rows, float* const* out) override {
        const int height = layout_.block_height;
        const std::size_t width = static_cast<std::size_t>(layout_.width);
        std::vector<int> missing;
        for (int block_row = row / height; block_row <= (row + rows - 1) / height; ++block_row) {
            if (holds_[block_row % capacity_] != block_row) {
                missing.push_back(block_row);
                continue;
            }
            // Decoded with an earlier chunk: its rows from here on are cached.
            const std::int64_t top = std::int64_t{block_row} * height;
            const std::int64_t from = std::max<std::int64_t>(row, top);
            const std::int64_t to = std::min<std::int64_t>(row + rows, top + height);
            for (std::size_t band = 0; band < cache_.size(); ++band) {
                std::memcpy(out[band] + static_cast<std::size_t>(from - row) * width,
                            cache_[band].get() + cache_row(block_row) +
                                static_cast<std::size_t>(from - top) * width,
                            static_cast<std::size_t>(to - from) * width * sizeof(float));
            }
        }
        return missing.empty() || decode_block_rows(missing, row, rows, out);
    }

    // Whether a block of block row 0 decodes to what GDAL reads there, bit
    // for bit: the first, or the first after it that inflates to its size.
    bool agrees_with_gdal(GDALDataset& dataset) {
        const int rows = layout_.rows_in_block_row(0);
        const std::size_t width = static_cast<std::size_t>(layout_.width);
        // Only the block's columns of each row are touched.
        std::vector<std::unique_ptr<float[]>> decoded;
        std::vector<Target> targets(cache_.size());
        for (std::size_t band = 0; band < cache_.size(); ++band) {
            decoded.emplace_back(new float[static_cast<std::size_t>(rows) * width]);
            targets[band].chunk = decoded.back().get();
            targets[band].chunk_to = rows;
        }
        Scratch scratch(layout_.block_bytes());
        for (int column = 0; column < std::min(layout_.blocks_across, kCheckedColumns); ++column) {
            bool overlong = false;
            for (std::size_t plane = 0; plane < layout_.planes.size(); ++plane) {
                try {
                    if (!decode_block(fd_.get(), layout_, static_cast<int>(plane), 0, column,
                                      scratch, targets.data(), &overlong)) {
                        return false;
                    }
                } catch (const OverlongBlock& block) {
                    throw std::runtime_error(failure(block));
                }
            }
            if (!overlong) {
                return same_as_gdal(dataset, column, rows, decoded);
            }
        }
        return false;
    }

private:
    // The most block rows one chunk of `chunk_rows` rows, starting at a
    // multiple of it, spans.
    int block_rows_spanned(int chunk_rows) const {
        int most = 1;
        for (std::int64_t row = 0; row < layout_.height; row += chunk_rows) {
            const std::int64_t last = std::min<std::int64_t>(row + chunk_rows, layout_.height) - 1;
            most = std::max<int>(most, static_cast<int>(last / layout_.block_height -
                                                        row / layout_.block_height + 1));
        }
        return most;
    }

    std::size_t cache_row(int block_row) const {
        return static_cast<std::size_t>(block_row % capacity_) * held_rows_ * layout_.width;
    }

    // Whether the columns of block column `column`, in the first `rows` rows
    // of `decoded` (per band, rows of the raster's width), are what GDAL
    // reads there.
    bool same_as_gdal(GDALDataset& dataset, int column, int rows,
                      const std::vector<std::unique_ptr<float[]>>& decoded) {
        const int first_column = column * layout_.block_width;
        const int columns = std::min(layout_.block_width, layout_.width - first_column);
        const std::size_t width = static_cast<std::size_t>(layout_.width);
        std::vector<float> expected(static_cast<std::size_t>(rows) * columns);
        for (std::size_t band = 0; band < cache_.size(); ++band) {
            CPLErrorReset();
            if (dataset.GetRasterBand(bands_[band])
                    ->RasterIO(GF_Read, first_column, 0, columns, rows, expected.data(), columns,
                               rows, GDT_Float32, 0, 0, nullptr) != CE_None) {
                return false;
            }
            for (int line = 0; line < rows; ++line) {
                if (std::memcmp(expected.data() + static_cast<std::size_t>(line) * columns,
                                decoded[band].get() + static_cast<std::size_t>(line) * width +
                                    first_column,
                                columns * sizeof(float)) != 0) {
                    return false;
                }
            }
        }
        return true;
    }

    // The message of a read that fails on `block`: its rows, the first band
    // asked for that it holds, and its number in the file.
    std::string failure(const OverlongBlock& block) const {
        std::size_t band = 0;
        while (layout_.plane_of[band] != block.plane) {
            ++band;
        }
        const std::uint64_t per_plane =
            static_cast<std::uint64_t>(layout_.blocks_across) * layout_.blocks_down;
        const std::uint64_t number =
            (layout_.samples == 1 ? static_cast<std::uint64_t>(bands_[band] - 1) * per_plane : 0) +
            static_cast<std::uint64_t>(block.block_row) * layout_.blocks_across + block.column;
        return "failed to read " +
               rows_text(block.block_row * layout_.block_height,
                         layout_.rows_in_block_row(block.block_row)) +
               " of band " + std::to_string(bands_[band]) + " of " + quoted(path_) + ": block " +
               std::to_string(number) + " inflates past its size, into data that does not inflate";
    }

    // Decodes block rows `missing`, all of which rows [row, row + rows)
    // reach into: their rows inside the chunk straight into `out`, the rows
    // after it into the cache.
    bool decode_block_rows(const std::vector<int>& missing, int row, int rows,
                           float* const* out) {
        const std::int64_t height = layout_.block_height;
        const std::size_t width = static_cast<std::size_t>(layout_.width);
        const std::size_t bands = cache_.size();
        std::vector<Target> targets(missing.size() * bands);
        for (std::size_t i = 0; i < missing.size(); ++i) {
            const std::int64_t top = missing[i] * height;
            for (std::size_t band = 0; band < bands; ++band) {
                Target& target = targets[i * bands + band];
                target.chunk_from = static_cast<int>(std::max<std::int64_t>(row - top, 0));
                target.chunk_to = static_cast<int>(std::min<std::int64_t>(row + rows - top, height));
                target.chunk = out[band] + static_cast<std::size_t>(top + target.chunk_from - row) * width;
                target.cache = cache_[band].get() + cache_row(missing[i]);
            }
            holds_[missing[i] % capacity_] = -1;
        }
        const int planes = static_cast<int>(layout_.planes.size());
        const int per_row = layout_.blocks_across * planes;
        const Crew::Task task = [&](int job, Scratch& scratch) -> bool {
            const std::size_t i = static_cast<std::size_t>(job / per_row);
            return decode_block(fd_.get(), layout_, job % planes, missing[i],
                                job % per_row / planes, scratch, &targets[i * bands]);
        };
        if (!crew_.run(static_cast<int>(missing.size()) * per_row, task)) {
            if (const OverlongBlock* block = crew_.overlong()) {
                throw std::runtime_error(failure(*block));
            }
            return false;
        }
        for (const int block_row : missing) {
            holds_[block_row % capacity_] = block_row;
        }
        return true;
    }

    const Layout layout_;
    const FileDescriptor fd_;
    const std::string path_;
    const std::vector<int> bands_;
    const int capacity_;   // block rows held at once
    const int held_rows_;  // rows held of each
    std::vector<std::unique_ptr<float[]>> cache_;  // per band, `capacity_` block rows
    std::vector<int> holds_;  // the block row each place holds, or -1
    Crew crew_;
};

}  // namespace

std::string direct_refusal(GDALDataset& dataset, const std::string& path,
                           const std::vector<int>& bands) {
    try {
        const FileDescriptor fd = open_local(path);
        Layout layout;
        return describe(dataset, path, bands, fd.get(), layout);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::length_error&) {
        return "out of memory";
    }
}

std::unique_ptr<DirectBands> direct_bands(GDALDataset& dataset, const std::string& path,
                                          const std::vector<int>& bands, int threads,
                                          int chunk_rows) {
    static const long test_threads = environment_number("VEGIDX_DECODER_THREADS");
    if (test_threads > 0 && test_threads <= 64) {
        threads = static_cast<int>(test_threads);
    }
    // Memory that cannot be had for decoding leaves the file to GDAL, which
    // needs less.
    try {
        FileDescriptor fd = open_local(path);
        Layout layout;
        if (!describe(dataset, path, bands, fd.get(), layout).empty()) {
            return nullptr;
        }
        auto decoded = std::make_unique<DecodedBands>(std::move(layout), std::move(fd), path,
                                                      bands, threads, chunk_rows);
        if (!decoded->agrees_with_gdal(dataset)) {
            return nullptr;
        }
        return decoded;
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

}  // namespace vegidx
