// Declarations shared by the units of routes.veldrift.
#pragma once
#include "pyhelp.hpp"

namespace veldrift {

// request_conversion.cpp
extern PyMethodDef convert_messages_def;
extern PyMethodDef normalize_content_def;
extern PyMethodDef convert_tools_def;
extern PyMethodDef build_payload_def;
// response_normalization.cpp
extern PyMethodDef normalize_response_def;
// streaming_client.cpp
extern PyMethodDef stream_raw_def;

// Interned key strings of the conversions (keys.hpp), held by the module state.
struct Keys;
Keys* keys(PyObject* module);

}  // namespace veldrift
