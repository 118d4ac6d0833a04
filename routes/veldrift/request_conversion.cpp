// Chat Completions messages, tools and model settings -> a Responses API request body.
// Inputs are read only through `get`, truth tests and iteration, and never modified; results share
// leaf values with them. The functions reach each other and `json` through the module namespace at
// every call, so a host that rebinds one of them is honoured.
#include "veldrift.hpp"

using pyh::Ref;

namespace {

// Key and value strings, made once per top-level call (nothing is kept between calls).
#define VELDRIFT_STRINGS(X)                                                                                   \
    X(empty, "") X(role, "role") X(content, "content") X(tool_calls, "tool_calls")                           \
    X(tool_call_id, "tool_call_id") X(id, "id") X(function, "function") X(name, "name")                      \
    X(arguments, "arguments") X(type, "type") X(text, "text") X(output_text, "output_text")                  \
    X(image_url, "image_url") X(image, "image") X(output_image, "output_image") X(input_image, "input_image") \
    X(input_text, "input_text") X(url, "url") X(call_id, "call_id") X(output, "output")                      \
    X(system, "system") X(developer, "developer") X(user, "user") X(assistant, "assistant") X(tool, "tool")   \
    X(function_call, "function_call") X(function_call_output, "function_call_output")                        \
    X(description, "description") X(parameters, "parameters") X(strict, "strict") X(object, "object")        \
    X(properties, "properties") X(json, "json") X(normalize_content_name, "_normalize_content")          \
    X(convert_messages_name, "convert_messages") X(convert_tools_name, "convert_tools")

struct Strs {
#define X(field, text) Ref field;
    VELDRIFT_STRINGS(X)
#undef X
    Strs() {
#define X(field, text) field = pyh::check(PyUnicode_InternFromString(text));
        VELDRIFT_STRINGS(X)
#undef X
    }
};

Ref get(PyObject* m, const Ref& key, PyObject* dflt = Py_None) { return pyh::mapping_get(m, key.get(), dflt); }

// `m.get(key, {})`
Ref get_or_new_dict(PyObject* m, const Ref& key) {
    return pyh::mapping_get_or_make(m, key.get(), [] { return pyh::dict(); });
}

bool eq(PyObject* a, const Ref& b) { return pyh::equal_str(a, b.get()); }

// A module global by interned name; builtins and the NameError as for any other global.
Ref global(PyObject* module, const Ref& key) {
    if (PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module), key.get())) return Ref::borrow(v);
    if (PyErr_Occurred()) throw pyh::PyError{};
    return pyh::global(module, pyh::utf8(key.get()));
}

void put(PyObject* d, const Ref& key, PyObject* v) { pyh::check_rc(PyDict_SetItem(d, key.get(), v)); }

// A new {"type": type, <key>: value}.
Ref part(PyObject* type, const Ref& key, PyObject* value, const Strs& s) {
    Ref d = pyh::dict();
    put(d.get(), s.type, type);
    put(d.get(), key, value);
    return d;
}

