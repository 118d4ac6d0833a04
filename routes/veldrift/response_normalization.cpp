// A non-streaming Responses API result -> the Chat Completions result the agent loop reads.
// The reply is read only through `get`, key tests and iteration, and never modified.
#include "keys.hpp"

using pyh::Ref;
using veldrift::get;
using veldrift::Keys;
using veldrift::put;

namespace {

// `m.get(key, <new empty container>) or <new empty container>`
template <class Make>
Ref get_container(PyObject* m, PyObject* key, Make make) {
    // A truthy value of any type is returned unchanged, and only a missing or falsy one is
    // replaced. For example `content: None` or `content: []` both become a new empty container
    // from `make`.
    Ref v = pyh::mapping_get_or_make(m, key, make);
    return pyh::is_true(v.get()) ? v : make();
}

// `m.get(key, dflt) or fallback()`
template <class F>
Ref get_or(const Keys& k, PyObject* m, PyObject* key, PyObject* dflt, F&& fallback) {
    Ref v = get(k, m, key, dflt);
    // `fallback` runs lazily, only when the stored value is missing or falsy. A stored 0 or empty
    // string therefore also takes the fallback.
    return pyh::is_true(v.get()) ? v : fallback();
}

// A refusal is the reply the user sees: its text stands in the content, and in `refusal_parts` as well
// so that the host can tell it from an answer.
void collect_text(const Keys& k, PyObject* item, PyObject* text_parts, PyObject* refusal_parts) {
    // A missing or falsy content yields no parts. Parts that are not dicts are skipped.
    Ref content = get_container(item, k.content, [] { return pyh::list(); });
    pyh::for_each(content.get(), [&](PyObject* part) {
        if (!PyDict_Check(part)) return;
        Ref text = get(k, part, k.text);
        // Per part the order is text, then output_text, then refusal, and the first truthy one
        // wins. A part holding both text and refusal therefore counts as an answer, not as a
        // refusal.
        if (!pyh::is_true(text.get())) text = get(k, part, k.output_text);
        bool refused = false;
        if (!pyh::is_true(text.get())) {
            text = get(k, part, k.refusal);
            refused = true;
        }
        // `refused` was set as soon as the refusal key was consulted. A part whose refusal is
        // empty too is dropped here, so the flag only matters for parts that are kept.
        if (!pyh::is_true(text.get())) return;
        pyh::append(text_parts, text.get());
        if (refused) pyh::append(refusal_parts, text.get());
    });
}

// call_id is preferred over the item's own id. Any missing or falsy id, name or arguments becomes
// k.empty, so every key is always present in the built call.
Ref tool_call(const Keys& k, PyObject* item) {
    auto empty = [&] { return Ref::borrow(k.empty); };
    Ref id = get(k, item, k.call_id);
    if (!pyh::is_true(id.get())) id = get_or(k, item, k.id, k.empty, empty);
    Ref name = get_or(k, item, k.name, k.empty, empty);
    Ref arguments = get_or(k, item, k.arguments, k.empty, empty);
    Ref fn = pyh::dict();
    put(fn.get(), k.name, name.get());
    put(fn.get(), k.arguments, arguments.get());
    Ref call = pyh::dict();
    put(call.get(), k.id, id.get());
    // k.function serves both as the type's value and as the key of the nested name/arguments dict.
    put(call.get(), k.type, k.function);
    put(call.get(), k.function, fn.get());
    return call;
}

// Each count prefers the Responses name, then the Chat name, then k.zero. For example
// {input_tokens: 12, completion_tokens: 5} gives prompt 12 and completion 5.
Ref normalize_usage(const Keys& k, PyObject* resp) {
    Ref usage = get_container(resp, k.usage, [] { return pyh::dict(); });
    auto count = [&](PyObject* key, PyObject* alt) {
        return get_or(k, usage.get(), key, k.zero,
                      [&] { return get_or(k, usage.get(), alt, k.zero, [&] { return Ref::borrow(k.zero); }); });
    };
    Ref in_tok = count(k.input_tokens, k.prompt_tokens);
    Ref out_tok = count(k.output_tokens, k.completion_tokens);
    // The sum is computed only when total_tokens is missing or falsy. In the example above it
    // gives 17.
    Ref tot_tok = get_or(k, usage.get(), k.total_tokens, k.zero,
                         [&] { return pyh::check(PyNumber_Add(in_tok.get(), out_tok.get())); });
    Ref out = pyh::dict();
    put(out.get(), k.prompt_tokens, in_tok.get());
    put(out.get(), k.completion_tokens, out_tok.get());
    put(out.get(), k.total_tokens, tot_tok.get());
    // The details keys appear only when an int count was found for them.
    veldrift::add_usage_details(k, out.get(), usage.get());
    return out;
}

Ref normalize_response(const Keys& k, PyObject* resp) {
    // Values that are not a Responses result pass through: a non-dict, or a dict already in Chat
    // shape.
    if (!PyDict_Check(resp)) return Ref::borrow(resp);
    // check_rc turns a failing containment test into an error instead of a false answer.
    if (pyh::check_rc(PySequence_Contains(resp, k.choices))) return Ref::borrow(resp);

    Ref output_items = get_container(resp, k.output, [] { return pyh::list(); });
    Ref text_parts = pyh::list();
    Ref tool_calls = pyh::list();
    Ref refusal_parts = pyh::list();
    pyh::for_each(output_items.get(), [&](PyObject* item) {
        if (!PyDict_Check(item)) return;
        Ref item_type = get(k, item, k.type, k.empty);
        if (pyh::same_text(item_type.get(), k.message))
            collect_text(k, item, text_parts.get(), refusal_parts.get());
        else if (pyh::same_text(item_type.get(), k.function_call))
            pyh::append(tool_calls.get(), tool_call(k, item).get());
        // Reasoning and every other item type never reach the result.
    });
    // Text parts are joined with no separator, so ["Hel", "lo"] gives "Hello". With no message
    // items the join of an empty list yields an empty content.
    Ref content = pyh::check(PyUnicode_Join(k.empty, text_parts.get()));
    Ref usage = normalize_usage(k, resp);

    // Any tool call makes finish_reason "tool_calls" and adds the tool_calls key; otherwise the
    // reason is stop.
    const bool has_calls = PyList_GET_SIZE(tool_calls.get()) > 0;
    Ref message = pyh::dict();
    put(message.get(), k.role, k.assistant);
    put(message.get(), k.content, content.get());
    // The refusal key is written only when at least one refusal part was seen.
    if (PyList_GET_SIZE(refusal_parts.get()) > 0)
        put(message.get(), k.refusal, pyh::check(PyUnicode_Join(k.empty, refusal_parts.get())).get());
    if (has_calls) put(message.get(), k.tool_calls, tool_calls.get());
    Ref choice = pyh::dict();
    put(choice.get(), k.index, k.zero);
    put(choice.get(), k.message, message.get());
    put(choice.get(), k.finish_reason, has_calls ? k.tool_calls : k.stop);
    Ref choices = pyh::check(PyList_New(1));
    // PyList_SET_ITEM takes over the reference, so release() hands ownership of the choice to the
    // list.
    PyList_SET_ITEM(choices.get(), 0, choice.release());

    // id and model default to k.empty when absent.
    Ref id = get(k, resp, k.id, k.empty);
    Ref model = get(k, resp, k.model, k.empty);
    Ref out = pyh::dict();
    put(out.get(), k.id, id.get());
    put(out.get(), k.object, k.chat_completion);
    put(out.get(), k.model, model.get());
    put(out.get(), k.choices, choices.get());
    put(out.get(), k.usage, usage.get());
    return out;
}

PyObject* py_normalize_response(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyh::guard([&] {
        auto a = pyh::parse(pyh::signature<1>("normalize_response", "resp"), args, nargs, kwnames);
        // The key table comes from the module object the function is bound to.
        return normalize_response(*veldrift::keys(module), a[0]);
    });
}

}  // namespace

