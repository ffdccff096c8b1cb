// The TIFF directory reader: the file's header, its first directory's tags, and their values.
#include "engine/tiff/directory.h"

#include <algorithm>
#include <cstring>

#include "engine/tiff/internal.h"

namespace vegidx::tiff {

namespace {

// Builds the value from the last byte down to the first, so the bytes {0x34, 0x12} read as
// std::uint16_t give 0x1234 whatever the host's byte order.
template <typename Integer>
Integer little_endian(const unsigned char* bytes) {
    Integer value = 0;
    for (std::size_t i = sizeof(Integer); i-- > 0;) {
        value = static_cast<Integer>((value << 8) | bytes[i]);
    }
    return value;
}

// Bytes per value of every field type TIFF and BigTIFF define; 0 for others.
std::size_t value_bytes(std::uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7:  // BYTE, ASCII, SBYTE, UNDEFINED
            return 1;
        case 3: case 8:  // SHORT, SSHORT
            return 2;
        case 4: case 9: case 11: case 13:  // LONG, SLONG, FLOAT, IFD
            return 4;
        case 5: case 10: case 12:    // RATIONAL, SRATIONAL, DOUBLE
        case 16: case 17: case 18:  // LONG8, SLONG8, IFD8
            return 8;
        default:
            // An unknown type gives 0, which raw_values takes as a failure rather than guessing a
            // size.
            return 0;
    }
}

}  // namespace

// Only the four unsigned integer types count; signed, rational and floating types give 0, so
// read_values refuses them.
std::size_t type_bytes(std::uint16_t type) {
    // BYTE, SHORT, LONG, LONG8.
    return type == 1 || type == 3 || type == 4 || type == 16 ? value_bytes(type) : 0;
}

std::string read_directory(int fd, Directory& directory) {
    unsigned char head[16];
    // Only a classic TIFF (42) or a BigTIFF (43) written little-endian, "II" then the version as a
    // 16-bit value, passes; any other header, or a file shorter than 8 bytes, is refused.
    if (!read_fully(fd, head, 8, 0) || head[0] != 'I' || head[1] != 'I' ||
        !(head[2] == 42 || head[2] == 43) || head[3] != 0) {
        return "not a little-endian TIFF";
    }
    directory.big = head[2] == 43;
    const bool big = directory.big;
    const std::string unreadable = "its first directory cannot be read";
    // A BigTIFF header runs to 16 bytes and keeps the first directory's offset as 64 bits at byte
    // 8; a classic one keeps it as 32 bits at byte 4.
    if (big && !read_fully(fd, head + 8, 8, 8)) {
        return unreadable;
    }
    const std::uint64_t offset =
        big ? little_endian<std::uint64_t>(head + 8) : little_endian<std::uint32_t>(head + 4);
    const std::size_t count_bytes = big ? 8 : 2;
    const std::size_t entry_bytes = big ? 20 : 12;
    unsigned char count_field[8];
    // Offsets above 2^62 are refused before any read, so adding the count field and at most 4096
    // entries of 20 bytes stays far inside 64 bits.
    if (offset > (std::uint64_t{1} << 62) || !read_fully(fd, count_field, count_bytes, offset)) {
        return unreadable;
    }
    const std::uint64_t count = big ? little_endian<std::uint64_t>(count_field)
                                    : little_endian<std::uint16_t>(count_field);
    // An empty directory, or one of more than 4096 entries, counts as unreadable; the cap bounds
    // the entries buffer to 4096 × 20 = 81920 bytes.
    if (count == 0 || count > 4096) {
        return unreadable;
    }
    std::vector<unsigned char> entries(count * entry_bytes);
    if (!read_fully(fd, entries.data(), entries.size(), offset + count_bytes)) {
        return unreadable;
    }
    // Each entry holds the tag (2 bytes), the type (2), the count (4 or 8) and the value field (4
    // or 8), copied raw into Field::value with any unused bytes left zero.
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
    // An empty reason means the file qualifies.
    return "";
}

bool raw_values(int fd, const Directory& directory, const Field& field, std::size_t most,
                std::vector<unsigned char>& bytes) {
    // Here `most` bounds bytes, not values: three SHORTs need most ≥ 6. Dividing instead of
    // multiplying keeps a huge count from overflowing.
    const std::size_t size = value_bytes(field.type);
    if (size == 0 || field.count > most / size) {
        return false;
    }
    bytes.resize(static_cast<std::size_t>(field.count) * size);
    // Values that fit in the value field (4 bytes in a classic file, 8 in a BigTIFF) are stored in
    // it; two SHORTs in a classic file come from the field. Otherwise the field holds their file
    // offset.
    if (bytes.size() <= (directory.big ? 8u : 4u)) {
        std::memcpy(bytes.data(), field.value, bytes.size());
        return true;
    }
    return read_fully(fd, bytes.data(), bytes.size(),
                      directory.big ? little_endian<std::uint64_t>(field.value)
                                    : little_endian<std::uint32_t>(field.value));
}

bool read_values(int fd, const Directory& directory, const Field& field, std::uint64_t most,
                 std::vector<std::uint64_t>& values) {
    const std::size_t size = type_bytes(field.type);
    std::vector<unsigned char> bytes;
    // A count of 0 or above `most` fails first; raw_values then gets exactly count × size bytes as
    // its limit, so only an unknown type or a short read fails there.
    if (size == 0 || field.count == 0 || field.count > most ||
        !raw_values(fd, directory, field, static_cast<std::size_t>(field.count) * size, bytes)) {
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

bool single_value(int fd, const Directory& directory, std::uint16_t tag, std::uint64_t otherwise,
                  std::uint64_t& value) {
    // An absent tag gives `otherwise`; a present one with more than one value fails, since
    // read_values is allowed only one.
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

bool every_value(int fd, const Directory& directory, std::uint16_t tag, std::uint64_t count,
                 std::uint64_t wanted, bool otherwise) {
    const Field* field = directory.find(tag);
    if (field == nullptr) {
        return otherwise;
    }
    std::vector<std::uint64_t> values;
    // One value may stand for all, or there must be exactly `count`: with count 3 and wanted 8,
    // {8} and {8, 8, 8} pass, {8, 8} fails.
    if (!read_values(fd, directory, *field, count, values) ||
        (values.size() != 1 && values.size() != count)) {
        return false;
    }
    return std::all_of(values.begin(), values.end(),
                       [&](std::uint64_t value) { return value == wanted; });
}

}  // namespace vegidx::tiff
