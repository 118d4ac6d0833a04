// Declarations shared by the units of routes.veldrift.
#pragma once
#include "pyhelp.hpp"

namespace veldrift {

// Module functions are METH_FASTCALL|METH_KEYWORDS with the module as `self`.
#define VELDRIFT_FN(fn) pyh::cfunction(fn), METH_FASTCALL | METH_KEYWORDS

struct Keys;

// Per-module state: the types made at import and the interned keys (never in C++ statics).
struct ModuleState {
    PyTypeObject* anchor;       // defining class of _PostRedirectHandlerLocal's method
    PyTypeObject* stream_type;  // the generator type that stream_raw returns
    Keys* keys;                 // keys of the conversions, made on first use (keys.hpp)

    // The types, for traverse and clear (the keys have their own).
    std::array<PyTypeObject**, 2> types() noexcept { return {{&anchor, &stream_type}}; }
};
inline ModuleState* module_state(PyObject* module) {
    void* st = PyModule_GetState(module);
    if (!st) pyh::raise(PyExc_SystemError, "routes.veldrift: the module has no state");
    return static_cast<ModuleState*>(st);
}

// request_conversion.cpp
extern PyMethodDef convert_messages_def;
extern PyMethodDef normalize_content_def;
extern PyMethodDef convert_tools_def;
extern PyMethodDef build_payload_def;
// response_normalization.cpp
extern PyMethodDef normalize_response_def;
// stream_generator.cpp
extern PyMethodDef stream_raw_def;
PyTypeObject* make_stream_type(PyObject* module);
// redirect_opener.cpp
extern const char post_redirect_handler_doc[];
extern PyMethodDef post_redirect_handler_methods[];

// Interned key strings of the conversions (keys.hpp), held by the module state.
struct Keys;
Keys* keys(PyObject* module);

}  // namespace veldrift
