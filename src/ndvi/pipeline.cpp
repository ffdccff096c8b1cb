#include "ndvi/pipeline.h"

#include <Python.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_progress.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include "ndvi/device.h"

namespace vegidx {

namespace {

// Valid UTF-8 is kept; any other byte becomes \xNN, so that a path with
// undecodable bytes can still be named in a Python message.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        std::size_t length = 0;
        std::uint32_t lowest = 0;
        if (c < 0x80) {
            length = 1;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, lowest = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, lowest = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, lowest = 0x10000;
        }
        bool valid = length > 0 && i + length <= n;
        std::uint32_t code = length == 1 ? c : (c & (0x7F >> length));
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (s[i + k] & 0xC0) == 0x80;
            code = (code << 6) | (s[i + k] & 0x3F);
        }
        valid = valid && code >= lowest && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
            i += 1;
        }
    }
    return out;
}

std::string quoted(const std::string& path) { return "'" + printable(path) + "'"; }

// GDAL's own text for the last failure on this thread.
std::string gdal_reason() {
    const char* message = CPLGetLastErrorMsg();
    if (message == nullptr || *message == '\0') {
        return "GDAL gave no reason";
    }
    return printable(message);
}

// While a call runs, GDAL's errors are collected for our exceptions instead
// of being printed to stderr.
struct GdalErrorScope {
    GdalErrorScope() {
        CPLPushErrorHandler(CPLQuietErrorHandler);
        CPLErrorReset();
    }
    ~GdalErrorScope() { CPLPopErrorHandler(); }
    GdalErrorScope(const GdalErrorScope&) = delete;
    GdalErrorScope& operator=(const GdalErrorScope&) = delete;
};

// GDALTermProgress does not flush after " - done.", and a failure can stop a
// progress line midway: flush C stdout whichever way the call ends.
struct FlushStdout {
    ~FlushStdout() { std::fflush(stdout); }
};

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// GDAL virtual file systems other than /vsimem/ may not rename (archives,
// object stores), so those outputs are written in place.
bool renames_reliably(const std::string& path) {
    return !starts_with(path, "/vsi") || starts_with(path, "/vsimem/");
}

// A name in the output's directory that nothing uses yet:
// "<dir>/.<name>.<pid>-<n>.vegidx-tmp". Hidden, so that readers watching the
// directory for results pass it over.
std::string temporary_name_beside(const std::string& path) {
    static unsigned counter = 0;
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (;;) {
        const std::string candidate = directory + "." + name + "." +
                                      std::to_string(static_cast<long>(getpid())) + "-" +
                                      std::to_string(++counter) + ".vegidx-tmp";
        VSIStatBufL status;
        if (VSIStatExL(candidate.c_str(), &status, VSI_STAT_EXISTS_FLAG) != 0) {
            return candidate;
        }
    }
}

