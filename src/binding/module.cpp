// The Python module `vegidx` and its one function, `ndvi`.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Python.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <cpl_error.h>

#include "binding/data_dirs.h"
#include "engine/tiff/block_decoder.h"
#include "engine/source/band_reader.h"
#include "engine/text.h"
#include "engine/gdal/gdal.h"
#include "engine/output/output_file.h"
#include "engine/engine.h"
#include "engine/call/released_call.h"
#include "engine/gdal/network.h"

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

// The engine behind the command line and its Python API (vegidx_cli): every
// option of a request, as keywords; returns the output's pixel count. Not
// part of the module's public surface.
std::int64_t run_request(const std::string& red_file, const std::string& nir_file,
                 const std::string& output_file, int red_band_index, int nir_band_index,
                 int chunk_size, bool verbose, bool announce, std::optional<std::string> device,
                 std::optional<int> threads, bool warn_fallback, std::optional<double> scale,
                 std::optional<double> offset, bool band_scale_offset, bool mask,
                 const std::vector<std::string>& creation_options, const std::string& format,
                 const std::string& data_type, std::optional<double> nir_scale,
                 std::optional<double> nir_offset, std::optional<double> red_nodata,
                 std::optional<double> nir_nodata, std::optional<std::string> mask_file,
                 int mask_band, std::optional<std::vector<int>> mask_classes,
                 std::optional<std::vector<int>> mask_bits, const std::vector<int>& mask_undilated,
                 int mask_dilate, const std::string& mask_description,
                 const std::vector<std::pair<std::string, std::string>>& metadata,
                 const std::vector<std::pair<std::string, std::string>>& config,
                 std::optional<std::pair<double, double>> suspect_red_range,
                 double suspect_red_share, bool strict_calibration, py::object progress,
                 py::object cancel, bool product_inputs,
                 std::optional<std::string> temporary_token) {
    vegidx::Request request;
    request.red_file = red_file;
    request.nir_file = nir_file;
    request.output_file = output_file;
    request.red_band = red_band_index;
    request.nir_band = nir_band_index;
    request.chunk_size = chunk_size;
    request.verbose = verbose;
    request.announce = announce;
    request.device = device.value_or("");
    if (device && *device != "auto" && *device != "cpu" && *device != "cuda") {
        throw std::invalid_argument("device must be 'auto', 'cpu' or 'cuda', not '" + *device + "'");
    }
    if (threads && *threads < 1) {
        throw std::invalid_argument("threads must be at least 1, not " + std::to_string(*threads));
    }
    request.threads = threads.value_or(0);
    request.warn_fallback = warn_fallback;
    if (band_scale_offset && (scale || offset)) {
        throw std::invalid_argument(
            "band_scale_offset takes scale and offset from each band's metadata; "
            "it cannot be combined with an explicit scale or offset");
    }
    if (band_scale_offset && (nir_scale || nir_offset)) {
        throw std::invalid_argument(
            "band_scale_offset takes scale and offset from each band's metadata; "
            "it cannot be combined with an explicit nir_scale or nir_offset");
    }
    if (scale || offset || nir_scale || nir_offset) {
        request.radiometry = vegidx::Radiometry::explicit_;
        request.scale = scale.value_or(1.0);
        request.offset = offset.value_or(0.0);
        if (nir_scale || nir_offset) {
            request.nir_scale_offset =
                std::make_pair(nir_scale.value_or(request.scale), nir_offset.value_or(request.offset));
        }
    } else if (band_scale_offset) {
        request.radiometry = vegidx::Radiometry::band_metadata;
    }
    request.mask = mask;
    request.red_nodata = red_nodata;
    request.nir_nodata = nir_nodata;
    if (mask_classes && mask_bits) {
        throw std::invalid_argument("a cloud mask takes mask_classes or mask_bits, not both");
    }
    if (mask_file) {
        vegidx::CloudMaskRule& rule = request.cloud_mask;
        if (!mask_classes && !mask_bits) {
            throw std::invalid_argument("mask_file needs mask_classes or mask_bits");
        }
        // Each pixel looks at (2 x mask_dilate + 1) rows of the mask: beyond
        // a kilometre or so of 10 m pixels a call would crawl.
        if (mask_dilate < 0 || mask_dilate > 100) {
            throw std::invalid_argument("mask_dilate must be from 0 to 100 pixels, not " +
                                        std::to_string(mask_dilate));
        }
        rule.kind = mask_classes ? vegidx::CloudMaskRule::Kind::classes
                                 : vegidx::CloudMaskRule::Kind::bits;
        rule.values = mask_classes ? *mask_classes : *mask_bits;
        for (const int value : rule.values) {
            const bool bad = rule.kind == vegidx::CloudMaskRule::Kind::bits ? value < 0 || value > 63
                                                                          : value < 0;
            if (bad) {
                throw std::invalid_argument(
                    std::string(mask_classes ? "mask class " : "mask bit ") +
                    std::to_string(value) + " is out of range");
            }
        }
        rule.file = *mask_file;
        rule.band = mask_band;
        rule.undilated = mask_undilated;
        rule.dilate = mask_dilate;
        rule.description = mask_description;
    } else if (mask_classes || mask_bits) {
        throw std::invalid_argument("mask_classes and mask_bits need a mask_file");
    }
    if (suspect_red_range) {
        request.suspect_red = vegidx::Request::SuspectValues{
            suspect_red_range->first, suspect_red_range->second, suspect_red_share,
            strict_calibration};
    }
    request.metadata = metadata;
    request.config = config;
    request.product_inputs = product_inputs;
    if (temporary_token) {
        vegidx::check_temporary_token(*temporary_token);
        request.temporary_token = *temporary_token;
    }
    request.warn_all_nan = true;
    request.creation_options = creation_options;
    if (format == "GTiff" || format == "GTIFF" || format == "gtiff") {
        request.format = vegidx::OutputFormat::gtiff;
    } else if (format == "COG" || format == "cog") {
        request.format = vegidx::OutputFormat::cog;
    } else {
        throw std::invalid_argument("format must be 'GTiff' or 'COG', not '" + format + "'");
    }
    if (data_type == "Float32" || data_type == "float32") {
        request.type = vegidx::OutputType::float32;
    } else if (data_type == "Int16" || data_type == "int16") {
        request.type = vegidx::OutputType::int16;
    } else {
        throw std::invalid_argument("data_type must be 'Float32' or 'Int16', not '" + data_type +
                                    "'");
    }
    // The call runs on an engine thread with the GIL released; this thread
    // takes it back to report progress, run signal handlers and ask `cancel`.
    vegidx::CallerHooks hooks;
    if (!progress.is_none()) {
        hooks.progress = [&progress](double fraction) { progress(fraction); };
    }
    if (!cancel.is_none()) {
        hooks.check = [&cancel] { cancel(); };
    }
    return vegidx::run_released([request] { return vegidx::run(request); }, hooks);
}

