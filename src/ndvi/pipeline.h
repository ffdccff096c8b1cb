// The NDVI raster pipeline: read the red and NIR bands in row chunks, compute
// NDVI, write a one-band Float32 GeoTIFF with the input's size, geotransform
// and projection.
#pragma once

#include <stdexcept>
#include <string>

namespace vegidx {

// A file that cannot be opened or created. The binding raises it as OSError,
// or FileNotFoundError when `error_number` is ENOENT.
struct FileError : std::runtime_error {
    FileError(const std::string& message, int error_number)
        : std::runtime_error(message), error_number(error_number) {}
    int error_number;
};

// A Python error (a warning turned into an error, say) is already set.
struct PythonErrorSet : std::exception {
    const char* what() const noexcept override { return "a Python error is set"; }
};

// Other failures are standard exceptions: std::invalid_argument and
// std::length_error (ValueError), std::out_of_range (IndexError),
// std::overflow_error (OverflowError), std::bad_alloc (MemoryError) and
// std::runtime_error (RuntimeError, for I/O and device faults). After a
// failure nothing of the call is left behind: no handle, no buffer, no output
// file.
//
// Must be called with the GIL held: it may issue a Python warning.
void ndvi(const std::string& input_file, const std::string& output_file,
          const int& red_band_index, const int& nir_band_index, const int& chunk_size,
          const bool& verbose);

}  // namespace vegidx