// Whether two paths name the same file: the same text, or (for files on disk)
// the same device and inode, as through a symbolic or a hard link.
bool same_file(const std::string& a, const std::string& b) {
    if (a == b) {
        return true;
    }
    if (starts_with(a, "/vsi") || starts_with(b, "/vsi")) {
        return false;
    }
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The output from its creation until it is complete. It is written under a
// temporary name beside `path` and renamed over `path` only once GDAL has
// closed it without error, so that readers never see half a file and a
// failed call leaves whatever stood at `path` untouched. If the call fails
// first, the dataset is closed and the temporary file removed. Where renaming
// is not available the file is written in place and removed on failure.
struct OutputFile {
    std::string path;
    std::string write_path;
    GDALDatasetUniquePtr dataset;

    explicit OutputFile(const std::string& output_path)
        : path(output_path),
          write_path(renames_reliably(output_path) ? temporary_name_beside(output_path)
                                                   : output_path) {}

    ~OutputFile() {
        if (dataset) {
            dataset.reset();
            VSIUnlink(write_path.c_str());
        }
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void create(GDALDriver* driver, int width, int height) {
        CPLErrorReset();
        dataset.reset(driver->Create(write_path.c_str(), width, height, 1, GDT_Float32, nullptr));
        if (!dataset) {
            const std::string reason = gdal_reason();
            if (write_path != path) {
                VSIUnlink(write_path.c_str());  // in case GDAL left a stub behind
            }
            throw FileError("cannot create output " + quoted(path) + ": " + reason, 0);
        }
    }

    // Closes the dataset, which writes out what GDAL still holds, then puts
    // the file in place. GDAL's close has no status, so its error state is
    // the only witness.
    void commit() {
        CPLErrorReset();
        GDALClose(GDALDataset::ToHandle(dataset.release()));
        if (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal) {
            const std::string reason = gdal_reason();
            VSIUnlink(write_path.c_str());
            throw std::runtime_error("failed to finish writing " + quoted(path) + ": " + reason);
        }
        if (write_path != path && VSIRename(write_path.c_str(), path.c_str()) != 0) {
            const std::string reason = std::strerror(errno);
            VSIUnlink(write_path.c_str());
            throw FileError("cannot put the output in place at " + quoted(path) + ": " + reason, 0);
        }
    }
};

GDALDatasetUniquePtr open_raster(const std::string& path, const char* const* open_options) {
    CPLErrorReset();
    GDALDatasetUniquePtr dataset(GDALDataset::Open(
        path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, nullptr,
        open_options, nullptr));
    if (!dataset) {
        const std::string reason = gdal_reason();
        VSIStatBufL status;
        const bool exists = VSIStatL(path.c_str(), &status) == 0;
        throw FileError("cannot open input raster " + quoted(path) + ": " + reason,
                        exists ? 0 : ENOENT);
    }
    return dataset;
}

// Whether GDAL can decode this GeoTIFF's blocks on several threads. Only
// compressed blocks gain; GDAL 3.6's threaded reader also mishandles
// band-interleaved files of several bands (it reports bogus ExtraSamples
// errors from its worker threads, where nobody can catch them).
bool gains_from_threaded_decoding(GDALDataset& dataset) {
    const char* compression = dataset.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    const char* interleave = dataset.GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
    const bool band_interleaved = interleave != nullptr && EQUAL(interleave, "BAND");
    return dataset.GetDriver() != nullptr && EQUAL(dataset.GetDriver()->GetDescription(), "GTiff") &&
           compression != nullptr && !EQUAL(compression, "NONE") &&
           (dataset.GetRasterCount() == 1 || !band_interleaved);
}

GDALDatasetUniquePtr open_input(const std::string& path) {
    GDALDatasetUniquePtr dataset = open_raster(path, nullptr);
    if (gains_from_threaded_decoding(*dataset)) {
        // The option is per dataset, so it takes a second open.
        const char* const threaded[] = {"NUM_THREADS=ALL_CPUS", nullptr};
        dataset.reset();
        dataset = open_raster(path, threaded);
    }
    return dataset;
}

GDALRasterBand* band_of(GDALDataset& dataset, const std::string& path, const char* argument,
                        int index) {
    const int count = dataset.GetRasterCount();
    if (index < 1 || index > count) {
        throw std::out_of_range(std::string(argument) + " " + std::to_string(index) +
                                " is out of range: " + quoted(path) + " has " +
                                std::to_string(count) + (count == 1 ? " band" : " bands") +
                                ", numbered from 1");
    }
    CPLErrorReset();
    GDALRasterBand* band = dataset.GetRasterBand(index);
    if (band == nullptr) {
        throw std::runtime_error("cannot read band " + std::to_string(index) + " of " +
                                 quoted(path) + ": " + gdal_reason());
    }
    return band;
}

// Refuses a chunk_size whose chunk_size x width is not a usable 32-bit pixel
// count.
void check_chunk_element_count(int chunk_size, int width) {
    const std::int64_t count = static_cast<std::int64_t>(chunk_size) * width;
    if (count < 0) {
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    if (chunk_size == 0) {
        throw std::invalid_argument("chunk_size must be at least 1 row, not 0");
    }
    if (count > INT_MAX) {
        throw std::overflow_error("chunk_size " + std::to_string(chunk_size) + " x width " +
                                  std::to_string(width) + " = " + std::to_string(count) +
                                  " pixels exceeds the limit of " + std::to_string(INT_MAX) +
                                  " pixels per chunk; use a smaller chunk_size");
    }
}

// "rows A to B", for messages about one chunk.
std::string rows_text(int row_offset, int rows) {
    return "rows " + std::to_string(row_offset) + " to " + std::to_string(row_offset + rows - 1);
}

void transfer(GDALRasterBand* band, GDALRWFlag direction, int row_offset, int width, int rows,
              float* buffer, const std::string& path, int band_number) {
    CPLErrorReset();
    const CPLErr status = band->RasterIO(direction, 0, row_offset, width, rows, buffer, width,
                                         rows, GDT_Float32, 0, 0, nullptr);
    if (status != CE_None) {
        throw std::runtime_error(std::string(direction == GF_Read ? "failed to read " : "failed to write ") +
                                 rows_text(row_offset, rows) + " of band " +
                                 std::to_string(band_number) + " of " + quoted(path) + ": " +
                                 gdal_reason());
    }
}

// GDAL's block cache is process-wide and, left alone, fills with a whole
// scene's blocks (up to its limit, 5% of RAM by default) before it evicts
// any. The chunk loop reads top to bottom, so once rows above `next_row` are
// done, the blocks wholly above it are never needed again: drop them, for
// every band (decoding a pixel-interleaved block caches all its bands). A
// block that straddles `next_row` stays, so that no block is decoded twice.
struct ConsumedBlocks {
    struct Band {
        GDALRasterBand* band;
        int block_height;
        int blocks_across;
        int released_block_rows;
    };
    std::vector<Band> bands;

    explicit ConsumedBlocks(GDALDataset& input) {
        for (int number = 1; number <= input.GetRasterCount(); ++number) {
            GDALRasterBand* band = input.GetRasterBand(number);
            int block_width = 0;
            int block_height = 0;
            band->GetBlockSize(&block_width, &block_height);
            if (block_width > 0 && block_height > 0) {
                bands.push_back({band, block_height,
                                 (band->GetXSize() + block_width - 1) / block_width, 0});
            }
        }
    }

    void release_above(int next_row) {
        for (Band& entry : bands) {
            for (; entry.released_block_rows < next_row / entry.block_height;
                 ++entry.released_block_rows) {
                for (int block_column = 0; block_column < entry.blocks_across; ++block_column) {
                    entry.band->FlushBlock(block_column, entry.released_block_rows, FALSE);
                }
            }
        }
    }
};

}  // namespace

void ndvi(const std::string& input_file, const std::string& output_file,
          const int& red_band_index, const int& nir_band_index, const int& chunk_size,
          const bool& verbose) {
    GdalErrorScope gdal_errors;
    FlushStdout flush_stdout;

    std::string fallback_reason;
    const Backend backend = choose_backend(fallback_reason);
    if (!fallback_reason.empty()) {
        const std::string warning = "vegidx runs on the CPU: CUDA is not used because " +
                                    printable(fallback_reason);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) != 0) {
            throw PythonErrorSet();
        }
    }

    GDALAllRegister();
    GDALDatasetUniquePtr input = open_input(input_file);
    if (same_file(input_file, output_file)) {
        throw std::invalid_argument("output_file " + quoted(output_file) +
                                    " is the input file " + quoted(input_file) +
                                    "; writing it would destroy the input");
    }
    GDALRasterBand* red = band_of(*input, input_file, "red_band_index", red_band_index);
    GDALRasterBand* nir = band_of(*input, input_file, "nir_band_index", nir_band_index);

    const int width = red->GetXSize();
    const int height = red->GetYSize();
    if (nir->GetXSize() != width || nir->GetYSize() != height) {
        throw std::invalid_argument(
            "the NIR band (band " + std::to_string(nir_band_index) + ", " +
            std::to_string(nir->GetXSize()) + "x" + std::to_string(nir->GetYSize()) +
            ") and the red band (band " + std::to_string(red_band_index) + ", " +
            std::to_string(width) + "x" + std::to_string(height) + ") of " + quoted(input_file) +
            " differ in size");
    }

    check_chunk_element_count(chunk_size, width);
    // A chunk never holds more rows than the raster has, so the buffers need
    // not either.
    const int buffer_rows = chunk_size < height ? chunk_size : (height > 0 ? height : 1);
    const std::size_t buffer_elements = static_cast<std::size_t>(buffer_rows) * width;

    // Left uninitialised: every chunk fills the part it uses before reading it.
    const std::unique_ptr<float[]> red_host(new float[buffer_elements]);
    const std::unique_ptr<float[]> nir_host(new float[buffer_elements]);
    const std::unique_ptr<float[]> result_host(new float[buffer_elements]);
    ComputeBuffers device = compute_buffers(backend, buffer_elements);

    // Without a geotransform GDAL leaves its default (0, 1, 0, 0, 0, 1) here,
    // and that is what the output gets.
    double geotransform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    input->GetGeoTransform(geotransform);
    const char* projection = input->GetProjectionRef();

    CPLErrorReset();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (gtiff == nullptr) {
        throw std::runtime_error("GDAL has no \"GTiff\" driver: " + gdal_reason());
    }
    OutputFile output(output_file);
    output.create(gtiff, width, height);
    CPLErrorReset();
    if (output.dataset->SetGeoTransform(geotransform) != CE_None) {
        throw std::runtime_error("cannot set the geotransform of " + quoted(output_file) + ": " +
                                 gdal_reason());
    }
    CPLErrorReset();
    if (output.dataset->SetProjection(projection ? projection : "") != CE_None) {
        throw std::runtime_error("cannot set the projection of " + quoted(output_file) + ": " +
                                 gdal_reason());
    }
    GDALRasterBand* out_band = output.dataset->GetRasterBand(1);

    std::fputs("Writing NDVI to disk...\n", stdout);
    std::fflush(stdout);
    if (verbose) {
        GDALTermProgress(0.0, nullptr, nullptr);
    }

    ConsumedBlocks consumed(*input);
    for (std::int64_t row_offset = 0; row_offset < height; row_offset += chunk_size) {
        const int row = static_cast<int>(row_offset);
        const int rows = static_cast<int>(height - row_offset < chunk_size ? height - row_offset
                                                                            : chunk_size);
        const int pixels = width * rows;
        transfer(red, GF_Read, row, width, rows, red_host.get(), input_file, red_band_index);
        transfer(nir, GF_Read, row, width, rows, nir_host.get(), input_file, nir_band_index);
        compute_chunk(device, red_host.get(), nir_host.get(), result_host.get(), pixels);
        transfer(out_band, GF_Write, row, width, rows, result_host.get(), output_file, 1);
        // Write the chunk out now rather than let dirty blocks pile up in the cache.
        CPLErrorReset();
        if (out_band->FlushCache(false) != CE_None) {
            throw std::runtime_error("failed to write " + rows_text(row, rows) + " of " +
                                     quoted(output_file) + ": " + gdal_reason());
        }
        consumed.release_above(row + rows);
        if (verbose) {
            GDALTermProgress(static_cast<double>(row + rows) / static_cast<double>(height),
                             nullptr, nullptr);
        }
        // Ctrl-C: a pending signal's handler runs here; if it raises, the
        // call unwinds, releasing everything and removing the partial output.
        if (PyErr_CheckSignals() != 0) {
            throw PythonErrorSet();
        }
    }

    // Device memory goes back before the output is closed and put in place.
    device = ComputeBuffers{backend, nullptr, nullptr, nullptr};
    output.commit();
}

}  // namespace vegidx