// OSError with errno and filename where the system gave them; Python picks
// the subclass (FileNotFoundError, PermissionError, IsADirectoryError, ...)
// from the number.
void raise_file_error(const vegidx::FileError& error) {
    if (error.error_number == 0) {
        PyErr_SetString(PyExc_OSError, error.what());
        return;
    }
    py::object filename = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(error.filename.data(),
                                         static_cast<Py_ssize_t>(error.filename.size())));
    if (!filename) {
        return;
    }
    py::object exception = py::reinterpret_steal<py::object>(PyObject_CallFunction(
        PyExc_OSError, "isO", error.error_number, error.what(), filename.ptr()));
    if (exception) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    }
}

// Why vegidx leaves the decoding of these bands to GDAL; "" when it decodes
// them itself. For tests, `replaced_by` is first renamed over the input once
// GDAL has it open.
std::string direct_refusal(const std::string& input_file, int red_band_index,
                           int nir_band_index, const std::string& replaced_by) {
    const vegidx::GdalErrorScope gdal_errors;
    vegidx::register_drivers();
    GDALDatasetUniquePtr dataset = vegidx::open_input(input_file, 1, false);
    if (!replaced_by.empty() && std::rename(replaced_by.c_str(), input_file.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot rename " + replaced_by);
    }
    return vegidx::direct_refusal(*dataset, input_file, {red_band_index, nir_band_index});
}

}  // namespace

