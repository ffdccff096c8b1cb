// The codecs: a block read, inflated or LZW-decoded, its predictor undone, its samples put in rows.
#include "engine/tiff/codecs.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/compute/clones.h"
#include "engine/tiff/internal.h"

namespace vegidx::tiff {

namespace {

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

// A run of samples as floats. The common types' loops have AVX2 clones.
VEGIDX_X86_CLONES void widen_run(const std::uint8_t* in, std::size_t count, float* out) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(in[i]);
    }
}

VEGIDX_X86_CLONES void widen_run(const std::uint16_t* in, std::size_t count, float* out) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(in[i]);
    }
}

VEGIDX_X86_CLONES void widen_run(const std::int16_t* in, std::size_t count, float* out) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(in[i]);
    }
}

void widen_run(const float* in, std::size_t count, float* out) {
    std::memcpy(out, in, count * sizeof(float));
}

// Samples is the count of samples per pixel, or 0 for any count (the
// common counts get loops of their own, which the compiler vectorises).
template <typename Stored, int Samples>
void extract(const unsigned char* block, const Layout& layout, int sample, int rows,
             int first_column, int columns, const Target& target) {
    const int samples = Samples > 0 ? Samples : layout.samples;
    const auto* values = reinterpret_cast<const Stored*>(block) + sample;
    const std::size_t row_length = static_cast<std::size_t>(layout.block_width) * samples;
    const std::size_t width = static_cast<std::size_t>(layout.width);
    for (int row = std::max(0, target.chunk_from); row < rows; ++row) {
        const Stored* in = values + row * row_length;
        if (row < target.chunk_to) {
            float* line = target.chunk + static_cast<std::size_t>(row - target.chunk_from) * width +
                          first_column;
            if (Samples == 1) {
                widen_run(in, static_cast<std::size_t>(columns), line);
                continue;
            }
            for (int column = 0; column < columns; ++column) {
                line[column] = static_cast<float>(in[static_cast<std::size_t>(column) * samples]);
            }
        } else {
            // Kept as stored: half the space of floats for 16-bit samples.
            Stored* line = reinterpret_cast<Stored*>(target.cache) + row * width + first_column;
            for (int column = 0; column < columns; ++column) {
                line[column] = in[static_cast<std::size_t>(column) * samples];
            }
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

}  // namespace

void widen(const unsigned char* from, GDALDataType type, std::size_t count, float* to) {
    switch (type) {
        case GDT_Byte:
            return widen_run(reinterpret_cast<const std::uint8_t*>(from), count, to);
        case GDT_UInt16:
            return widen_run(reinterpret_cast<const std::uint16_t*>(from), count, to);
        case GDT_Int16:
            return widen_run(reinterpret_cast<const std::int16_t*>(from), count, to);
        default:
            return widen_run(reinterpret_cast<const float*>(from), count, to);
    }
}

namespace {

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

// For tests: VEGIDX_DECODER_FAILING_ALLOCATION=N makes the Nth allocation of
// decoding space in the process (a thread's scratch space, or the growth of
// its buffer of compressed bytes) throw std::bad_alloc, as an exhausted heap
// would; VEGIDX_DECODER_THREADS=N (read by direct_bands) decodes on N
// threads, whatever the cores, so that a helper can fail while others run on
// any machine.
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

}  // namespace

Scratch::Scratch(std::size_t block_bytes, SpareSpace* spares)
    : block_bytes(block_bytes), spares(spares) {
    inflater = libdeflate_alloc_decompressor();
    if (inflater == nullptr) {
        throw std::bad_alloc();
    }
}

void Scratch::make() {
    count_allocation();
    storage = SpareSpace::take(spares, kPrefix + block_bytes + kOverrun + kSlack);
    for (std::size_t i = 0; i < kPrefix; ++i) {
        storage.data[i] = static_cast<unsigned char>(i);
    }
}

void Scratch::make_compressed(std::size_t bytes) {
    count_allocation();
    SpareSpace::give(spares, compressed);
    // Room for a block as large as it is decoded, which most compressed
    // blocks fit: one size for all, so that spares fit any.
    compressed = SpareSpace::take(spares, std::max(bytes, block_bytes));
}

void Scratch::release() {
    SpareSpace::give(spares, storage);
    SpareSpace::give(spares, compressed);
}

Scratch::~Scratch() { libdeflate_free_decompressor(inflater); }

bool decode_block(int fd, const Layout& layout, int plane, int block_row, int column,
                  Scratch& scratch, const Target* targets, bool* overlong) {
    const Extent& extent =
        layout.planes[plane][static_cast<std::size_t>(block_row) * layout.blocks_across + column];
    if (!scratch.storage.data) {
        scratch.make();
    }
    if (extent.size > scratch.compressed.size) {
        scratch.make_compressed(extent.size);
    }
    if (!read_fully(fd, scratch.compressed.data.get(), extent.size, extent.offset)) {
        return false;
    }
    const int rows = layout.rows_in_block_row(block_row);
    // A tile is whole; the last strip holds only the rows left. Exactly that
    // is decoded, as GDAL's libtiff does.
    const std::size_t expected =
        layout.tiled ? layout.block_bytes() : layout.row_bytes() * static_cast<std::size_t>(rows);
    if (layout.codec == Codec::deflate) {
        libdeflate_result result =
            libdeflate_zlib_decompress(scratch.inflater, scratch.compressed.data.get(), extent.size,
                                       scratch.decoded(), expected, nullptr);
        if (result == LIBDEFLATE_INSUFFICIENT_SPACE) {
            // Inflated again with room past the block, its bytes come whole,
            // whatever the buffer held before.
            std::size_t inflated = 0;
            result = libdeflate_zlib_decompress(scratch.inflater, scratch.compressed.data.get(),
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
        if (!lzw_decode(scratch.compressed.data.get(), extent.size, scratch.decoded(), expected,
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

}  // namespace vegidx::tiff
