// Event-type dispatch: each parsed server-sent event becomes the deltas of the host's Chat Completions stream.
#include "stream_state.hpp"

#include <cstring>

namespace veldrift {
namespace stream {

namespace {

Ref tool_call_delta(const StreamCore& c, Py_ssize_t index, PyObject* id, PyObject* name, PyObject* arguments) {
    const Keys& k = keys_of(c);
    Ref fn = pyh::dict();
    pyh::check_rc(PyDict_SetItem(fn.get(), k.name, name));
    pyh::check_rc(PyDict_SetItem(fn.get(), k.arguments, arguments));
    Ref entry = pyh::dict();
    pyh::check_rc(PyDict_SetItem(entry.get(), k.index, pyh::integer(index).get()));
    pyh::check_rc(PyDict_SetItem(entry.get(), k.id, id));
    pyh::check_rc(PyDict_SetItem(entry.get(), k.function, fn.get()));
    Ref calls = pyh::check(PyList_New(1));
    PyList_SET_ITEM(calls.get(), 0, entry.release());
    return single(k.tool_calls, calls.get());
}

// Usage of a response-level event in the host's names; zeros where the server sent none.
Ref normalized_usage(const StreamCore& c, PyObject* response) {
    Ref u = or_default(pyh::mapping_get(response, "usage", pyh::dict().get()), pyh::dict());
    Ref zero = pyh::integer(0);
    auto first_of = [&](const char* a, const char* b) {
        Ref v = pyh::mapping_get(u.get(), a, zero.get());
        if (pyh::truthy(v.get())) return v;
        v = pyh::mapping_get(u.get(), b, zero.get());
        return pyh::truthy(v.get()) ? v : zero;
    };
    Ref prompt = first_of("input_tokens", "prompt_tokens");
    Ref completion = first_of("output_tokens", "completion_tokens");
    Ref total = pyh::mapping_get(u.get(), "total_tokens", zero.get());
    if (!pyh::truthy(total.get())) total = pyh::check(PyNumber_Add(prompt.get(), completion.get()));
    Ref out = pyh::dict();
    pyh::set_item(out.get(), "prompt_tokens", prompt.get());
    pyh::set_item(out.get(), "completion_tokens", completion.get());
    pyh::set_item(out.get(), "total_tokens", total.get());
    add_usage_details(keys_of(c), out.get(), u.get());
    return out;
}

Ref response_of(PyObject* data) { return or_default(pyh::mapping_get(data, "response", pyh::dict().get()), pyh::dict()); }

// The failure delta of a failure event; the stream's diagnostics are written before it is handed out.
Ref event_failure(StreamCore& c, PyObject* event_type, PyObject* detail, PyObject* usage, PyObject* code) {
    Ref text = pyh::check(PyUnicode_FromFormat("Responses API %S: %S", event_type, detail));
    record_tail(c);
    return failure_delta(text.get(), usage, code);
}

// ---- error codes: what a host decides on without reading the text --------------------------------------

// `v` when it is a non-empty str, else an empty Ref.
Ref code_text(Ref v) { return PyUnicode_Check(v.get()) && PyUnicode_GET_LENGTH(v.get()) > 0 ? v : Ref(); }

// An error object's "code", else its "type"; "" when neither is a non-empty str or it is not a dict.
Ref error_code(PyObject* err) {
    if (!PyDict_Check(err)) return empty_str();
    Ref code = code_text(pyh::mapping_get(err, "code"));
    if (!code) code = code_text(pyh::mapping_get(err, "type"));
    return code ? code : empty_str();
}

// The incomplete details' "reason" (from the event, else from its response), else "".
Ref incomplete_reason(PyObject* data, PyObject* response) {
    Ref details = pyh::mapping_get(data, "incomplete_details");
    if (!pyh::truthy(details.get())) details = pyh::mapping_get(response, "incomplete_details");
    Ref reason = PyDict_Check(details.get()) ? code_text(pyh::mapping_get(details.get(), "reason")) : Ref();
    return reason ? reason : empty_str();
}

// ---- event dispatch ----------------------------------------------------------------------------------

enum class Kind {
    Other, TextDelta, ReasoningDelta, SummaryDelta, RefusalDelta, ItemAdded, ArgsDelta, ArgsDone, ItemDone,
    Completed, Failed, Incomplete, Error
};

Kind classify(PyObject* type) {
    static const struct {
        const char* name;
        std::size_t size;
        Kind kind;
    } table[] = {
#define ROW(name, kind) {name, sizeof(name) - 1, kind}
        ROW("response.output_text.delta", Kind::TextDelta),
        ROW("response.function_call_arguments.delta", Kind::ArgsDelta),
        ROW("response.reasoning_text.delta", Kind::ReasoningDelta),
        ROW("response.reasoning_summary_text.delta", Kind::SummaryDelta),
        ROW("response.refusal.delta", Kind::RefusalDelta),
        ROW("response.output_item.added", Kind::ItemAdded),
        ROW("response.function_call_arguments.done", Kind::ArgsDone),
        ROW("response.output_item.done", Kind::ItemDone),
        ROW("response.completed", Kind::Completed),
        ROW("response.failed", Kind::Failed),
        ROW("response.incomplete", Kind::Incomplete),
        ROW("error", Kind::Error),
#undef ROW
    };
    if (PyUnicode_CheckExact(type)) {
        if (!PyUnicode_IS_ASCII(type)) return Kind::Other;
        const char* p = static_cast<const char*>(PyUnicode_DATA(type));
        const std::size_t n = (std::size_t)PyUnicode_GET_LENGTH(type);
        for (const auto& row : table)
            if (row.size == n && std::memcmp(row.name, p, n) == 0) return row.kind;
        return Kind::Other;
    }
    for (const auto& row : table)
        if (pyh::equal(type, pyh::str(row.name).get())) return row.kind;
    return Kind::Other;
}

// The arguments buffer is written but never read, and it nearly always holds the text handed out: then
// it is not kept twice, only once the two differ.
void set_buffer(CallRecord& r, Ref value) {
    PyObject* v = value.get();
    PyObject* y = r.yielded.get();
    if (PyUnicode_CheckExact(v) && PyUnicode_CheckExact(y) && (v == y || PyUnicode_Compare(v, y) == 0))
        r.arguments_buffer = Ref();
    else
        r.arguments_buffer = std::move(value);
}

CallRecord& new_call(StreamCore& c, PyObject* item_id, Ref name, Ref buffer, Ref call_id, Ref yielded) {
    Py_ssize_t index = (Py_ssize_t)c.calls.size();
    pyh::check_rc(PyDict_SetItem(c.fc_state.get(), item_id, pyh::integer(index).get()));
    c.calls.push_back(CallRecord{index, std::move(name), std::move(call_id), std::move(yielded), Ref()});
    CallRecord& r = c.calls.back();
    set_buffer(r, std::move(buffer));
    return r;
}

CallRecord* find_call(StreamCore& c, PyObject* item_id) {
    // Argument pieces of one call arrive in a row: a text equal to the last id found needs no hashing.
    const bool text = PyUnicode_CheckExact(item_id);
    if (text && c.last_item_id &&
        (c.last_item_id.get() == item_id || PyUnicode_Compare(c.last_item_id.get(), item_id) == 0))
        return &c.calls[c.last_call];
    PyObject* idx = PyDict_GetItemWithError(c.fc_state.get(), item_id);
    if (!idx) {
        if (PyErr_Occurred()) throw pyh::PyError{};
        return nullptr;
    }
    const std::size_t i = (std::size_t)PyLong_AsSsize_t(idx);
    if (text) {
        c.last_item_id = Ref::borrow(item_id);
        c.last_call = i;
    }
    return &c.calls[i];
}

Ref id_of(const CallRecord& r, PyObject* item_id) {
    return pyh::truthy(r.call_id.get()) ? r.call_id : Ref::borrow(item_id);
}

void append_text(Ref& target, PyObject* piece) {
    if (PyUnicode_CheckExact(target.get()) && PyUnicode_CheckExact(piece)) {
        PyObject* s = target.release();
        PyUnicode_Append(&s, piece);
        target = Ref(s);
        if (!s) throw pyh::PyError{};
    } else {
        target = pyh::check(PyNumber_InPlaceAdd(target.get(), piece));
    }
}

// Some endpoints send a call's argument text only with its final event: hand out what the consumer has
// not seen yet, so that the merged arguments are complete.
void catch_up(StreamCore& c, CallRecord& r, PyObject* item_id, PyObject* final_text) {
    if (!PyUnicode_Check(final_text) || !PyUnicode_Check(r.yielded.get())) return;
    Py_ssize_t have = PyUnicode_GET_LENGTH(r.yielded.get());
    Py_ssize_t want = PyUnicode_GET_LENGTH(final_text);
    if (want == 0 || have >= want) return;
    if (pyh::check_rc((int)PyUnicode_Tailmatch(final_text, r.yielded.get(), 0, have, -1)) != 1) return;
    Ref rest = pyh::check(PyUnicode_Substring(final_text, have, want));
    push(c, tool_call_delta(c, r.index, id_of(r, item_id).get(), empty_str().get(), rest.get()));
    r.yielded = Ref::borrow(final_text);
}

// A reasoning summary piece. Summary parts stay apart: a str piece that opens another part (its pair of
// output_index and summary_index differs from the pair of the last piece handed out) begins with a blank
// line. Item ids are not compared: some endpoints give every event a new one.
Ref summary_delta(StreamCore& c, PyObject* data, Ref piece) {
    const Keys& k = keys_of(c);
    Ref output_index = pyh::mapping_get(data, k.output_index);
    Ref summary_index = pyh::mapping_get(data, k.summary_index);
    const bool new_part = c.summary_seen && !(pyh::equal(output_index.get(), c.summary_output_index.get()) &&
                                              pyh::equal(summary_index.get(), c.summary_index.get()));
    c.summary_seen = true;
    c.summary_output_index = std::move(output_index);
    c.summary_index = std::move(summary_index);
    if (new_part && PyUnicode_Check(piece.get())) piece = pyh::check(PyUnicode_Concat(k.blank_line, piece.get()));
    Ref d = single(k.reasoning_content, piece.get());
    pyh::set_item(d.get(), "_reasoning_kind", pyh::str("summary").get());
    return d;
}

Ref function_call_item(PyObject* data) {
    Ref item = or_default(pyh::mapping_get(data, "item", pyh::dict().get()), pyh::dict());
    Ref type = pyh::mapping_get(item.get(), "type");
    if (!pyh::equal(type.get(), pyh::str("function_call").get())) return Ref();
    return item;
}

}  // namespace

Ref zero_usage() {
    Ref u = pyh::dict();
    Ref zero = pyh::integer(0);
    pyh::set_item(u.get(), "prompt_tokens", zero.get());
    pyh::set_item(u.get(), "completion_tokens", zero.get());
    pyh::set_item(u.get(), "total_tokens", zero.get());
    return u;
}

Ref failure_delta(PyObject* text, PyObject* usage, PyObject* code) {
    Ref d = pyh::dict();
    pyh::set_item(d.get(), "_finish_reason", pyh::str("error").get());
    pyh::set_item(d.get(), "_usage", usage);
    pyh::set_item(d.get(), "_error", text);
    pyh::set_item(d.get(), "_error_code", code);
    return d;
}

Ref finish_delta(const StreamCore& c, PyObject* usage) {
    Ref d = pyh::dict();
    pyh::set_item(d.get(), "_finish_reason", pyh::str(PyDict_GET_SIZE(c.fc_state.get()) ? "tool_calls" : "stop").get());
    pyh::set_item(d.get(), "_usage", usage);
    return d;
}

// Returns true when the stream is to end with the deltas queued so far.
bool dispatch(StreamCore& c, PyObject* type, PyObject* data) {
    const Kind kind = classify(type);
    switch (kind) {
    case Kind::TextDelta:
    case Kind::RefusalDelta:  // a refusal is the answer the user sees, labelled as one
    case Kind::ReasoningDelta: {
        const Keys& k = keys_of(c);
        Ref piece = pyh::mapping_get(data, k.delta, empty_str().get());
        if (!pyh::truthy(piece.get())) return false;
        Ref d = single(kind == Kind::ReasoningDelta ? k.reasoning_content : k.content, piece.get());
        if (kind == Kind::RefusalDelta) pyh::set_item(d.get(), "_refusal", Py_True);
        push(c, std::move(d));
        return false;
    }
    case Kind::SummaryDelta: {
        const Keys& k = keys_of(c);
        Ref piece = pyh::mapping_get(data, k.delta, empty_str().get());
        if (pyh::truthy(piece.get())) push(c, summary_delta(c, data, std::move(piece)));
        return false;
    }
    case Kind::ItemAdded: {
        Ref item = function_call_item(data);
        if (!item) return false;
        Ref item_id = get_or_empty(item.get(), "id");
        if (!pyh::truthy(item_id.get()) || pyh::check_rc(PyDict_Contains(c.fc_state.get(), item_id.get()))) return false;
        Ref name = get_or_empty(item.get(), "name");
        Ref call_id = get_or_empty(item.get(), "call_id");
        CallRecord& r = new_call(c, item_id.get(), name, empty_str(), call_id, empty_str());
        push(c, tool_call_delta(c, r.index, id_of(r, item_id.get()).get(), r.name.get(), empty_str().get()));
        return false;
    }
    case Kind::ArgsDelta: {
        Ref item_id = get_or_empty(data, keys_of(c).item_id);
        Ref piece = get_or_empty(data, keys_of(c).delta);
        if (!pyh::truthy(item_id.get()) || !pyh::truthy(piece.get())) return false;
        CallRecord* r = find_call(c, item_id.get());
        if (!r) {
            r = &new_call(c, item_id.get(), empty_str(), empty_str(), empty_str(), empty_str());
            push(c, tool_call_delta(c, r->index, item_id.get(), empty_str().get(), empty_str().get()));
        }
        if (!r->arguments_buffer && PyUnicode_CheckExact(piece.get())) {
            append_text(r->yielded, piece.get());  // the buffer is the same text
        } else {
            if (!r->arguments_buffer) r->arguments_buffer = r->yielded;
            append_text(r->arguments_buffer, piece.get());
            if (PyUnicode_Check(piece.get())) append_text(r->yielded, piece.get());
        }
        push(c, tool_call_delta(c, r->index, id_of(*r, item_id.get()).get(), empty_str().get(), piece.get()));
        return false;
    }
    case Kind::ArgsDone: {
        Ref item_id = get_or_empty(data, "item_id");
        Ref final_text = get_or_empty(data, "arguments");
        if (!pyh::truthy(item_id.get())) return false;
        CallRecord* r = find_call(c, item_id.get());
        if (!r || !pyh::truthy(final_text.get())) return false;
        catch_up(c, *r, item_id.get(), final_text.get());
        set_buffer(*r, final_text);
        return false;
    }
    case Kind::ItemDone: {
        Ref item = function_call_item(data);
        if (!item) return false;
        Ref item_id = get_or_empty(item.get(), "id");
        if (!pyh::truthy(item_id.get())) return false;
        Ref call_id = get_or_empty(item.get(), "call_id");
        Ref name = get_or_empty(item.get(), "name");
        Ref arguments = get_or_empty(item.get(), "arguments");
        CallRecord* r = find_call(c, item_id.get());
        if (!r) {
            r = &new_call(c, item_id.get(), name, arguments, call_id,
                          PyUnicode_Check(arguments.get()) ? arguments : empty_str());
            Ref id = pyh::truthy(call_id.get()) ? call_id : item_id;
            push(c, tool_call_delta(c, r->index, id.get(), name.get(), arguments.get()));
            return false;
        }
        const bool has_call_id = pyh::truthy(call_id.get());
        if (has_call_id && !pyh::truthy(r->call_id.get())) r->call_id = call_id;
        if (!pyh::equal(name.get(), r->name.get()) || (has_call_id && !pyh::equal(call_id.get(), r->call_id.get()))) {
            if (pyh::truthy(name.get())) r->name = name;
            Ref id = has_call_id ? call_id : id_of(*r, item_id.get());
            push(c, tool_call_delta(c, r->index, id.get(), name.get(), empty_str().get()));
        }
        // The buffer keeps its text while the handed-out text may grow.
        if (!r->arguments_buffer) r->arguments_buffer = r->yielded;
        catch_up(c, *r, item_id.get(), arguments.get());
        set_buffer(*r, std::move(r->arguments_buffer));
        return false;
    }
    case Kind::Completed: {
        Ref usage = normalized_usage(c, response_of(data).get());
        Ref delta = finish_delta(c, usage.get());
        if (c.debug_logger.get() != Py_None) pyh::set_item(c.debug_logger.get(), pyh::str("usage").get(), usage.get());
        record_tail(c);
        push(c, std::move(delta));
        return true;
    }
    case Kind::Failed:
    case Kind::Incomplete: {
        // Real endpoints put error, incomplete_details and usage inside "response".
        Ref response = response_of(data);
        Ref err = pyh::mapping_get(data, "error", pyh::dict().get());
        if (!pyh::truthy(err.get())) err = or_default(pyh::mapping_get(response.get(), "error", pyh::dict().get()), pyh::dict());
        Ref message = PyDict_Check(err.get()) ? pyh::mapping_get(err.get(), "message", empty_str().get()) : pyh::to_str(err.get());
        Ref detail = message;
        if (!pyh::truthy(detail.get())) {
            detail = pyh::mapping_get(data, "incomplete_details", empty_str().get());
            if (!pyh::truthy(detail.get())) detail = get_or_empty(response.get(), "incomplete_details");
        }
        Ref code = kind == Kind::Failed ? error_code(err.get()) : incomplete_reason(data, response.get());
        push(c, event_failure(c, type, detail.get(), normalized_usage(c, response.get()).get(), code.get()));
        return true;
    }
    case Kind::Error: {
        // A top-level error event ends the stream as a failure, not as a quiet "stop".
        // Its code: the event's own "code" (the flat form), else that of its "error" object.
        Ref err = pyh::mapping_get(data, "error");
        Ref detail = pyh::mapping_get(data, "message");
        if (!pyh::truthy(detail.get())) {
            if (PyDict_Check(err.get())) detail = get_or_empty(err.get(), "message");
            else detail = pyh::truthy(err.get()) ? pyh::to_str(err.get()) : empty_str();
        }
        Ref code = code_text(pyh::mapping_get(data, "code"));
        if (!code) code = error_code(err.get());
        push(c, event_failure(c, type, detail.get(), normalized_usage(c, response_of(data).get()).get(), code.get()));
        return true;
    }
    case Kind::Other:
        return false;
    }
    return false;
}

}  // namespace stream
}  // namespace veldrift
