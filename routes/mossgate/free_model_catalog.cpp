// routes.mossgate: the fixed catalog of free models of one keyless provider, served to the host as
// ready-made model configurations. Every function reads the catalog constants from the module at call
// time, so a host that rebinds them sees the new values.
#include "pyhelp.hpp"

#include <cstring>

#ifndef MOSSGATE_API_BASE
// Defining the macro when compiling replaces this default API base; `MOSSGATE_HOME_PAGE` below
// works the same way for the home page.
#define MOSSGATE_API_BASE "https://api.provider.invalid/zen/v1"
#endif
#ifndef MOSSGATE_HOME_PAGE
#define MOSSGATE_HOME_PAGE "https://quorvane.invalid/"
#endif

using pyh::Ref;

namespace {

// One catalog row: display name, model id and maximum context.
struct Row {
    const char* name;
    const char* model;
    long max_context;
};
// Used only to fill `MOSSGATE` when the module is executed; after that, the functions read
// `MOSSGATE` rather than this array.
constexpr Row kCatalog[] = {
    {"Hy3", "hy3-free", 192000},
    {"Laguna S 2.1", "laguna-s-2.1-free", 256000},
    {"Nemotron 3 Ultra", "nemotron-3-ultra-free", 192000},
    {"Nemotron 3.5 Lightning", "nemotron-3.5-lightning-free", 192000},
};

// The catalog and constants are read from module globals on every call, so rebinding them changes
// the output. Each row must unpack into the three fields: name, model, max_context.
Ref get_free_model_choices(PyObject* module) {
    Ref catalog = pyh::global(module, "MOSSGATE");
    Ref provider = pyh::global(module, "FREE_PROVIDER_TYPE");
    Ref api_base = pyh::global(module, "FREE_API_BASE");
    Ref api_key = pyh::global(module, "FREE_KEYLESS_PLACEHOLDER");
    Ref out = pyh::list();
    Ref it = pyh::check(PyObject_GetIter(catalog.get()));
    // `PyIter_Next` returns null both at the end and on error. The loop stops on either, and the
    // `PyErr_Occurred` check after it tells the two apart.
    while (Ref row = Ref(PyIter_Next(it.get()))) {
        Ref f[3];
        pyh::unpack(row.get(), f);
        // Each row gets its own dict and modalities list. `provider` fills both `provider` and
        // `api_type`, and max_tokens 16384 and temperature 0.7 are the same for every row.
        Ref cfg = pyh::dict();
        pyh::set_item(cfg.get(), "name", f[0].get());
        pyh::set_item(cfg.get(), "model", f[1].get());
        pyh::set_item(cfg.get(), "provider", provider.get());
        pyh::set_item(cfg.get(), "api_type", provider.get());
        pyh::set_item(cfg.get(), "api_base", api_base.get());
        pyh::set_item(cfg.get(), "api_key", api_key.get());
        pyh::set_item(cfg.get(), "enabled", Py_True);
        Ref modalities = pyh::list();
        pyh::append(modalities.get(), pyh::str("text").get());
        pyh::set_item(cfg.get(), "modalities", modalities.get());
        pyh::set_item(cfg.get(), "max_context", f[2].get());
        pyh::set_item(cfg.get(), "max_tokens", pyh::integer(16384).get());
        pyh::set_item(cfg.get(), "temperature", pyh::check(PyFloat_FromDouble(0.7)).get());
        pyh::set_item(cfg.get(), "free", Py_True);
        pyh::append(out.get(), cfg.get());
    }
    if (PyErr_Occurred()) throw pyh::PyError{};
    return out;
}

Ref resolve_free_model(PyObject* module, PyObject* model_index, PyObject* all_config) {
    // `int()` conversion: "900001" or 900001.7 both become 900001. A `TypeError` or `ValueError`
    // gives None; other failures, such as `OverflowError` for an infinite float, propagate.
    Ref idx(PyNumber_Long(model_index));
    if (!idx) {
        if (pyh::matches(PyExc_TypeError) || pyh::matches(PyExc_ValueError)) {
            PyErr_Clear();
            return pyh::none();
        }
        throw pyh::PyError{};
    }
    Ref base = pyh::global(module, "FREE_MODEL_BASE");
    // Indices below `FREE_MODEL_BASE` give None. With base 900000, index 900002 gives offset 2,
    // the third row.
    if (pyh::check_rc(PyObject_RichCompareBool(idx.get(), base.get(), Py_LT))) return pyh::none();
    // Goes through the `get_free_model_choices` global, so a rebound function is used, and the
    // whole list is rebuilt on each call.
    Ref choices = pyh::call(pyh::global(module, "get_free_model_choices"));
    Ref offset = pyh::check(PyNumber_Subtract(idx.get(), base.get()));
    Py_ssize_t n = PyObject_Size(choices.get());
    if (n < 0) throw pyh::PyError{};
    // An offset at or past the list length gives None; with four rows, offsets 0 to 3 are valid.
    if (pyh::check_rc(PyObject_RichCompareBool(offset.get(), pyh::integer(n).get(), Py_GE))) return pyh::none();
    Ref entry = pyh::check(PyObject_GetItem(choices.get(), offset.get()));
    // `dict(entry)` makes a shallow copy of the chosen entry before `system_prompt` is added to
    // it.
    Ref cfg = pyh::call(reinterpret_cast<PyObject*>(&PyDict_Type), entry);
    if (pyh::truthy(all_config)) {
        // A truthy `all_config` without `system_prompt` still sets the key, to an empty string.
        Ref prompt = pyh::mapping_get(all_config, "system_prompt", pyh::str("").get());
        pyh::set_item(cfg.get(), "system_prompt", prompt.get());
    }
    Ref model = pyh::check(PyObject_GetItem(cfg.get(), pyh::str("model").get()));
    Ref logger = pyh::global(module, "log");
    // The format and its two values go to `info()` separately, so the logging module formats the
    // message only when the record is emitted.
    pyh::call_method(logger.get(), "info", pyh::str("[FREE MODELS] resolved index %s -> %s"), idx, model);
    return cfg;
}

// The provider needs no key: no credential of the caller's may reach it, whatever the letter case of
// its header name, given as str or (as HTTP clients also take them) as bytes. The type's own lower()
// is the case rule (subclasses lowered as their base).
bool is_credential_header(PyObject* name) {
    const bool text = PyUnicode_Check(name);
    // Names that are neither str nor bytes are never treated as credentials.
    if (!text && !PyBytes_Check(name)) return false;
    PyObject* type = text ? reinterpret_cast<PyObject*>(&PyUnicode_Type) : reinterpret_cast<PyObject*>(&PyBytes_Type);
    Ref lower = pyh::check(PyObject_CallMethod(type, "lower", "O", name));
    for (const char* credential : {"authorization", "api-key", "x-api-key", "cookie"}) {
        const std::size_t n = std::strlen(credential);
        // For bytes the lengths are compared before `memcmp`, so only an exact match counts. For
        // example, b"Cookie" lowers to b"cookie" and matches, while b"Cookie2" does not.
        if (text ? PyUnicode_CompareWithASCIIString(lower.get(), credential) == 0
                 : PyBytes_GET_SIZE(lower.get()) == (Py_ssize_t)n &&
                       std::memcmp(PyBytes_AS_STRING(lower.get()), credential, n) == 0)
            return true;
    }
    return false;
}

void remove_credentials(PyObject* headers) {
    // The names are copied into a list first because deleting keys from a dict while iterating it
    // raises `RuntimeError`.
    Ref names = pyh::check(PySequence_List(headers));
    pyh::for_each(names.get(), [&](PyObject* name) {
        if (is_credential_header(name)) pyh::check_rc(PyDict_DelItem(headers, name));
    });
}

Ref build_endpoint(PyObject* module, PyObject* api_base, PyObject* headers) {
    // A falsy `api_base`, such as None or "", falls back to `FREE_API_BASE`. Trailing slashes are
    // stripped, so "x/v1/" becomes "x/v1" and gets "/chat/completions", while "x" gets
    // "/v1/chat/completions".
    Ref base = pyh::truthy(api_base) ? Ref::borrow(api_base) : pyh::global(module, "FREE_API_BASE");
    base = pyh::call_method(base.get(), "rstrip", pyh::str("/"));
    bool v1 = pyh::truthy(pyh::call_method(base.get(), "endswith", pyh::str("/v1")).get());
    Ref url = pyh::check(PyNumber_Add(base.get(), pyh::str(v1 ? "/chat/completions" : "/v1/chat/completions").get()));
    // `dict(headers)` copies, so the caller's mapping is never changed. The attribution headers
    // overwrite keys of the same name, and credential removal runs last, so a credential name from
    // either source is dropped.
    Ref hdrs = pyh::truthy(headers) ? pyh::call(reinterpret_cast<PyObject*>(&PyDict_Type), Ref::borrow(headers))
                                    : pyh::dict();
    pyh::call_method(hdrs.get(), "update", pyh::global(module, "FREE_ATTRIBUTION_HEADERS"));
    remove_credentials(hdrs.get());
    return pyh::tuple(url, hdrs);
}

PyObject* py_get_free_model_choices(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Takes no arguments; the helper rejects any it receives and calls `get_free_model_choices`
    // with the module.
    return pyh::without_args<get_free_model_choices>("get_free_model_choices", module, args, nargs, kwnames);
}

PyObject* py_resolve_free_model(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyh::guard([&] {
        auto a = pyh::parse(pyh::signature<1>("resolve_free_model", "model_index", "all_config"), args, nargs,
                            kwnames);
        // When `all_config` is omitted, it becomes None, which `resolve_free_model` treats as
        // falsy.
        return resolve_free_model(module, a[0], a[1] ? a[1] : Py_None);
    });
}

PyObject* py_build_endpoint(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyh::guard([&] {
        auto a = pyh::parse(pyh::signature<2>("build_endpoint", "api_base", "headers"), args, nargs, kwnames);
        // Both arguments go on as given; `build_endpoint` handles None or empty values of either.
        return build_endpoint(module, a[0], a[1]);
    });
}

PyMethodDef function_defs[] = {
    {"get_free_model_choices", pyh::cfunction(py_get_free_model_choices), METH_FASTCALL | METH_KEYWORDS,
     "get_free_model_choices()\n--\n\n"
     "List the free catalog as model configurations, one per row of MOSSGATE, in catalog order."},
    {"resolve_free_model", pyh::cfunction(py_resolve_free_model), METH_FASTCALL | METH_KEYWORDS,
     "resolve_free_model(model_index, all_config=None)\n--\n\n"
     "Return the model configuration of a free model index (FREE_MODEL_BASE and up), or None.\n\n"
     "An index that int() cannot convert, or outside the catalog, gives None; an infinite float raises\n"
     "OverflowError. A truthy all_config adds its \"system_prompt\" (default \"\")."},
    {"build_endpoint", pyh::cfunction(py_build_endpoint), METH_FASTCALL | METH_KEYWORDS,
     "build_endpoint(api_base, headers)\n--\n\n"
     "Return (url, headers) for a chat-completions request to the free provider.\n\n"
     "The URL is api_base (FREE_API_BASE when empty) with /chat/completions after a /v1 ending, else\n"
     "/v1/chat/completions. The headers are a new dict: the given ones, the attribution headers on top,\n"
     "without the caller's credentials (Authorization, Api-Key, X-Api-Key and Cookie, in any letter case)."},
    {nullptr, nullptr, 0, nullptr},
};

// Module body: the logger, the constants, then the functions, in this order.
int exec_module(PyObject* module) {
    // `guard_rc` turns a raised error into the failure result of the exec slot. The functions are
    // bound last, with the module as self and its name as `__module__`.
    return pyh::guard_rc([&] {
        Ref logging = pyh::import("logging");
        pyh::set_global(module, "log", pyh::call_method(logging.get(), "getLogger", pyh::str("quorvane.mossgate")).get());
        // Row i of `MOSSGATE` gets the index 900000 + i, so the second row is 900001.
        pyh::set_global(module, "FREE_MODEL_BASE", pyh::integer(900000).get());
        pyh::set_global(module, "FREE_PROVIDER_TYPE", pyh::str("opencode-free").get());
        pyh::set_global(module, "FREE_API_BASE", pyh::str(MOSSGATE_API_BASE).get());
        pyh::set_global(module, "FREE_KEYLESS_PLACEHOLDER", pyh::str("mdgu-vcpmaig-nwyaxq-jnozc").get());
        Ref headers = pyh::dict();
        pyh::set_item(headers.get(), "HTTP-Referer", pyh::str(MOSSGATE_HOME_PAGE).get());
        pyh::set_item(headers.get(), "X-Title", pyh::str("Quorvane").get());
        pyh::set_global(module, "FREE_ATTRIBUTION_HEADERS", headers.get());
        Ref catalog = pyh::list();
        for (const Row& r : kCatalog)
            pyh::append(catalog.get(), pyh::tuple(pyh::str(r.name), pyh::str(r.model), pyh::integer(r.max_context)).get());
        pyh::set_global(module, "MOSSGATE", catalog.get());
        Ref modname = pyh::check(PyModule_GetNameObject(module));
        for (PyMethodDef* def = function_defs; def->ml_name; ++def)
            pyh::set_global(module, def->ml_name, pyh::check(PyCFunction_NewEx(def, module, modname.get())).get());
    });
}

// Declares support for subinterpreters with their own GIL. The values the functions read live in
// module globals, set up per module object by `exec_module`.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

const char module_doc[] =
    "Free models of one OpenAI-compatible provider that needs no API key.\n\n"
    "MOSSGATE is the catalog, rows of (display name, model id, maximum context); row i has the model\n"
    "index FREE_MODEL_BASE + i. The host lists the rows as model configurations with\n"
    "get_free_model_choices(), turns a picked index into one with resolve_free_model() and builds the\n"
    "provider's URL and headers with build_endpoint(). The module sends nothing itself.";

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "routes.mossgate", module_doc, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Multi-phase initialisation: only the definition is returned here, and `exec_module` runs when
// the module object is created.
PyMODINIT_FUNC PyInit_mossgate(void) { return PyModuleDef_Init(&module_def); }
