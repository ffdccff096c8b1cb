// The engine's typed request as the binding gives it to Python.
#pragma once

#include <pybind11/pybind11.h>

namespace vegidx {

// The engine's request as Python classes, private to vegidx_cli: _Request and
// its parts (_Band, _CloudMask, _SuspectValues, _Output, _RunSettings), each
// made empty and filled field by field, and the enums of their fields
// (_Radiometry, _MaskKind, _OutputFormat, _OutputType).
void bind_request(pybind11::module_& module);

}  // namespace vegidx