// Python's `s.strip()` is non-empty.
bool has_non_blank(PyObject* text) {
    if (!PyUnicode_CheckExact(text)) return pyh::truthy(pyh::call_method(text, "strip").get());
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

Ref normalize_content(PyObject* content, PyObject* text_type, const Strs& s) {
    if (PyUnicode_Check(content)) return Ref::borrow(content);
    if (!PyList_Check(content)) {
        if (pyh::truthy(content)) return pyh::to_str(content);
        return s.empty;
    }
    Ref parts = pyh::list();
    pyh::for_each(content, [&](PyObject* el) {
        if (PyUnicode_Check(el)) {
            pyh::append(parts.get(), part(text_type, s.text, el, s).get());
            return;
        }
        if (!PyDict_Check(el)) return;
        Ref type = get(el, s.type);
        if (eq(type.get(), s.text)) {
            pyh::append(parts.get(), part(text_type, s.text, get(el, s.text, s.empty.get()).get(), s).get());
        } else if (eq(type.get(), s.image_url) || eq(type.get(), s.input_image) || eq(type.get(), s.output_image)) {
            Ref src = pyh::or_else(get(el, s.image_url), [&] {
                return pyh::or_else(get(el, s.image), [] { return pyh::dict(); });
            });
            Ref url;
            if (PyDict_Check(src.get()))
                url = pyh::or_else(get(src.get(), s.url, s.empty.get()), [&] { return s.empty; });
            else
                url = PyUnicode_Check(src.get()) ? src : s.empty;
            if (pyh::truthy(url.get())) pyh::append(parts.get(), part(s.input_image.get(), s.image_url, url.get(), s).get());
        } else {
            Ref text = pyh::or_else(get(el, s.text), [&] {
                return pyh::or_else(get(el, s.output_text), [&] { return s.empty; });
            });
            if (pyh::truthy(text.get())) pyh::append(parts.get(), part(text_type, s.text, text.get(), s).get());
        }
    });
    return parts;
}

// `_normalize_content(content, text_type)` as the module currently binds it.
Ref call_normalize_content(PyObject* module, PyObject* content, PyObject* text_type, const Strs& s) {
    Ref fn = global(module, s.normalize_content_name);
    if (pyh::is_own_function(fn.get(), &veldrift::normalize_content_def, module))
        return normalize_content(content, text_type, s);
    return pyh::call(fn, Ref::borrow(content), Ref::borrow(text_type));
}

Ref message_item(PyObject* role, PyObject* content, const Strs& s) {
    Ref d = pyh::dict();
    put(d.get(), s.role, role);
    put(d.get(), s.content, content);
    return d;
}

Ref triple_item(const Ref& type, const Ref& k1, PyObject* v1, const Ref& k2, PyObject* v2, const Ref& k3, PyObject* v3,
                const Strs& s) {
    Ref d = pyh::dict();
    put(d.get(), s.type, type.get());
    put(d.get(), k1, v1);
    put(d.get(), k2, v2);
    if (k3) put(d.get(), k3, v3);
    return d;
}

// `m.get(key, "") or ""`
Ref get_text_or_empty(PyObject* m, const Ref& key, const Strs& s) {
    return pyh::or_else(get(m, key, s.empty.get()), [&] { return s.empty; });
}

void add_system_text(PyObject* content, PyObject* instructions, const Strs& s) {
    if (PyUnicode_Check(content)) {
        if (has_non_blank(content)) pyh::append(instructions, content);
    } else if (PyList_Check(content)) {
        pyh::for_each(content, [&](PyObject* el) {
            if (!PyDict_Check(el)) return;
            Ref text = pyh::or_else(get(el, s.text), [&] {
                return pyh::or_else(get(el, s.output_text), [&] { return s.empty; });
            });
            if (pyh::truthy(text.get())) pyh::append(instructions, text.get());
        });
    }
}

void add_tool_calls(PyObject* calls, PyObject* items, const Strs& s) {
    pyh::for_each(calls, [&](PyObject* tc) {
        Ref fn = PyDict_Check(tc) ? get_or_new_dict(tc, s.function) : pyh::dict();
        Ref call_id = get_text_or_empty(tc, s.id, s);
        Ref name = get_text_or_empty(fn.get(), s.name, s);
        Ref arguments = get_text_or_empty(fn.get(), s.arguments, s);
        pyh::append(items, triple_item(s.function_call, s.call_id, call_id.get(), s.name, name.get(), s.arguments,
                                       arguments.get(), s).get());
    });
}

Ref convert_messages(PyObject* module, PyObject* api_messages, const Strs& s) {
    Ref instructions = pyh::list();
    Ref items = pyh::list();
    pyh::for_each(api_messages, [&](PyObject* msg) {
        Ref role = get(msg, s.role, s.empty.get());
        Ref content = get(msg, s.content, s.empty.get());
        if (eq(role.get(), s.system) || eq(role.get(), s.developer)) {
            add_system_text(content.get(), instructions.get(), s);
        } else if (eq(role.get(), s.user)) {
            Ref norm = call_normalize_content(module, content.get(), s.input_text.get(), s);
            pyh::append(items.get(), message_item(s.user.get(), norm.get(), s).get());
        } else if (eq(role.get(), s.assistant)) {
            Ref calls = pyh::or_else(get(msg, s.tool_calls), [] { return pyh::list(); });
            if (pyh::truthy(content.get())) {
                Ref norm = call_normalize_content(module, content.get(), s.output_text.get(), s);
                pyh::append(items.get(), message_item(s.assistant.get(), norm.get(), s).get());
            }
            add_tool_calls(calls.get(), items.get(), s);
        } else if (eq(role.get(), s.tool)) {
            Ref call_id = get_text_or_empty(msg, s.tool_call_id, s);
            Ref output;
            if (PyUnicode_Check(content.get())) {
                output = content;
            } else {
                Ref dumps = pyh::attr(global(module, s.json).get(), "dumps");
                output = pyh::call_kw(dumps.get(), {content.get()}, {{"ensure_ascii", Py_False}});
            }
            pyh::append(items.get(), triple_item(s.function_call_output, s.call_id, call_id.get(), s.output,
                                                 output.get(), Ref(), nullptr, s).get());
        }
    });
    Ref joined;
    if (PyList_GET_SIZE(instructions.get()) > 0) {
        Ref sep = pyh::str("\n\n");
        joined = pyh::check(PyUnicode_Join(sep.get(), instructions.get()));
    } else {
        joined = pyh::none();
    }
    return pyh::tuple(joined, items);
}

Ref call_convert_messages(PyObject* module, PyObject* api_messages, const Strs& s) {
    Ref fn = global(module, s.convert_messages_name);
    if (pyh::is_own_function(fn.get(), &veldrift::convert_messages_def, module))
        return convert_messages(module, api_messages, s);
    return pyh::call(fn, Ref::borrow(api_messages));
}

Ref convert_tools(PyObject* tools, const Strs& s) {
    Ref out = pyh::list();
    if (!pyh::truthy(tools)) return out;
    pyh::for_each(tools, [&](PyObject* tool) {
        if (!PyDict_Check(tool)) return;
        if (!eq(get(tool, s.type).get(), s.function)) return;
        Ref fn = get_or_new_dict(tool, s.function);
        Ref name = get(fn.get(), s.name);
        if (!pyh::truthy(name.get())) return;
        Ref description = get(fn.get(), s.description, s.empty.get());
        Ref schema = pyh::dict();
        put(schema.get(), s.type, s.object.get());
        put(schema.get(), s.properties, pyh::dict().get());
        Ref parameters = get(fn.get(), s.parameters, schema.get());
        Ref flat = pyh::dict();
        put(flat.get(), s.type, s.function.get());
        put(flat.get(), s.name, name.get());
        put(flat.get(), s.description, description.get());
        put(flat.get(), s.parameters, parameters.get());
        put(flat.get(), s.strict, Py_False);
        pyh::append(out.get(), flat.get());
    });
    return out;
}

Ref call_convert_tools(PyObject* module, PyObject* tools, const Strs& s) {
    Ref fn = global(module, s.convert_tools_name);
    if (pyh::is_own_function(fn.get(), &veldrift::convert_tools_def, module)) return convert_tools(tools, s);
    return pyh::call(fn, Ref::borrow(tools));
}

struct PayloadArgs {
    PyObject* api_messages;
    PyObject* llm_config;
    PyObject* tools;
    PyObject* tool_choice;
    PyObject* stream;
    PyObject* max_tokens;
    PyObject* temperature;
    PyObject* skip_tool_choice;
};

Ref build_payload(PyObject* module, const PayloadArgs& a) {
    Strs s;
    Ref model = pyh::mapping_get(a.llm_config, "model", pyh::str("gpt-4o").get());
    Ref temperature = Ref::borrow(a.temperature);
    if (temperature.get() == Py_None)
        temperature = pyh::mapping_get(a.llm_config, "temperature", pyh::check(PyFloat_FromDouble(0.7)).get());
    Ref max_tokens = Ref::borrow(a.max_tokens);
    if (max_tokens.get() == Py_None)
        max_tokens = pyh::mapping_get(a.llm_config, "max_tokens", pyh::integer(50000).get());
    Ref converted = call_convert_messages(module, a.api_messages, s);
    Ref parts[2];
    pyh::unpack(converted.get(), 2, parts);
    const Ref& instructions = parts[0];
    const Ref& input_items = parts[1];

    Ref payload = pyh::dict();
    pyh::set_item(payload.get(), "model", model.get());
    pyh::set_item(payload.get(), "input", input_items.get());
    pyh::set_item(payload.get(), "max_output_tokens", max_tokens.get());
    if (pyh::truthy(instructions.get())) pyh::set_item(payload.get(), "instructions", instructions.get());
    if (temperature.get() != Py_None) pyh::set_item(payload.get(), "temperature", temperature.get());
    if (pyh::truthy(a.stream)) {
        pyh::set_item(payload.get(), "stream", Py_True);
        Ref options = pyh::dict();
        pyh::set_item(options.get(), "include_usage", Py_True);
        pyh::set_item(payload.get(), "stream_options", options.get());
    }
    if (pyh::truthy(a.tools)) pyh::set_item(payload.get(), "tools", call_convert_tools(module, a.tools, s).get());
    if (!pyh::truthy(a.skip_tool_choice) && a.tool_choice != Py_None)
        pyh::set_item(payload.get(), "tool_choice", a.tool_choice);
    return payload;
}

PyObject* py_convert_messages(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyh::guard([&] {
        PyObject* a[1];
        pyh::parse({"convert_messages", {"api_messages"}, 1}, args, nargs, kwnames, a);
        Ref messages = Ref::borrow(a[0]);
        Strs s;
        return convert_messages(module, messages.get(), s);
    });
}

PyObject* py_normalize_content(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyh::guard([&] {
        PyObject* a[2];
        pyh::parse({"_normalize_content", {"content", "text_type"}, 2}, args, nargs, kwnames, a);
        if (PyUnicode_Check(a[0])) return Ref::borrow(a[0]);
        Ref content = Ref::borrow(a[0]);
        Ref text_type = Ref::borrow(a[1]);
        Strs s;
        return normalize_content(content.get(), text_type.get(), s);
    });
}

PyObject* py_convert_tools(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyh::guard([&] {
        PyObject* a[1];
        pyh::parse({"convert_tools", {"tools"}, 1}, args, nargs, kwnames, a);
        Ref tools = Ref::borrow(a[0]);
        Strs s;
        return convert_tools(tools.get(), s);
    });
}

PyObject* py_build_payload(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyh::guard([&] {
        PyObject* a[8];
        pyh::parse({"build_payload",
                    {"api_messages", "llm_config", "tools", "tool_choice", "stream", "max_tokens", "temperature",
                     "skip_tool_choice"},
                    2},
                   args, nargs, kwnames, a);
        // Strong references: the host code run by `get`, truth tests and iteration may drop the caller's.
        Ref held[8];
        PyObject* dflt[8] = {nullptr, nullptr, Py_None, Py_None, Py_False, Py_None, Py_None, Py_False};
        for (int i = 0; i < 8; ++i) held[i] = Ref::borrow(a[i] ? a[i] : dflt[i]);
        PayloadArgs pa = {held[0].get(), held[1].get(), held[2].get(), held[3].get(),
                          held[4].get(), held[5].get(), held[6].get(), held[7].get()};
        return build_payload(module, pa);
    });
}

#define FASTCALL_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), METH_FASTCALL | METH_KEYWORDS

}  // namespace

