// The TIFF directory reader: the file's header, its first directory's tags, and their values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vegidx::tiff {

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
std::size_t type_bytes(std::uint16_t type);

// Reads the file's header and first directory: the file must be a
// little-endian TIFF or BigTIFF. The reason it does not qualify, or "".
std::string read_directory(int fd, Directory& directory);

// The values of `field`, at most `most` of them; false when they cannot be
// read or are not of an integer type.
bool read_values(int fd, const Directory& directory, const Field& field, std::uint64_t most,
                 std::vector<std::uint64_t>& values);

// The bytes of `field`'s values as the file stores them, of any TIFF field
// type, at most `most` of them; false when they cannot be read, are more, or
// are of an unknown type.
bool raw_values(int fd, const Directory& directory, const Field& field, std::size_t most,
                std::vector<unsigned char>& bytes);

// The one value of tag `tag`, or `otherwise` when the directory lacks it;
// false when it cannot be read.
bool single_value(int fd, const Directory& directory, std::uint16_t tag, std::uint64_t otherwise,
                  std::uint64_t& value);

// Whether tag `tag` is absent (and `otherwise` is then true) or holds
// `count` values, each of them `wanted`.
bool every_value(int fd, const Directory& directory, std::uint16_t tag, std::uint64_t count,
                 std::uint64_t wanted, bool otherwise);

}  // namespace vegidx::tiff
