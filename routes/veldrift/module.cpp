// routes.veldrift: module registration and body (imports, the functions in their fixed order, then the
// redirect handler class and the shared opener built from it).
#include "veldrift.hpp"

#include "keys.hpp"

using pyh::Ref;

namespace {

const char module_doc[] = R"doc(OpenAI Responses API support for Quorvane.

The agent loop speaks Chat Completions; a model endpoint may speak the Responses API instead
(POST /v1/responses). This module converts requests and replies between the two.

Request body:
    {"model": "gpt-4o",
     "instructions": "<system prompt>",
     "input": [{"role": "user", "content": "Fix the bug"},
               {"type": "function_call", "call_id": "call_1", "name": "read_file",
                "arguments": "{\"path\": \"app.py\"}"},
               {"type": "function_call_output", "call_id": "call_1", "output": "..."}],
     "tools": [{"type": "function", "name": "read_file", "description": "...",
                "parameters": {"type": "object", "properties": {...}}, "strict": false}],
     "max_output_tokens": 50000}
  The system (and developer) messages become "instructions"; the other messages become input
  items; tool definitions are flat (no nested "function").

Response (non-streaming):
    {"id": "resp_1", "object": "response", "model": "gpt-4o",
     "output": [{"type": "message", "role": "assistant",
                 "content": [{"type": "output_text", "text": "Done."}]},
                {"type": "function_call", "call_id": "call_2", "name": "write_file",
                 "arguments": "{...}"}],
     "usage": {"input_tokens": 12, "output_tokens": 5, "total_tokens": 17}}

Streaming ("stream": true): server-sent events of two lines each, separated by a blank line:
    event: response.output_text.delta
    data: {"type": "response.output_text.delta", "delta": "Hel"}

    event: response.output_item.added
    data: {"type": "response.output_item.added", "item": {"type": "function_call", "id": "fc_1", "call_id": "call_2", "name": "write_file"}}

    event: response.function_call_arguments.delta
    data: {"type": "response.function_call_arguments.delta", "item_id": "fc_1", "delta": "{\"pa"}

    event: response.completed
    data: {"type": "response.completed", "response": {"usage": {"input_tokens": 12, "output_tokens": 5, "total_tokens": 17}}}

Functions:
    convert_messages(api_messages)  -- Chat Completions messages to (instructions, input items)
    _normalize_content(content, text_type)  -- message content to a string or content parts
    convert_tools(tools)  -- nested Chat Completions tool definitions to flat ones
    build_payload(api_messages, llm_config, ...)  -- the Responses request body
    normalize_response(resp)  -- a non-streaming Responses result in Chat Completions shape
    stream_raw(url, headers, payload, debug_logger=None, *, timeout=300, opener=None, retries=0)
        -- POST a streaming request, yield deltas; close() from another thread stops it
)doc";

// The body runs inside pyh::guard_rc, whose int is the exec slot's result. The steps depend on
// each other: urllib must be bound before the handler class reads urllib.request, and that class
// must be a global before build_opener receives it.
int exec_module(PyObject* module) {
    return pyh::guard_rc([&] {
        veldrift::ModuleState* st = veldrift::module_state(module);
        // The stream type is made first and kept in the module state, not as a global.
        st->stream_type = veldrift::make_stream_type(module);
        PyObject* globals = PyModule_GetDict(module);
        pyh::set_global(module, "json", pyh::import("json").get());
        // `import urllib.request` and `import urllib.error`: each binds the package `urllib`.
        pyh::set_global(module, "urllib", pyh::check(PyImport_ImportModuleLevel("urllib.request", globals, nullptr, nullptr, 0)).get());
        // With no fromlist, a dotted import returns the top package, so this call rebinds the same
        // urllib. It also ensures urllib.error is loaded and reachable as its attribute.
        pyh::set_global(module, "urllib", pyh::check(PyImport_ImportModuleLevel("urllib.error", globals, nullptr, nullptr, 0)).get());
        // Used as each function's __module__.
        Ref modname = pyh::check(PyModule_GetNameObject(module));
        // Each function gets the module itself as its self argument.
        for (PyMethodDef* def : {&veldrift::convert_messages_def, &veldrift::normalize_content_def,
                                 &veldrift::convert_tools_def, &veldrift::build_payload_def,
                                 &veldrift::normalize_response_def, &veldrift::stream_raw_def})
            pyh::set_global(module, def->ml_name, pyh::check(PyCFunction_NewEx(def, module, modname.get())).get());
        st->anchor = pyh::make_anchor(module, "routes.veldrift._PostRedirectHandlerLocalAnchor");
        Ref request_mod = pyh::attr(pyh::global(module, "urllib").get(), "request");
        // A one-element bases tuple makes the class a subclass of
        // urllib.request.HTTPRedirectHandler.
        Ref bases = pyh::tuple(pyh::attr(request_mod.get(), "HTTPRedirectHandler"));
        Ref cls = pyh::make_class(module, st->anchor, "_PostRedirectHandlerLocal", bases.get(),
                                  veldrift::post_redirect_handler_doc, veldrift::post_redirect_handler_methods);
        pyh::set_global(module, "_PostRedirectHandlerLocal", cls.get());
        Ref build_opener = pyh::attr(pyh::attr(pyh::global(module, "urllib").get(), "request").get(), "build_opener");
        // build_opener is given the class, not an instance. The standard build_opener instantiates
        // it, and because it subclasses HTTPRedirectHandler it takes the place of the default
        // redirect handler in the opener.
        pyh::set_global(module, "_urllib_opener_local", pyh::call(build_opener, pyh::global(module, "_PostRedirectHandlerLocal")).get());
    });
}

// Visits each type the state holds and then the key constants. It returns the first nonzero result
// of visit. A null state has nothing to visit.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
    auto* st = static_cast<veldrift::ModuleState*>(PyModule_GetState(module));
    if (st) {
        for (PyTypeObject** t : st->types()) Py_VISIT(*t);
        if (int r = veldrift::keys_traverse(st->keys, visit, arg)) return r;
    }
    return 0;
}

// Nulling keys after freeing them lets veldrift::keys rebuild them on demand. It also means a
// later clear or free finds nothing left to release.
int module_clear(PyObject* module) {
    auto* st = static_cast<veldrift::ModuleState*>(PyModule_GetState(module));
    if (st) {
        for (PyTypeObject** t : st->types()) Py_CLEAR(*t);
        veldrift::keys_free(st->keys);
        st->keys = nullptr;
    }
    return 0;
}

// Free reuses clear. When it runs after module_clear, Py_CLEAR and keys_free see null pointers and
// do nothing.
void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

// Per-interpreter GIL support fits the design, since all mutable state lives in the per-module
// state rather than in C globals.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

// m_size makes Python allocate a zeroed ModuleState for each module object. m_methods is null
// because exec_module adds the functions itself.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "routes.veldrift", module_doc, sizeof(veldrift::ModuleState), nullptr, module_slots,
    module_traverse, module_clear, module_free,
};

}  // namespace

// Made again on demand after the state was cleared (a function can outlive its module's clear).
veldrift::Keys* veldrift::keys(PyObject* module) {
    veldrift::ModuleState* st = veldrift::module_state(module);
    // If keys_new throws, st->keys stays null, so the next call tries again.
    if (!st->keys) st->keys = veldrift::keys_new();
    return st->keys;
}

// Multi-phase initialization: only the definition is returned here, and Python then runs the exec
// slot on the new module.
PyMODINIT_FUNC PyInit_veldrift(void) { return PyModuleDef_Init(&module_def); }
