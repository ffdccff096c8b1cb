// The Python module `vegidx` and its one function, `ndvi`.
#include <pybind11/pybind11.h>

#include <Python.h>

#include <cerrno>

#include "module/data_dirs.h"
#include "ndvi/pipeline.h"

namespace py = pybind11;

namespace {

constexpr const char* kNdviDoc = R"(
Computes the Normalized Difference Vegetation Index (NDVI) from a raster file.

This function reads the specified red and near-infrared (NIR) bands from the input
raster, processes the NDVI on the GPU, and writes the results directly to disk.

Args:
    input_file (str): Path to the input GeoTIFF file.
    output_file (str): Path where the resulting NDVI GeoTIFF will be saved.
    red_band_index (int): The index of the Red band.
    nir_band_index (int): The index of the Near-Infrared band.
    chunk_size (int, optional): The height of the chunk to process in memory at once. Defaults to 256.
    verbose (bool, optional): If True, displays a progress bar. Defaults to True.
)";

}  // namespace

PYBIND11_MODULE(vegidx, m) {
    m.doc() = "CUDA-accelerated Raster Algebra Calculator.";
    vegidx::configure_data_directories(m);

    // Registered as local, so it sees only exceptions thrown by functions this module defines. Any
    // exception not caught here leaves the lambda again, and pybind11 passes it on to its other
    // translators.
    py::register_local_exception_translator([](std::exception_ptr pending) {
        try {
            if (pending) {
                std::rethrow_exception(pending);
            }
        } catch (const vegidx::FileError& error) {
            // A missing file (ENOENT) becomes FileNotFoundError and any other errno becomes
            // OSError, both carrying the exception's message.
            PyErr_SetString(error.error_number == ENOENT ? PyExc_FileNotFoundError
                                                         : PyExc_OSError,
                            error.what());
        } catch (const vegidx::PythonErrorSet&) {
            // The pipeline left a Python error set; it is raised as it is.
        }
    });

    // Python may pass these by keyword under the names given. Omitting chunk_size or verbose gives
    // 256 and True, the defaults the docstring above states, so the two must change together.
    m.def("ndvi", &vegidx::ndvi, kNdviDoc, py::arg("input_file"), py::arg("output_file"),
          py::arg("red_band_index"), py::arg("nir_band_index"), py::arg("chunk_size") = 256,
          py::arg("verbose") = true);
}
