/*
 * Exposes the engine's request structures to Python as underscore-named enums and classes, so the
 * Python side can build a Request or CompositeRequest field by field and hand it to the module's
 * _run, _plan, _plan_each, _composite and _CompositeWriter entries. Each class gets a default
 * constructor and read-write attributes that mirror its C++ fields one to one, under the same
 * names. native_enum turns each enum into a subclass of Python's enum.Enum, not pybind11's own
 * enum type. Apart from the geotransform's length, no value is checked here; the module runs
 * check_request on a Request before _run and _plan use it.
 */
#include "binding/request.h"

#include <pybind11/native_enum.h>
#include <pybind11/stl.h>

#include "engine/request.h"
#include "engine/temporal/composite.h"

namespace py = pybind11;

namespace vegidx {

// Every binding lands in the module given; the module's init calls this after
// configure_data_directories.
void bind_request(py::module_& m) {
    // The Python member "explicit" maps to Radiometry::explicit_, whose C++ name needs the
    // trailing underscore because explicit is a C++ keyword. finalize() is what creates the Python
    // enum, so each chain must end with it.
    py::native_enum<Radiometry>(m, "_Radiometry", "enum.Enum")
        .value("as_stored", Radiometry::as_stored)
        .value("explicit", Radiometry::explicit_)
        .value("band_metadata", Radiometry::band_metadata)
        .finalize();
    // The nested CloudMaskRule::Kind, the type of _CloudMask.kind.
    py::native_enum<CloudMaskRule::Kind>(m, "_MaskKind", "enum.Enum")
        .value("none", CloudMaskRule::Kind::none)
        .value("classes", CloudMaskRule::Kind::classes)
        .value("bits", CloudMaskRule::Kind::bits)
        .finalize();
    // The type of _Output.format.
    py::native_enum<OutputFormat>(m, "_OutputFormat", "enum.Enum")
        .value("gtiff", OutputFormat::gtiff)
        .value("cog", OutputFormat::cog)
        .finalize();
    // The type of _Output.type, the output's sample type.
    py::native_enum<OutputType>(m, "_OutputType", "enum.Enum")
        .value("float32", OutputType::float32)
        .value("int16", OutputType::int16)
        .finalize();

    // One input band, the element type of _Request.bands.
    py::class_<BandInput>(m, "_Band")
        .def(py::init<>())
        .def_readwrite("name", &BandInput::name)
        .def_readwrite("file", &BandInput::file)
        .def_readwrite("band", &BandInput::band)
        .def_readwrite("scale", &BandInput::scale)
        .def_readwrite("offset", &BandInput::offset)
        .def_readwrite("nodata", &BandInput::nodata);

    // The type of _Request.cloud_mask.
    py::class_<CloudMaskRule>(m, "_CloudMask")
        .def(py::init<>())
        .def_readwrite("kind", &CloudMaskRule::kind)
        .def_readwrite("file", &CloudMaskRule::file)
        .def_readwrite("band", &CloudMaskRule::band)
        .def_readwrite("values", &CloudMaskRule::values)
        .def_readwrite("undilated", &CloudMaskRule::undilated)
        .def_readwrite("dilate", &CloudMaskRule::dilate)
        .def_readwrite("description", &CloudMaskRule::description);

    // The type of _Request.suspect_red.
    py::class_<SuspectValues>(m, "_SuspectValues")
        .def(py::init<>())
        .def_readwrite("low", &SuspectValues::low)
        .def_readwrite("high", &SuspectValues::high)
        .def_readwrite("share", &SuspectValues::share)
        .def_readwrite("strict", &SuspectValues::strict);

    // The type of _Request.area, bounds together with their CRS.
    py::class_<AreaBounds>(m, "_Area")
        .def(py::init<>())
        .def_readwrite("west", &AreaBounds::west)
        .def_readwrite("south", &AreaBounds::south)
        .def_readwrite("east", &AreaBounds::east)
        .def_readwrite("north", &AreaBounds::north)
        .def_readwrite("crs", &AreaBounds::crs);

    py::class_<TargetGrid>(m, "_TargetGrid")
        .def(py::init<>())
        .def_readwrite("crs", &TargetGrid::crs)
        .def_readwrite("resolution_x", &TargetGrid::resolution_x)
        .def_readwrite("resolution_y", &TargetGrid::resolution_y)
        .def_readwrite("anchor_x", &TargetGrid::anchor_x)
        .def_readwrite("anchor_y", &TargetGrid::anchor_y)
        .def_readwrite("resampling", &TargetGrid::resampling);

    // The type of _Request.output.
    py::class_<OutputSpec>(m, "_Output")
        .def(py::init<>())
        .def_readwrite("file", &OutputSpec::file)
        .def_readwrite("format", &OutputSpec::format)
        .def_readwrite("type", &OutputSpec::type)
        .def_readwrite("creation_options", &OutputSpec::creation_options)
        .def_readwrite("metadata", &OutputSpec::metadata)
        .def_readwrite("indices", &OutputSpec::indices);

    // The type of _Request.settings.
    py::class_<RunSettings>(m, "_RunSettings")
        .def(py::init<>())
        .def_readwrite("chunk_size", &RunSettings::chunk_size)
        .def_readwrite("verbose", &RunSettings::verbose)
        .def_readwrite("announce", &RunSettings::announce)
        .def_readwrite("device", &RunSettings::device)
        .def_readwrite("warn_fallback", &RunSettings::warn_fallback)
        .def_readwrite("threads", &RunSettings::threads)
        .def_readwrite("config", &RunSettings::config)
        .def_readwrite("product_inputs", &RunSettings::product_inputs)
        .def_readwrite("temporary_token", &RunSettings::temporary_token)
        .def_readwrite("warn_all_nan", &RunSettings::warn_all_nan);

    // Lists and optionals (bands, suspect_red) read as copies: set them whole.
    py::class_<Request>(m, "_Request")
        .def(py::init<>())
        .def_readwrite("bands", &Request::bands)
        .def_readwrite("radiometry", &Request::radiometry)
        .def_readwrite("mask", &Request::mask)
        .def_readwrite("cloud_mask", &Request::cloud_mask)
        .def_readwrite("suspect_red", &Request::suspect_red)
        .def_readwrite("area", &Request::area)
        .def_readwrite("aoi", &Request::aoi)
        .def_readwrite("target", &Request::target)
        .def_readwrite("output", &Request::output)
        .def_readwrite("settings", &Request::settings);

    // One entry of _Composite.observations.
    py::class_<Observation>(m, "_Observation")
        .def(py::init<>())
        .def_readwrite("scene", &Observation::scene)
        .def_readwrite("day", &Observation::day)
        .def_readwrite("fuse", &Observation::fuse)
        .def_readwrite("label", &Observation::label);

    // A composite's output grid and reducers, given to _composite, _composite_block and
    // _CompositeWriter.
    py::class_<CompositeRequest>(m, "_Composite")
        .def(py::init<>())
        .def_readwrite("observations", &CompositeRequest::observations)
        .def_readwrite("crs", &CompositeRequest::crs)
        .def_property(
            "geotransform",
            [](const CompositeRequest& request) {
                // CompositeRequest keeps its geotransform as a plain array of six doubles, which
                // def_readwrite cannot expose as a list. Reading therefore builds a new list each
                // time, and changing an element of that list leaves the request as it was.
                return std::vector<double>(request.geotransform, request.geotransform + 6);
            },
            [](CompositeRequest& request, const std::vector<double>& values) {
                // Without this check, a list of five values would leave geotransform[5] as it was,
                // and a list of seven would write past the end of the array.
                if (values.size() != 6) {
                    // pybind11 raises this as Python's ValueError.
                    throw py::value_error("a geotransform has six numbers");
                }
                // Exactly six values reach here, one for each array slot.
                std::copy(values.begin(), values.end(), request.geotransform);
            })
        .def_readwrite("width", &CompositeRequest::width)
        .def_readwrite("height", &CompositeRequest::height)
        .def_readwrite("indices", &CompositeRequest::indices)
        .def_readwrite("reducers", &CompositeRequest::reducers)
        .def_readwrite("resampling", &CompositeRequest::resampling)
        .def_readwrite("aoi", &CompositeRequest::aoi)
        .def_readwrite("memory", &CompositeRequest::memory)
        .def_readwrite("output", &CompositeRequest::output);
}

}  // namespace vegidx
