#include "binding/data_dirs.h"

#include <string>

#include <cpl_conv.h>

namespace py = pybind11;

namespace vegidx {

void configure_data_directories(py::module_& module) {
    py::module_ os = py::module_::import("os");
    py::object path = os.attr("path");
    // A str directory becomes UTF-8, a bytes one is taken as it is; the
    // suffixes are appended without normalising anything.
    const auto directory = path.attr("dirname")(module.attr("__file__")).cast<std::string>();
    const std::string proj_directory = directory + "/proj_data";
    const std::string gdal_directory = directory + "/gdal_data";

    const std::pair<const char*, const std::string*> settings[] = {
        {"PROJ_LIB", &proj_directory},
        {"PROJ_DATA", &proj_directory},
        {"GDAL_DATA", &gdal_directory},
    };
    for (const auto& [key, value] : settings) {
        os.attr("environ")[py::str(key)] = py::str(*value);
    }
    for (const auto& [key, value] : settings) {
        CPLSetConfigOption(key, value->c_str());
    }
}

}  // namespace vegidx
