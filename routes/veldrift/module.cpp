// routes.veldrift: module registration and body (imports, then the functions in their fixed order).
#include "veldrift.hpp"

#include "keys.hpp"

using pyh::Ref;

namespace {

struct State {
    veldrift::Keys* keys;
};

State* state(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    State* st = state(module);
    return st ? veldrift::keys_traverse(st->keys, visit, arg) : 0;
}

int clear_module(PyObject* module) {
    if (State* st = state(module)) {
        veldrift::keys_free(st->keys);
        st->keys = nullptr;
    }
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

int exec_module(PyObject* module) {
    return pyh::guard_rc([&] {
        pyh::set_global(module, "json", pyh::import("json").get());
        Ref urllib_request = pyh::import("urllib.request");
        pyh::set_global(module, "urllib", pyh::import("urllib").get());
        Ref urllib_error = pyh::import("urllib.error");
        pyh::set_global(module, "urllib", pyh::import("urllib").get());
        Ref modname = pyh::check(PyModule_GetNameObject(module));
        for (PyMethodDef* def : {&veldrift::convert_messages_def, &veldrift::normalize_content_def,
                                 &veldrift::convert_tools_def, &veldrift::build_payload_def,
                                 &veldrift::normalize_response_def, &veldrift::stream_raw_def})
            pyh::set_global(module, def->ml_name, pyh::check(PyCFunction_NewEx(def, module, modname.get())).get());
        // TODO: _PostRedirectHandlerLocal and _urllib_opener_local
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "routes.veldrift", nullptr, sizeof(State), nullptr, module_slots,
    traverse_module, clear_module, free_module,
};

}  // namespace

// Made again on demand after the state was cleared (a function can outlive its module's clear).
veldrift::Keys* veldrift::keys(PyObject* module) {
    State* st = state(module);
    if (!st->keys) st->keys = veldrift::keys_new();
    return st->keys;
}

PyMODINIT_FUNC PyInit_veldrift(void) { return PyModuleDef_Init(&module_def); }
