// The floor: the least work GDAL can do to read two bands of a raster and
// write one Float32 band of the same size. No arithmetic (the red values are
// written as they are), block-aligned windows, and the same cache discipline
// as vegidx (blocks dropped once passed, the output flushed per window). Each
// band is read on its own: GDAL 3.6's dataset-level read of two bands was as
// fast on a 10980-row scene and three times slower on a 43920-row one. Prints the time from opening the input to
// closing the output ("work_s=").
//
// With "overlapped", reading and writing run at once, as vegidx's chunk loop
// runs them: a reading thread fills one of two windows while the main thread
// writes the other, and uncompressed inputs are read past the block cache, as
// vegidx reads them. The overlapped floor is what vegidx can at best reach.
//
//   floor INPUT OUTPUT RED NIR [overlapped]
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <gdal_priv.h>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "floor: %s: %s\n", what.c_str(), CPLGetLastErrorMsg());
    std::exit(1);
}

bool compressed_and_not_band_interleaved(GDALDataset& dataset) {
    const char* compression = dataset.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    const char* interleave = dataset.GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
    return compression != nullptr && !(interleave != nullptr && EQUAL(interleave, "BAND") &&
                                       dataset.GetRasterCount() > 1);
}

bool uncompressed(GDALDataset& dataset) {
    const char* compression = dataset.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    return compression == nullptr || EQUAL(compression, "NONE");
}

}  // namespace

int main(int argc, char** argv) {
    const bool overlapped = argc == 6 && std::string(argv[5]) == "overlapped";
    if (argc != 5 && !overlapped) {
        std::fprintf(stderr, "usage: floor INPUT OUTPUT RED NIR [overlapped]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    GDALAllRegister();
    const int bands[2] = {std::atoi(argv[3]), std::atoi(argv[4])};
    GDALDatasetUniquePtr input(GDALDataset::Open(argv[1], GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!input) fail("open");
    if (compressed_and_not_band_interleaved(*input)) {
        const char* const options[] = {"NUM_THREADS=ALL_CPUS", nullptr};
        input.reset(GDALDataset::Open(argv[1], GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr,
                                      options));
        if (!input) fail("reopen");
    } else if (overlapped && uncompressed(*input)) {
        // The overlapped floor reads as vegidx does: uncompressed GeoTIFFs
        // straight from the file, past the block cache (GDAL takes the
        // setting when the dataset is opened).
        CPLSetThreadLocalConfigOption("GTIFF_DIRECT_IO", "YES");
        input.reset(GDALDataset::Open(argv[1], GDAL_OF_RASTER | GDAL_OF_READONLY));
        CPLSetThreadLocalConfigOption("GTIFF_DIRECT_IO", nullptr);
        if (!input) fail("reopen");
    }
    const int width = input->GetRasterXSize();
    const int height = input->GetRasterYSize();
    int block_width = 0, block_height = 0;
    input->GetRasterBand(bands[0])->GetBlockSize(&block_width, &block_height);
    const int window = block_height >= 256 ? block_height : (256 / block_height) * block_height;

    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDatasetUniquePtr output(gtiff->Create(argv[2], width, height, 1, GDT_Float32, nullptr));
    if (!output) fail("create");
    double geotransform[6];
    if (input->GetGeoTransform(geotransform) == CE_None) output->SetGeoTransform(geotransform);
    output->SetProjection(input->GetProjectionRef());
    GDALRasterBand* out = output->GetRasterBand(1);

    const size_t window_values = static_cast<size_t>(2) * window * width;
    int released = 0;
    auto read = [&](int row, int rows, float* buffer) {
        for (int k = 0; k < 2; ++k) {
            float* target = buffer + static_cast<size_t>(k) * window * width;
            if (input->GetRasterBand(bands[k])->RasterIO(GF_Read, 0, row, width, rows, target,
                                                         width, rows, GDT_Float32, 0, 0,
                                                         nullptr) != CE_None)
                fail("read");
        }
        const int done = (row + rows) / block_height;
        for (; released < done; ++released)
            for (int number = 1; number <= input->GetRasterCount(); ++number)
                for (int column = 0; column * block_width < width; ++column)
                    input->GetRasterBand(number)->FlushBlock(column, released, FALSE);
    };
    auto write = [&](int row, int rows, const float* buffer) {
        if (out->RasterIO(GF_Write, 0, row, width, rows, const_cast<float*>(buffer), width, rows,
                          GDT_Float32, 0, 0, nullptr) != CE_None)
            fail("write");
        if (out->FlushCache(false) != CE_None) fail("flush");
    };
    const int windows = (height + window - 1) / window;
    auto rows_of = [&](int index) {
        return height - index * window < window ? height - index * window : window;
    };
    if (!overlapped) {
        std::vector<float> buffer(window_values);
        for (int index = 0; index < windows; ++index) {
            read(index * window, rows_of(index), buffer.data());
            write(index * window, rows_of(index), buffer.data());
        }
    } else {
        std::vector<float> buffers[2] = {std::vector<float>(window_values),
                                         std::vector<float>(window_values)};
        std::mutex mutex;
        std::condition_variable changed;
        int read_count = 0, written_count = 0;
        std::thread reader([&] {
            for (int index = 0; index < windows; ++index) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return index - written_count < 2; });
                }
                read(index * window, rows_of(index), buffers[index % 2].data());
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++read_count;
                }
                changed.notify_all();
            }
        });
        for (int index = 0; index < windows; ++index) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return read_count > index; });
            }
            write(index * window, rows_of(index), buffers[index % 2].data());
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++written_count;
            }
            changed.notify_all();
        }
        reader.join();
    }
    output.reset();
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "work_s=%.6f\n", seconds.count());
    return CPLGetLastErrorType() == CE_Failure ? 1 : 0;
}