namespace veldrift {

PyMethodDef convert_messages_def = {
    "convert_messages", FASTCALL_KW(py_convert_messages),
    "convert_messages(api_messages)\n\n"
    "Convert Chat Completions messages to Responses API input.\n\n"
    "Returns (instructions, input_items): the system and developer texts joined with blank lines\n"
    "(None when there are none), and the user/assistant message items, function_call items and\n"
    "function_call_output items in conversation order."};

PyMethodDef normalize_content_def = {
    "_normalize_content", FASTCALL_KW(py_normalize_content),
    "_normalize_content(content, text_type)\n\n"
    "Normalize message content to a string or a list of Responses content parts.\n\n"
    "Text parts take text_type as their type; images become input_image parts with a plain URL."};

PyMethodDef convert_tools_def = {
    "convert_tools", FASTCALL_KW(py_convert_tools),
    "convert_tools(tools)\n\n"
    "Convert nested Chat Completions tool definitions to flat Responses function tools."};

PyMethodDef build_payload_def = {
    "build_payload", FASTCALL_KW(py_build_payload),
    "build_payload(api_messages, llm_config, tools=None, tool_choice=None, stream=False, max_tokens=None, "
    "temperature=None, skip_tool_choice=False)\n\n"
    "Build a Responses API request body from Chat Completions messages, tools and the model config."};

}  // namespace veldrift
