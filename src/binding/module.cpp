// The Python module `vegidx` and its one function, `ndvi`.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Python.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <cpl_error.h>
#include <ogr_spatialref.h>

#include "binding/data_dirs.h"
#include "binding/request.h"
#include "engine/tiff/block_decoder.h"
#include "engine/source/band_reader.h"
#include "engine/text.h"
#include "engine/gdal/gdal.h"
#include "engine/output/output_file.h"
#include "engine/compute/indices.h"
#include "engine/engine.h"
#include "engine/call/released_call.h"
#include "engine/temporal/composite.h"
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

// The engine behind the command line and its Python API (vegidx_cli): runs
// one request, checked first, on an engine thread with the GIL released;
// returns the output's pixel count. Not part of the module's public surface.
std::int64_t run_request(const vegidx::Request& request, py::object progress,
                         py::object cancel) {
    vegidx::check_request(request);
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

// The composite entries, on an engine thread like `_run`.
vegidx::CallerHooks caller_hooks(py::object& progress, py::object& cancel) {
    vegidx::CallerHooks hooks;
    if (!progress.is_none()) {
        hooks.progress = [&progress](double fraction) { progress(fraction); };
    }
    if (!cancel.is_none()) {
        hooks.check = [&cancel] { cancel(); };
    }
    return hooks;
}

std::int64_t run_composite(const vegidx::CompositeRequest& request, py::object progress,
                           py::object cancel) {
    return vegidx::run_released([request] { return vegidx::run_composite(request); },
                                caller_hooks(progress, cancel));
}

py::bytes composite_block(const vegidx::CompositeRequest& request, int row, int rows,
                          py::object cancel) {
    auto values = std::make_shared<std::vector<float>>();
    py::object no_progress = py::none();
    vegidx::run_released(
        [request, values, row, rows] {
            *values = vegidx::composite_block(request, row, rows);
            return std::int64_t{0};
        },
        caller_hooks(no_progress, cancel));
    return py::bytes(reinterpret_cast<const char*>(values->data()),
                     values->size() * sizeof(float));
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

// A plan as Python sees it: "crs", "geotransform", "width", "height" and the
// "bands" (name, file, band) read.
py::dict plan_dict(const vegidx::Plan& result) {
    const vegidx::Grid& grid = result.grid;
    py::dict plan;
    plan["crs"] = grid.crs;
    plan["geotransform"] = py::make_tuple(grid.geotransform[0], grid.geotransform[1],
                                          grid.geotransform[2], grid.geotransform[3],
                                          grid.geotransform[4], grid.geotransform[5]);
    plan["width"] = grid.width;
    plan["height"] = grid.height;
    py::list bands;
    for (const vegidx::BandInput& band : result.bands) {
        // A file name is bytes as the file system has them.
        py::object file = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
            band.file.data(), static_cast<Py_ssize_t>(band.file.size())));
        if (!file) {
            throw py::error_already_set();
        }
        bands.append(py::make_tuple(band.name, file, band.band));
    }
    plan["bands"] = bands;
    return plan;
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

    vegidx::bind_request(m);
    m.def("_run", &run_request, py::arg("request"), py::arg("progress") = py::none(),
          py::arg("cancel") = py::none());
    // Whether two CRSs (anything GDAL reads) are the same.
    m.def("_same_crs", [](const std::string& first, const std::string& second) {
        OGRSpatialReference a, b;
        return a.SetFromUserInput(first.c_str()) == OGRERR_NONE &&
               b.SetFromUserInput(second.c_str()) == OGRERR_NONE && a.IsSame(&b);
    });
    m.def("_lonlat_bounds", &vegidx::lonlat_bounds, py::arg("area"), py::arg("aoi"));
    m.def("_composite", &run_composite, py::arg("request"), py::arg("progress") = py::none(),
          py::arg("cancel") = py::none());
    m.def("_composite_block", &composite_block, py::arg("request"), py::arg("row"),
          py::arg("rows"), py::arg("cancel") = py::none());
    // The output of a composite computed elsewhere (on a cluster), its rows
    // written by the caller in order; dropped uncommitted, it leaves nothing.
    py::class_<vegidx::CompositeWriter>(m, "_CompositeWriter")
        .def(py::init<const vegidx::CompositeRequest&>(), py::keep_alive<1, 2>())
        .def("_write",
             [](vegidx::CompositeWriter& writer, int row, int rows, py::buffer data) {
                 const py::buffer_info info = data.request();
                 const std::size_t expected = static_cast<std::size_t>(writer.bands()) *
                                              static_cast<std::size_t>(writer.width()) *
                                              static_cast<std::size_t>(rows) * sizeof(float);
                 if (rows < 1 || static_cast<std::size_t>(info.size * info.itemsize) != expected) {
                     throw py::value_error("a block of " + std::to_string(rows) +
                                           " rows holds " + std::to_string(expected) + " bytes");
                 }
                 const py::gil_scoped_release released;
                 writer.write(row, rows, static_cast<const float*>(info.ptr));
             })
        .def("_commit", &vegidx::CompositeWriter::commit,
             py::call_guard<py::gil_scoped_release>());
    m.def(
        "_plan",
        [](const vegidx::Request& request) {
            vegidx::check_request(request);
            auto result = std::make_shared<vegidx::Plan>();
            vegidx::run_released(
                [request, result] {
                    *result = vegidx::plan(request);
                    return std::int64_t{0};
                },
                {});
            return plan_dict(*result);
        },
        py::arg("request"));
    m.def(
        "_plan_each",
        [](const std::vector<vegidx::Request>& requests, bool headers_only, int threads) {
            for (const vegidx::Request& request : requests) {
                vegidx::check_request(request);
            }
            auto outcomes = std::make_shared<std::vector<vegidx::PlanOutcome>>();
            vegidx::run_released(
                [requests, outcomes, headers_only, threads] {
                    *outcomes = vegidx::plan_each(requests, headers_only, threads);
                    return std::int64_t{0};
                },
                {});
            // Each plan, or the exception its own _plan would have raised.
            py::list results;
            for (const vegidx::PlanOutcome& outcome : *outcomes) {
                if (!outcome.failure) {
                    results.append(plan_dict(outcome.plan));
                    continue;
                }
                try {
                    std::rethrow_exception(outcome.failure);
                } catch (...) {
                    py::detail::try_translate_exceptions();
                    const py::error_already_set raised;
                    results.append(raised.value());
                }
            }
            return results;
        },
        py::arg("requests"), py::arg("headers_only"), py::arg("threads"));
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
    // The index table, and one index over float32 planes given as bytes: for
    // the tests that hold the arithmetic to numpy's.
    m.def("_index_table", [] {
        std::vector<std::pair<std::string, std::vector<std::string>>> table;
        for (const vegidx::IndexFormula& formula : vegidx::index_table()) {
            table.emplace_back(formula.name, std::vector<std::string>(formula.bands.begin(),
                                                                      formula.bands.end()));
        }
        return table;
    });
    m.def(
        "_index_values",
        [](const std::string& name, const std::vector<std::string>& planes) {
            const vegidx::IndexFormula& formula = vegidx::index_named(name);
            if (planes.size() != formula.bands.size()) {
                throw std::invalid_argument(name + " takes " +
                                            std::to_string(formula.bands.size()) + " bands, not " +
                                            std::to_string(planes.size()));
            }
            const std::size_t count = planes.empty() ? 0 : planes[0].size() / sizeof(float);
            std::vector<std::vector<float>> values;
            std::vector<const float*> pointers;
            for (const std::string& plane : planes) {
                if (plane.size() != count * sizeof(float)) {
                    throw std::invalid_argument("the planes differ in size");
                }
                values.emplace_back(count);
                std::memcpy(values.back().data(), plane.data(), plane.size());
                pointers.push_back(values.back().data());
            }
            std::vector<float> out(count);
            vegidx::compute_index_host(formula.id, pointers.data(), out.data(),
                                       static_cast<int>(count));
            return py::bytes(reinterpret_cast<const char*>(out.data()), out.size() * sizeof(float));
        },
        py::arg("name"), py::arg("planes"));
}
