// Chat Completions messages, tools and model settings -> a Responses API request body.
// Inputs are read only through `get`, truth tests and iteration, and never modified; results share
// leaf values with them. The functions reach each other and `json` through the module namespace at
// every call, so a host that rebinds one of them is honoured.
#include "keys.hpp"

using pyh::Ref;
using veldrift::get;
using veldrift::Keys;
using veldrift::put;
using pyh::same_text;

namespace {

// `m.get(key, "") or ""`
Ref get_text_or_empty(const Keys& k, PyObject* m, PyObject* key) {
    // Falsy values such as None, 0 or "" all come back as the shared empty string.
    Ref v = get(k, m, key, k.empty);
    return pyh::is_true(v.get()) ? v : Ref::borrow(k.empty);
}

// `m.get(key) or m.get(alt) or ""`
Ref get_either_text(const Keys& k, PyObject* m, PyObject* key, PyObject* alt) {
    Ref v = get(k, m, key);
    if (pyh::is_true(v.get())) return v;
    v = get(k, m, alt);
    return pyh::is_true(v.get()) ? v : Ref::borrow(k.empty);
}

// A new {k1: v1, k2: v2}.
Ref pair_dict(PyObject* k1, PyObject* v1, PyObject* k2, PyObject* v2) {
    Ref d = pyh::dict();
    put(d.get(), k1, v1);
    put(d.get(), k2, v2);
    return d;
}

void append_new(PyObject* list, Ref item) { pyh::append(list, item.get()); }

// Python's `s.strip()` is non-empty.
bool has_non_blank(const Keys& k, PyObject* text) {
    // A str subclass goes through its own strip method. An exact str is scanned for any code point
    // outside Py_UNICODE_ISSPACE, the whitespace test str.strip uses, so "  \n" gives false and "
    // a " gives true.
    if (!PyUnicode_CheckExact(text)) return pyh::truthy(pyh::call_method(text, k.strip).get());
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

bool is_image_type(PyObject* type, const Keys& k) {
    return same_text(type, k.image_url) || same_text(type, k.input_image) ||
           same_text(type, k.output_image);
}

Ref normalize_content(const Keys& k, PyObject* content, PyObject* text_type) {
    // A string is kept as it is. A non-list such as 42 or a tuple becomes str(content), e.g. "42".
    // A falsy non-list such as None or {} becomes "".
    if (PyUnicode_Check(content)) return Ref::borrow(content);
    if (!PyList_Check(content)) {
        if (pyh::truthy(content)) return pyh::to_str(content);
        return Ref::borrow(k.empty);
    }
    Ref parts = pyh::list();
    pyh::for_each(content, [&](PyObject* el) {
        // A bare string element becomes a text part. Elements that are neither str nor dict are
        // dropped.
        if (PyUnicode_Check(el)) {
            append_new(parts.get(), pair_dict(k.type, text_type, k.text, el));
            return;
        }
        if (!PyDict_Check(el)) return;
        Ref type = get(k, el, k.type);
        if (same_text(type.get(), k.text)) {
            // A "text" part is kept even when its text is empty, unlike the fallback branch below.
            append_new(parts.get(), pair_dict(k.type, text_type, k.text, get(k, el, k.text, k.empty).get()));
        } else if (is_image_type(type.get(), k)) {
            // The source is image_url, else image, else {}. A dict yields its "url" and a str is
            // the URL itself. Only a non-empty URL makes a part, e.g. {"type": "image_url",
            // "image_url": {"url": "u"}} becomes {"type": "input_image", "image_url": "u"}.
            Ref src = get(k, el, k.image_url);
            if (!pyh::is_true(src.get())) {
                src = get(k, el, k.image);
                if (!pyh::is_true(src.get())) src = pyh::dict();
            }
            Ref url;
            if (PyDict_Check(src.get()))
                url = get_text_or_empty(k, src.get(), k.url);
            else
                url = Ref::borrow(PyUnicode_Check(src.get()) ? src.get() : k.empty);
            if (pyh::is_true(url.get())) append_new(parts.get(), pair_dict(k.type, k.input_image, k.image_url, url.get()));
        } else {
            // Any other part type contributes its text or output_text, and is dropped when both
            // are empty.
            Ref text = get_either_text(k, el, k.text, k.output_text);
            if (pyh::is_true(text.get())) append_new(parts.get(), pair_dict(k.type, text_type, k.text, text.get()));
        }
    });
    return parts;
}

// `_normalize_content(content, text_type)` as the module currently binds it.
Ref call_normalize_content(const Keys& k, PyObject* module, PyObject* content, PyObject* text_type) {
    // The global is read on each call. While it is still this module's own built-in, the C code
    // runs directly; a host's replacement is called instead.
    Ref fn = pyh::global(module, k.normalize_content_name);
    if (pyh::is_own_function(fn.get(), &veldrift::normalize_content_def, module))
        return normalize_content(k, content, text_type);
    return pyh::call(fn, Ref::borrow(content), Ref::borrow(text_type));
}

void add_system_text(const Keys& k, PyObject* content, PyObject* instructions) {
    // String system text is kept unstripped but only when non-blank. In a list, only dict parts
    // contribute, through text or output_text. Any other content type adds nothing.
    if (PyUnicode_Check(content)) {
        if (has_non_blank(k, content)) pyh::append(instructions, content);
    } else if (PyList_Check(content)) {
        pyh::for_each(content, [&](PyObject* el) {
            if (!PyDict_Check(el)) return;
            Ref text = get_either_text(k, el, k.text, k.output_text);
            if (pyh::is_true(text.get())) pyh::append(instructions, text.get());
        });
    }
}

void add_tool_calls(const Keys& k, PyObject* calls, PyObject* items) {
    pyh::for_each(calls, [&](PyObject* tc) {
        Ref fn;
        // For an exact dict, a missing "function" becomes a new {}. A dict subclass goes through
        // get with {} as default. A non-dict call gets {}, so its name and arguments become "".
        if (PyDict_CheckExact(tc)) {
            PyObject* v = PyDict_GetItemWithError(tc, k.function);
            if (v) fn = Ref::borrow(v);
            else if (PyErr_Occurred()) throw pyh::PyError{};
            else fn = pyh::dict();
        } else if (PyDict_Check(tc)) {
            Ref empty = pyh::dict();
            fn = get(k, tc, k.function, empty.get());
        } else {
            fn = pyh::dict();
        }
        // Each call becomes one function_call item, in the order of the list, with "" for an
        // absent id, name or arguments.
        Ref call_id = get_text_or_empty(k, tc, k.id);
        Ref name = get_text_or_empty(k, fn.get(), k.name);
        Ref arguments = get_text_or_empty(k, fn.get(), k.arguments);
        Ref d = pyh::dict();
        put(d.get(), k.type, k.function_call);
        put(d.get(), k.call_id, call_id.get());
        put(d.get(), k.name, name.get());
        put(d.get(), k.arguments, arguments.get());
        pyh::append(items, d.get());
    });
}

Ref tool_output(const Keys& k, PyObject* module, PyObject* content) {
    // Non-string content is serialised with ensure_ascii=False, so non-ASCII text stays as
    // characters, e.g. {"ok": True} becomes '{"ok": true}'.
    if (PyUnicode_Check(content)) return Ref::borrow(content);
    // json.dumps(content, ensure_ascii=False)
    Ref json = pyh::global(module, k.json);
    // Slot 0 is json, the receiver, and the count 2 covers it and content. Py_False is the value
    // of the single keyword named by kw_ensure_ascii.
    PyObject* argv[3] = {json.get(), content, Py_False};
    return pyh::check(PyObject_VectorcallMethod(k.dumps, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, k.kw_ensure_ascii));
}

Ref convert_messages(const Keys& k, PyObject* module, PyObject* api_messages) {
    Ref instructions = pyh::list();
    Ref items = pyh::list();
    pyh::for_each(api_messages, [&](PyObject* msg) {
        // Role and content default to "". A message with a missing or unknown role matches no
        // branch and is skipped.
        Ref role = get(k, msg, k.role, k.empty);
        Ref content = get(k, msg, k.content, k.empty);
        PyObject* r = role.get();
        if (same_text(r, k.system) || same_text(r, k.developer)) {
            add_system_text(k, content.get(), instructions.get());
        } else if (same_text(r, k.user)) {
            Ref norm = call_normalize_content(k, module, content.get(), k.input_text);
            append_new(items.get(), pair_dict(k.role, k.user, k.content, norm.get()));
        } else if (same_text(r, k.assistant)) {
            // An assistant message adds a message item only when its content is truthy, and its
            // tool calls follow it. So content "" with one call yields just the function_call
            // item.
            Ref calls = get(k, msg, k.tool_calls);
            if (!pyh::is_true(calls.get())) calls = pyh::list();
            if (pyh::is_true(content.get())) {
                Ref norm = call_normalize_content(k, module, content.get(), k.output_text);
                append_new(items.get(), pair_dict(k.role, k.assistant, k.content, norm.get()));
            }
            add_tool_calls(k, calls.get(), items.get());
        } else if (same_text(r, k.tool)) {
            Ref call_id = get_text_or_empty(k, msg, k.tool_call_id);
            Ref output = tool_output(k, module, content.get());
            Ref d = pyh::dict();
            put(d.get(), k.type, k.function_call_output);
            put(d.get(), k.call_id, call_id.get());
            put(d.get(), k.output, output.get());
            pyh::append(items.get(), d.get());
        }
    });
    // An empty list gives None rather than "", so build_payload leaves out "instructions".
    Ref joined = PyList_GET_SIZE(instructions.get()) > 0
                     ? pyh::check(PyUnicode_Join(k.blank_line, instructions.get()))
                     : pyh::none();
    return pyh::tuple(joined, items);
}

// Same rebinding rule as call_normalize_content.
Ref call_convert_messages(const Keys& k, PyObject* module, PyObject* api_messages) {
    Ref fn = pyh::global(module, k.convert_messages_name);
    if (pyh::is_own_function(fn.get(), &veldrift::convert_messages_def, module))
        return convert_messages(k, module, api_messages);
    return pyh::call(fn, Ref::borrow(api_messages));
}

Ref convert_tools(const Keys& k, PyObject* tools) {
    Ref out = pyh::list();
    // Falsy tools give []. Each non-dict, non-function or nameless tool is skipped.
    if (!pyh::is_true(tools)) return out;
    pyh::for_each(tools, [&](PyObject* tool) {
        if (!PyDict_Check(tool)) return;
        if (!same_text(get(k, tool, k.type).get(), k.function)) return;
        Ref fn = pyh::mapping_get_or_make(tool, k.function, [] { return pyh::dict(); });
        Ref name = get(k, fn.get(), k.name);
        if (!pyh::is_true(name.get())) return;
        Ref description = get(k, fn.get(), k.description, k.empty);
        Ref parameters;
        // On an exact dict a stored "parameters" is used as stored, None included. Otherwise get
        // falls back to a new {"type": "object", "properties": {}} made for this tool alone.
        if (PyDict_CheckExact(fn.get())) {
            if (PyObject* v = PyDict_GetItemWithError(fn.get(), k.parameters)) parameters = Ref::borrow(v);
            else if (PyErr_Occurred()) throw pyh::PyError{};
        }
        if (!parameters) {
            Ref schema = pair_dict(k.type, k.object, k.properties, pyh::dict().get());
            parameters = get(k, fn.get(), k.parameters, schema.get());
        }
        Ref flat = pyh::dict();
        put(flat.get(), k.type, k.function);
        put(flat.get(), k.name, name.get());
        put(flat.get(), k.description, description.get());
        put(flat.get(), k.parameters, parameters.get());
        // Every converted tool is sent with strict set to False.
        put(flat.get(), k.strict, Py_False);
        pyh::append(out.get(), flat.get());
    });
    return out;
}

Ref call_convert_tools(const Keys& k, PyObject* module, PyObject* tools) {
    Ref fn = pyh::global(module, k.convert_tools_name);
    if (pyh::is_own_function(fn.get(), &veldrift::convert_tools_def, module)) return convert_tools(k, tools);
    return pyh::call(fn, Ref::borrow(tools));
}

// Borrowed references to the parsed arguments, with the defaults already filled in by
// py_build_payload.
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

Ref build_payload(const Keys& k, PyObject* module, const PayloadArgs& a) {
    // An explicit argument wins unless it is None, so temperature=0 stays 0. With None, a config
    // of {"temperature": 0.2} gives 0.2, and a config without the key gives k.default_temp.
    Ref model = get(k, a.llm_config, k.model, k.gpt_4o);
    Ref temperature = Ref::borrow(a.temperature);
    if (temperature.get() == Py_None) temperature = get(k, a.llm_config, k.temperature, k.default_temp);
    Ref max_tokens = Ref::borrow(a.max_tokens);
    if (max_tokens.get() == Py_None) max_tokens = get(k, a.llm_config, k.max_tokens, k.default_max);
    Ref converted = call_convert_messages(k, module, a.api_messages);
    Ref parts[2];
    // The result must unpack into exactly two values, which also holds a host's replacement
    // convert_messages to the (instructions, items) shape.
    pyh::unpack(converted.get(), 2, parts);
    const Ref& instructions = parts[0];
    const Ref& input_items = parts[1];

    Ref payload = pyh::dict();
    put(payload.get(), k.model, model.get());
    put(payload.get(), k.input, input_items.get());
    put(payload.get(), k.max_output_tokens, max_tokens.get());
    // A None or "" instructions value is left out, as is a None temperature on the next line.
    if (pyh::is_true(instructions.get())) put(payload.get(), k.instructions, instructions.get());
    if (temperature.get() != Py_None) put(payload.get(), k.temperature, temperature.get());
    if (pyh::is_true(a.stream)) {
        put(payload.get(), k.stream, Py_True);
        Ref options = pyh::dict();
        put(options.get(), k.include_usage, Py_True);
        put(payload.get(), k.stream_options, options.get());
    }
    if (pyh::is_true(a.tools)) put(payload.get(), k.tools, call_convert_tools(k, module, a.tools).get());
    // tool_choice is passed through unchanged, and only when it is not None and skip_tool_choice
    // is false.
    if (!pyh::is_true(a.skip_tool_choice) && a.tool_choice != Py_None) put(payload.get(), k.tool_choice, a.tool_choice);
    // Chat Completions' "reasoning_effort" in the configuration asks a reasoning model for that effort and
    // for the summaries it streams.
    Ref effort = get(k, a.llm_config, k.reasoning_effort);
    // Only a truthy effort adds "reasoning", with its summary set to k.auto_.
    if (pyh::is_true(effort.get())) {
        Ref reasoning = pyh::dict();
        put(reasoning.get(), k.effort, effort.get());
        put(reasoning.get(), k.summary, k.auto_);
        put(payload.get(), k.reasoning, reasoning.get());
    }
    return payload;
}

PyObject* py_convert_messages(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyh::guard([&] {
        auto a = pyh::parse(pyh::signature<1>("convert_messages", "api_messages"), args, nargs, kwnames);
        return convert_messages(*veldrift::keys(module), module, a[0]);
    });
}

PyObject* py_normalize_content(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyh::guard([&] {
        auto a = pyh::parse(pyh::signature<2>("_normalize_content", "content", "text_type"), args, nargs, kwnames);
        // A string returns at once without reading the module's keys.
        if (PyUnicode_Check(a[0])) return Ref::borrow(a[0]);
        return normalize_content(*veldrift::keys(module), a[0], a[1]);
    });
}

PyObject* py_convert_tools(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyh::guard([&] {
        auto a = pyh::parse(pyh::signature<1>("convert_tools", "tools"), args, nargs, kwnames);
        return convert_tools(*veldrift::keys(module), a[0]);
    });
}

PyObject* py_build_payload(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyh::guard([&] {
        auto a = pyh::parse(pyh::signature<2>("build_payload", "api_messages", "llm_config", "tools", "tool_choice", "stream",
                                                 "max_tokens", "temperature", "skip_tool_choice"),
                            args, nargs, kwnames);
        // A null slot means the optional argument was not given, so its default is used. A None
        // that was passed stays None.
        auto arg = [&](std::size_t i, PyObject* dflt) { return a[i] ? a[i] : dflt; };
        PayloadArgs pa = {a[0], a[1], arg(2, Py_None), arg(3, Py_None),
                          arg(4, Py_False), arg(5, Py_None), arg(6, Py_None), arg(7, Py_False)};
        return build_payload(*veldrift::keys(module), module, pa);
    });
}

}  // namespace

namespace veldrift {

// The call_ helpers compare the module's current binding with these entries to decide whether to
// call the C code directly.
PyMethodDef convert_messages_def = {
    "convert_messages", VELDRIFT_FN(py_convert_messages),
    "convert_messages(api_messages)\n--\n\n"
    "Convert Chat Completions messages to Responses API input.\n\n"
    "Returns (instructions, input_items): the system and developer texts joined with blank lines\n"
    "(None when there are none), and the user/assistant message items, function_call items and\n"
    "function_call_output items in conversation order."};

PyMethodDef normalize_content_def = {
    "_normalize_content", VELDRIFT_FN(py_normalize_content),
    "_normalize_content(content, text_type)\n--\n\n"
    "Normalize message content to a string or a list of Responses content parts.\n\n"
    "Text parts take text_type as their type; images become input_image parts with a plain URL."};

PyMethodDef convert_tools_def = {
    "convert_tools", VELDRIFT_FN(py_convert_tools),
    "convert_tools(tools)\n--\n\n"
    "Convert nested Chat Completions tool definitions to flat Responses function tools."};

PyMethodDef build_payload_def = {
    "build_payload", VELDRIFT_FN(py_build_payload),
    "build_payload(api_messages, llm_config, tools=None, tool_choice=None, stream=False, max_tokens=None, "
    "temperature=None, skip_tool_choice=False)\n--\n\n"
    "Build a Responses API request body from Chat Completions messages, tools and the model config.\n"
    "\n"
    "Keys, defaults and how to leave one out (an argument given, 0 included, wins over\n"
    "llm_config; only None falls back; the body is sent as built, so a key can be removed):\n"
    "  model              llm_config's \"model\", else \"gpt-4o\"; always present.\n"
    "  input              the converted messages; \"instructions\" the system and developer\n"
    "                     texts, present when there are any.\n"
    "  max_output_tokens  max_tokens, else llm_config's \"max_tokens\", else 50000; always\n"
    "                     present (None when the config holds None); delete it to leave it out.\n"
    "  temperature        temperature, else llm_config's \"temperature\", else 0.7, which\n"
    "                     reasoning models may refuse; left out when the config holds\n"
    "                     \"temperature\": None.\n"
    "  stream, stream_options  True and {\"include_usage\": True} whenever stream is true; pop\n"
    "                     \"stream_options\" for an endpoint that refuses it.\n"
    "  tools              the flat tools, present when tools is non-empty.\n"
    "  tool_choice        as given, unless it is None or skip_tool_choice is true.\n"
    "  reasoning          {\"effort\": llm_config's \"reasoning_effort\", \"summary\": \"auto\"},\n"
    "                     present when llm_config holds a true \"reasoning_effort\"."};

}  // namespace veldrift
