#pragma once

#include <pybind11/pybind11.h>

namespace vegidx {

// Points GDAL and PROJ at the "gdal_data" and "proj_data" directories beside
// the module file: PROJ_LIB, PROJ_DATA and GDAL_DATA in os.environ (and so in
// the process environment), then as GDAL configuration options. Unconditional:
// earlier values are replaced and the directories are not checked. Raises a
// Python error or throws pybind11::cast_error on failure.
void configure_data_directories(pybind11::module_& module);

}  // namespace vegidx
