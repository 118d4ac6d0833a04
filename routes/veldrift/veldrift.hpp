// Declarations shared by the units of routes.veldrift.
#pragma once
#include "pyhelp.hpp"

namespace veldrift {

// Interned constant strings used on the streaming hot path (names, not values a host could rebind).
enum Name { N_json, N_loads, N_type, N_delta, N_content, N_reasoning_content, N_item_id, N_tool_calls, N_index, N_id,
            N_function, N_name, N_arguments, N_COUNT };
extern const char* const name_texts[N_COUNT];

struct Keys;

// Per-module state: the types made at import and the interned names (never in C++ statics).
struct ModuleState {
    PyTypeObject* anchor;       // defining class of _PostRedirectHandlerLocal's method
    PyTypeObject* stream_type;  // the generator type that stream_raw returns
    PyObject* names[N_COUNT];
    Keys* keys;                 // keys of the conversions, made on first use (keys.hpp)
};
inline ModuleState* module_state(PyObject* module) {
    void* st = PyModule_GetState(module);
    if (!st) throw pyh::PyError{};
    return static_cast<ModuleState*>(st);
}

// request_conversion.cpp
extern PyMethodDef convert_messages_def;
extern PyMethodDef normalize_content_def;
extern PyMethodDef convert_tools_def;
extern PyMethodDef build_payload_def;
// response_normalization.cpp
extern PyMethodDef normalize_response_def;
// streaming_client.cpp
extern PyMethodDef stream_raw_def;
PyTypeObject* make_stream_type(PyObject* module);
// redirect_opener.cpp
extern const char post_redirect_handler_doc[];
extern PyMethodDef post_redirect_handler_methods[];

// Interned key strings of the conversions (keys.hpp), held by the module state.
struct Keys;
Keys* keys(PyObject* module);

}  // namespace veldrift