namespace veldrift {

namespace {

// usage[a][key], else usage[b][key], where the details are a dict and the count an int (not a bool).
Ref detail_count(const Keys& k, PyObject* usage, PyObject* a, PyObject* b, PyObject* key) {
    // The first name is tried before the second. A details entry that is not a dict, or a count
    // that is a bool or not an int, falls through. For example {input_tokens_details:
    // {cached_tokens: True}} falls through to prompt_tokens_details.
    for (PyObject* name : {a, b}) {
        Ref details = get(k, usage, name);
        if (!PyDict_Check(details.get())) continue;
        Ref n = get(k, details.get(), key);
        if (PyLong_Check(n.get()) && !PyBool_Check(n.get())) return n;
    }
    // An empty Ref means no count was found. The callers test it so that the details key is
    // written only on success.
    return Ref();
}

}  // namespace

void add_usage_details(const Keys& k, PyObject* out, PyObject* usage) {
    if (Ref cached = detail_count(k, usage, k.input_tokens_details, k.prompt_tokens_details, k.cached_tokens)) {
        Ref details = pyh::dict();
        put(details.get(), k.cached_tokens, cached.get());
        put(out, k.prompt_tokens_details, details.get());
    }
    if (Ref reasoning = detail_count(k, usage, k.output_tokens_details, k.completion_tokens_details, k.reasoning_tokens)) {
        Ref details = pyh::dict();
        put(details.get(), k.reasoning_tokens, reasoning.get());
        put(out, k.completion_tokens_details, details.get());
    }
}

// Registered with fastcall plus keywords, so `resp` may be passed positionally or by name.
PyMethodDef normalize_response_def = {
    "normalize_response",
    pyh::cfunction(py_normalize_response),
    METH_FASTCALL | METH_KEYWORDS,
    "normalize_response(resp)\n--\n\n"
    "Convert a non-streaming Responses API result to the Chat Completions shape.\n\n"
    "A value that is not a dict, or that already holds \"choices\", is returned unchanged."};

}  // namespace veldrift
