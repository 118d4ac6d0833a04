// A non-streaming Responses API result -> the Chat Completions result the agent loop reads.
// The reply is read only through `get`, key tests and iteration, and never modified.
#include "veldrift.hpp"

using pyh::Ref;

namespace {

#define NORMALIZE_STRINGS(X)                                                                                    \
    X(empty, "") X(choices, "choices") X(output, "output") X(id, "id") X(model, "model") X(usage, "usage")     \
    X(type, "type") X(message, "message") X(content, "content") X(text, "text") X(output_text, "output_text")  \
    X(function_call, "function_call") X(call_id, "call_id") X(name, "name") X(arguments, "arguments")          \
    X(function, "function") X(input_tokens, "input_tokens") X(prompt_tokens, "prompt_tokens")                  \
    X(output_tokens, "output_tokens") X(completion_tokens, "completion_tokens") X(total_tokens, "total_tokens")

struct Strs {
#define X(field, text) Ref field;
    NORMALIZE_STRINGS(X)
#undef X
    Strs() {
#define X(field, text) field = pyh::check(PyUnicode_InternFromString(text));
        NORMALIZE_STRINGS(X)
#undef X
    }
};

Ref get(PyObject* m, const Ref& key, PyObject* dflt = Py_None) { return pyh::mapping_get(m, key.get(), dflt); }
void put(PyObject* d, const Ref& key, PyObject* v) { pyh::check_rc(PyDict_SetItem(d, key.get(), v)); }

// `m.get(key, <new empty container>) or <new empty container>`
template <class Make>
Ref get_container(PyObject* m, const Ref& key, Make make) {
    return pyh::or_else(pyh::mapping_get_or_make(m, key.get(), make), make);
}

// `m.get(key, dflt) or fallback()`
template <class F>
Ref get_or(PyObject* m, const Ref& key, PyObject* dflt, F&& fallback) {
    return pyh::or_else(get(m, key, dflt), fallback);
}

void collect_text(PyObject* item, PyObject* text_parts, const Strs& s) {
    Ref content = get_container(item, s.content, [] { return pyh::list(); });
    pyh::for_each(content.get(), [&](PyObject* part) {
        if (!PyDict_Check(part)) return;
        Ref text = pyh::or_else(get(part, s.text), [&] {
            return get_or(part, s.output_text, Py_None, [&] { return s.empty; });
        });
        if (pyh::truthy(text.get())) pyh::append(text_parts, text.get());
    });
}

Ref tool_call(PyObject* item, const Strs& s) {
    Ref id = pyh::or_else(get(item, s.call_id), [&] {
        return get_or(item, s.id, s.empty.get(), [&] { return s.empty; });
    });
    Ref name = get_or(item, s.name, s.empty.get(), [&] { return s.empty; });
    Ref arguments = get_or(item, s.arguments, s.empty.get(), [&] { return s.empty; });
    Ref fn = pyh::dict();
    put(fn.get(), s.name, name.get());
    put(fn.get(), s.arguments, arguments.get());
    Ref call = pyh::dict();
    put(call.get(), s.id, id.get());
    put(call.get(), s.type, s.function.get());
    put(call.get(), s.function, fn.get());
    return call;
}

Ref normalize_usage(PyObject* resp, const Strs& s) {
    Ref usage = get_container(resp, s.usage, [] { return pyh::dict(); });
    Ref zero = pyh::integer(0);
    auto count = [&](const Ref& key, const Ref& alt) {
        return get_or(usage.get(), key, zero.get(), [&] { return get_or(usage.get(), alt, zero.get(), [&] { return zero; }); });
    };
    Ref in_tok = count(s.input_tokens, s.prompt_tokens);
    Ref out_tok = count(s.output_tokens, s.completion_tokens);
    Ref tot_tok = get_or(usage.get(), s.total_tokens, zero.get(),
                         [&] { return pyh::check(PyNumber_Add(in_tok.get(), out_tok.get())); });
    Ref out = pyh::dict();
    put(out.get(), s.prompt_tokens, in_tok.get());
    put(out.get(), s.completion_tokens, out_tok.get());
    put(out.get(), s.total_tokens, tot_tok.get());
    return out;
}

Ref normalize_response(PyObject* resp) {
    if (!PyDict_Check(resp)) return Ref::borrow(resp);
    Strs s;
    if (pyh::check_rc(PySequence_Contains(resp, s.choices.get()))) return Ref::borrow(resp);

    Ref output_items = get_container(resp, s.output, [] { return pyh::list(); });
    Ref text_parts = pyh::list();
    Ref tool_calls = pyh::list();
    pyh::for_each(output_items.get(), [&](PyObject* item) {
        if (!PyDict_Check(item)) return;
        Ref item_type = get(item, s.type, s.empty.get());
        if (pyh::equal_str(item_type.get(), s.message.get()))
            collect_text(item, text_parts.get(), s);
        else if (pyh::equal_str(item_type.get(), s.function_call.get()))
            pyh::append(tool_calls.get(), tool_call(item, s).get());
        // Reasoning and every other item type never reach the result.
    });
    Ref content = pyh::check(PyUnicode_Join(s.empty.get(), text_parts.get()));
    Ref usage = normalize_usage(resp, s);

    const bool has_calls = PyList_GET_SIZE(tool_calls.get()) > 0;
    Ref message = pyh::dict();
    pyh::set_item(message.get(), "role", pyh::str("assistant").get());
    put(message.get(), s.content, content.get());
    if (has_calls) pyh::set_item(message.get(), "tool_calls", tool_calls.get());
    Ref choice = pyh::dict();
    pyh::set_item(choice.get(), "index", pyh::integer(0).get());
    put(choice.get(), s.message, message.get());
    pyh::set_item(choice.get(), "finish_reason", pyh::str(has_calls ? "tool_calls" : "stop").get());
    Ref choices = pyh::list();
    pyh::append(choices.get(), choice.get());

    Ref id = get(resp, s.id, s.empty.get());
    Ref model = get(resp, s.model, s.empty.get());
    Ref out = pyh::dict();
    put(out.get(), s.id, id.get());
    pyh::set_item(out.get(), "object", pyh::str("chat.completion").get());
    put(out.get(), s.model, model.get());
    put(out.get(), s.choices, choices.get());
    put(out.get(), s.usage, usage.get());
    return out;
}

PyObject* py_normalize_response(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyh::guard([&] {
        PyObject* a[1];
        pyh::parse({"normalize_response", {"resp"}, 1}, args, nargs, kwnames, a);
        Ref resp = Ref::borrow(a[0]);
        return normalize_response(resp.get());
    });
}

}  // namespace

namespace veldrift {

PyMethodDef normalize_response_def = {
    "normalize_response",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_normalize_response)),
    METH_FASTCALL | METH_KEYWORDS,
    "normalize_response(resp)\n\n"
    "Convert a non-streaming Responses API result to the Chat Completions shape.\n\n"
    "A value that is not a dict, or that already holds \"choices\", is returned unchanged."};

}  // namespace veldrift