PYBIND11_MODULE(vegidx, m) {
    m.doc() = "CUDA-accelerated Raster Algebra Calculator.";
    vegidx::configure_data_directories(m);

    py::register_local_exception_translator([](std::exception_ptr pending) {
        try {
            if (pending) {
                std::rethrow_exception(pending);
            }
        } catch (const vegidx::FileError& error) {
            raise_file_error(error);
        } catch (const vegidx::PythonErrorSet&) {
            // The pipeline left a Python error set; it is raised as it is.
        }
    });

    m.def("ndvi", &vegidx::ndvi, kNdviDoc, py::arg("input_file"), py::arg("output_file"),
          py::arg("red_band_index"), py::arg("nir_band_index"), py::arg("chunk_size") = 256,
          py::arg("verbose") = true);

    m.def("_run", &run_request, py::arg("red_file"), py::arg("nir_file"), py::arg("output_file"),
          py::arg("red_band_index"), py::arg("nir_band_index"), py::kw_only(),
          py::arg("chunk_size") = 256, py::arg("verbose") = true, py::arg("announce") = true,
          py::arg("device") = py::none(), py::arg("threads") = py::none(),
          py::arg("warn_fallback") = true, py::arg("scale") = py::none(),
          py::arg("offset") = py::none(), py::arg("band_scale_offset") = false,
          py::arg("mask") = false, py::arg("creation_options") = std::vector<std::string>{},
          py::arg("format") = "GTiff", py::arg("data_type") = "Float32",
          py::arg("nir_scale") = py::none(), py::arg("nir_offset") = py::none(),
          py::arg("red_nodata") = py::none(), py::arg("nir_nodata") = py::none(),
          py::arg("mask_file") = py::none(), py::arg("mask_band") = 1,
          py::arg("mask_classes") = py::none(), py::arg("mask_bits") = py::none(),
          py::arg("mask_undilated") = std::vector<int>{}, py::arg("mask_dilate") = 0,
          py::arg("mask_description") = "",
          py::arg("metadata") = std::vector<std::pair<std::string, std::string>>{},
          py::arg("config") = std::vector<std::pair<std::string, std::string>>{},
          py::arg("suspect_red_range") = py::none(), py::arg("suspect_red_share") = 0.05,
          py::arg("strict_calibration") = false, py::arg("progress") = py::none(),
          py::arg("cancel") = py::none(), py::arg("product_inputs") = false,
          py::arg("temporary_token") = py::none());
    m.def("_preview", &vegidx::preview, py::arg("ndvi_file"), py::arg("png_file"),
          py::arg("max_side") = 1024);
    m.def("_direct_refusal", &direct_refusal, py::arg("input_file"), py::arg("red_band_index"),
          py::arg("nir_band_index"), py::arg("replaced_by") = "");
    m.def("_engine_threads_left", &vegidx::engine_threads_left);
    // For the `vegidx` program only, which owns its process: GDAL's messages
    // from threads vegidx does not run (GDAL 3.6 decodes blocks on a pool of
    // its own) are not printed; vegidx's threads collect theirs for its
    // errors, and the error names the reason.
    m.def("_quiet_gdal_elsewhere", [] { CPLSetErrorHandler(CPLQuietErrorHandler); });
    m.def(
        "_read_document",
        [](const std::string& path, std::size_t limit,
           const std::vector<std::pair<std::string, std::string>>& config) {
            // A read over the network: with the GIL released, stopped by
            // Ctrl-C as a call is.
            auto data = std::make_shared<std::string>();
            vegidx::run_released(
                [path, limit, config, data] {
                    *data = vegidx::read_document(path, limit, config);
                    return std::int64_t{0};
                },
                {});
            return py::bytes(*data);
        },
        py::arg("path"), py::arg("limit"),
        py::arg("config") = std::vector<std::pair<std::string, std::string>>{});
    m.def(
        "_leftover_prefix",
        [](const std::string& output_file, std::optional<std::string> token) {
            if (token) {
                vegidx::check_temporary_token(*token);
            }
            return vegidx::leftover_prefix(output_file, token.value_or(""));
        },
        py::arg("output_file"), py::arg("token") = py::none());
    m.def("_temporary_token", &vegidx::process_temporary_token);
}
