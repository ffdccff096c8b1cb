// The floor: the least work GDAL can do to read two bands of a raster and
// write one Float32 band of the same size. No arithmetic (the red values are
// written as they are), block-aligned windows, and the same cache discipline
// as vegidx (blocks dropped once passed, the output flushed per window). Each
// band is read on its own: GDAL 3.6's dataset-level read of two bands was as
// fast on a 10980-row scene and three times slower on a 43920-row one. Prints the time from opening the input to
// closing the output ("work_s=").
//
//   floor INPUT OUTPUT RED NIR
#include <chrono>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: floor INPUT OUTPUT RED NIR\n");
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

    std::vector<float> buffer(static_cast<size_t>(2) * window * width);
    int released = 0;
    for (int row = 0; row < height; row += window) {
        const int rows = height - row < window ? height - row : window;
        for (int k = 0; k < 2; ++k) {
            float* target = buffer.data() + static_cast<size_t>(k) * window * width;
            if (input->GetRasterBand(bands[k])->RasterIO(GF_Read, 0, row, width, rows, target,
                                                         width, rows, GDT_Float32, 0, 0,
                                                         nullptr) != CE_None)
                fail("read");
        }
        if (out->RasterIO(GF_Write, 0, row, width, rows, buffer.data(), width, rows, GDT_Float32,
                          0, 0, nullptr) != CE_None)
            fail("write");
        if (out->FlushCache(false) != CE_None) fail("flush");
        const int done = (row + rows) / block_height;
        for (; released < done; ++released)
            for (int number = 1; number <= input->GetRasterCount(); ++number)
                for (int column = 0; column * block_width < width; ++column)
                    input->GetRasterBand(number)->FlushBlock(column, released, FALSE);
    }
    output.reset();
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "work_s=%.6f\n", seconds.count());
    return CPLGetLastErrorType() == CE_Failure ? 1 : 0;
}
