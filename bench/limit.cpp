// The physical limit: the least work any program must do to turn bands 3 and
// 4 of a GeoTIFF into a Float32 file of the same size, with no GDAL while it
// is timed. GDAL only tells, beforehand, where the blocks are.
//
// - Uncompressed files: the blocks that hold the two bands are read with
//   pread, while the output's bytes are written with pwrite.
// - DEFLATE-compressed files: THREADS threads read blocks with pread and
//   inflate them with libdeflate, while the output's bytes are written.
//
// Prints the seconds from the first read to the last write ("work_s=").
//
//   limit INPUT OUTPUT [THREADS]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <libdeflate.h>

#include <gdal_priv.h>

namespace {

struct Block {
    unsigned long long offset, size;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "limit: %s\n", what.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: limit INPUT OUTPUT [THREADS]\n");
        return 2;
    }
    const int threads = argc > 3 ? std::atoi(argv[3]) : 2;
    GDALAllRegister();
    GDALDatasetUniquePtr input(GDALDataset::Open(argv[1], GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!input) fail("cannot open the input");
    const char* compression = input->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    const bool deflate = compression != nullptr && EQUAL(compression, "DEFLATE");
    if (compression != nullptr && !deflate && !EQUAL(compression, "NONE")) {
        fail(std::string("no limit for ") + compression);
    }
    const char* interleave = input->GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
    const bool separate = interleave != nullptr && EQUAL(interleave, "BAND");
    std::vector<Block> blocks;
    std::size_t largest = 0;
    for (const int number : separate ? std::vector<int>{3, 4} : std::vector<int>{1}) {
        GDALRasterBand* band = input->GetRasterBand(number);
        int block_width = 0, block_height = 0;
        band->GetBlockSize(&block_width, &block_height);
        const int across = (input->GetRasterXSize() + block_width - 1) / block_width;
        const int down = (input->GetRasterYSize() + block_height - 1) / block_height;
        for (int row = 0; row < down; ++row) {
            for (int column = 0; column < across; ++column) {
                const std::string at = std::to_string(column) + "_" + std::to_string(row);
                const char* offset = band->GetMetadataItem(("BLOCK_OFFSET_" + at).c_str(), "TIFF");
                const char* size = band->GetMetadataItem(("BLOCK_SIZE_" + at).c_str(), "TIFF");
                if (offset == nullptr || size == nullptr) fail("a block without an offset");
                blocks.push_back({std::strtoull(offset, nullptr, 10),
                                  std::strtoull(size, nullptr, 10)});
                largest = std::max<std::size_t>(largest, blocks.back().size);
            }
        }
        if (number == 1 || number == 3) {
            // The decoded size of one block, for the inflater's buffer.
            const std::size_t samples = separate ? 1 : input->GetRasterCount();
            largest = std::max<std::size_t>(
                largest, static_cast<std::size_t>(block_width) * block_height * samples *
                             GDALGetDataTypeSizeBytes(band->GetRasterDataType()));
        }
    }
    const std::size_t output_bytes =
        static_cast<std::size_t>(input->GetRasterXSize()) * input->GetRasterYSize() * 4;
    input.reset();

    const int in = open(argv[1], O_RDONLY);
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) fail("cannot open the files");
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        std::vector<unsigned char> raw(largest), decoded(largest);
        libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
        for (std::size_t i = next++; i < blocks.size(); i = next++) {
            if (pread(in, raw.data(), blocks[i].size, blocks[i].offset) !=
                static_cast<ssize_t>(blocks[i].size)) {
                fail("short read");
            }
            std::size_t produced = 0;
            if (deflate && libdeflate_zlib_decompress(inflater, raw.data(), blocks[i].size,
                                                      decoded.data(), decoded.size(),
                                                      &produced) != LIBDEFLATE_SUCCESS) {
                fail("a block does not inflate");
            }
        }
        libdeflate_free_decompressor(inflater);
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < (deflate ? threads : 1); ++i) {
        readers.emplace_back(work);
    }
    std::vector<char> piece(1 << 20, 0);
    for (std::size_t written = 0; written < output_bytes;) {
        const std::size_t count = std::min(piece.size(), output_bytes - written);
        if (pwrite(out, piece.data(), count, written) != static_cast<ssize_t>(count)) {
            fail("short write");
        }
        written += count;
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    close(out);
    close(in);
    std::printf("work_s=%f\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
