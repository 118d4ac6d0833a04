// stream_raw: one streaming POST to a Responses API endpoint, its server-sent events turned into the
// deltas of the host's Chat Completions stream. The result is a generator of our own type; the HTTP
// response is entered as a context manager on the first advance and left on every way out.
#include "veldrift.hpp"
#include "keys.hpp"

#include <array>
#include <cstring>
#include <string>
#include <vector>

using pyh::Ref;

namespace veldrift {

namespace {

// Handed to stream_raw_def as the function's __doc__. The delta shapes it lists are the ones
// dispatch, catch_up and next_delta push onto pending.
const char stream_raw_doc[] =
    "stream_raw(url, headers, payload, debug_logger=None)\n"
    "\n"
    "POST a streaming Responses API request and yield deltas.\n"
    "\n"
    "The deltas have the shapes of the host's Chat Completions stream:\n"
    "    {\"content\": text}                  a piece of the answer\n"
    "    {\"reasoning_content\": text}        a piece of reasoning\n"
    "    {\"tool_calls\": [{\"index\": 0, \"id\": \"call_1\",\n"
    "                     \"function\": {\"name\": \"read_file\", \"arguments\": \"{\\\"pa\"}}]}\n"
    "                                       a tool call or a piece of its arguments; deltas of one\n"
    "                                       call share its index, the first carries id and name\n"
    "    {\"_finish_reason\": \"stop\" or \"tool_calls\",\n"
    "     \"_usage\": {\"prompt_tokens\": 12, \"completion_tokens\": 5, \"total_tokens\": 17}}\n"
    "                                       the end of the response\n"
    "    {\"_finish_reason\": \"error\", \"_usage\": {...},\n"
    "     \"_error\": \"Responses API response.failed: ...\"}\n"
    "                                       a failure the server reported inside the stream\n"
    "\n"
    "The reply is read as server-sent events: lines end at a line feed; an event is an\n"
    "\"event: <type>\" line and a \"data: <json>\" line, followed by a blank line; \"data: [DONE]\"\n"
    "ends the stream. The event's type is the \"type\" of its JSON data (the \"event:\" line is the\n"
    "fallback). Nothing is sent before the first advance; the response is closed however the\n"
    "generator ends. debug_logger, when given, receives request and stream diagnostics.";

// Created until start has entered the response; Streaming while exit_fn is held and reads go on;
// Done once finish, leave_with_error or release_all has run. resume, stream_close and
// stream_finalize each branch on it.
enum class Phase { Created, Streaming, Done };

// One function call seen in the stream. Its index is its position in StreamCore::calls and the
// tool_calls "index" of every delta about that call.
struct CallRecord {
    Py_ssize_t index;
    Ref name;
    Ref call_id;
    Ref yielded;           // argument text handed out so far for this call
    Ref arguments_buffer;  // empty while it holds the same text as `yielded` (see set_buffer)
};

// All per-generator state. It is built by placement new in py_stream_raw and destroyed by hand in
// stream_dealloc. Every Ref here is visited by stream_traverse, and all of them but module are
// dropped by release_all.
struct StreamCore {
    Phase phase = Phase::Created;
    // True for the whole of a resume, so a nested next, send, throw or close gets "generator
    // already executing".
    bool running = false;
    bool ending = false;  // the stream ends once the queued deltas are consumed
    // module lives as long as the object (only stream_clear drops it). The others are the call's
    // arguments; debug_logger is None when it was not given.
    Ref module, url, headers, payload, debug_logger;
    Ref manager, exit_fn;  // the response's context manager and its __exit__
    Ref read;              // the response's read1 (or read)
    // Made empty by start before the request goes out, so it always exists while Streaming. Once
    // it holds any id, finish_delta reports "tool_calls" instead of "stop".
    Ref fc_state;          // item id -> index into calls
    Ref last_item_id;      // an exact str id last found in fc_state, and its index
    std::size_t last_call = 0;
    std::vector<CallRecord> calls;
    // raw_sse_lines: the last 10 data texts (cut to 500 characters), oldest at sse_head once full
    std::array<Ref, 10> sse_lines;
    std::size_t sse_count = 0, sse_head = 0;
    // None after a blank line, else the text of the last "event:" line. It is the fallback type
    // for a data line whose JSON has no "type".
    Ref current_event;
    std::string event_bytes;  // the last event name as received, and its text
    // The str made from event_bytes. A repeated "event:" line reuses it instead of decoding again.
    Ref event_name;
    std::string buffer;
    // Bytes before this offset were consumed as lines. They are erased only when the next chunk is
    // appended.
    std::size_t buffer_pos = 0;
    std::vector<Ref> pending;  // deltas of the current line not yet handed out
    // The next queued delta to hand out. It and pending are reset together once the queue drains.
    std::size_t pending_head = 0;
};

// The Python object's layout. tp_alloc hands back raw memory, so core is constructed in place and
// destructed explicitly.
struct StreamObject {
    PyObject_HEAD
    StreamCore core;
};

// Valid only for objects of the stream type; every slot below is registered on that type alone.
StreamCore& core_of(PyObject* op) { return reinterpret_cast<StreamObject*>(op)->core; }

// Drops everything the stream holds; safe against callbacks that run while references go away.
void release_all(StreamCore& c) {
    // Every container and Ref is first swapped or moved into a local, so the fields are already
    // empty when the locals drop their references at the end of the function. Code run by those
    // drops (a __del__, a weakref callback) that reaches this stream finds it Done and empty.
    c.phase = Phase::Done;
    c.ending = false;
    std::vector<CallRecord> calls;
    calls.swap(c.calls);
    std::vector<Ref> pending;
    pending.swap(c.pending);
    c.pending_head = 0;
    std::string().swap(c.buffer);
    c.buffer_pos = 0;
    // The moved-out references die together when `refs` leaves scope, after sse_lines has been
    // swapped out too.
    Ref refs[] = {std::move(c.url), std::move(c.headers), std::move(c.payload), std::move(c.debug_logger),
                  std::move(c.manager), std::move(c.exit_fn), std::move(c.read), std::move(c.fc_state),
                  std::move(c.current_event), std::move(c.event_name),
                  std::move(c.last_item_id)};
    std::string().swap(c.event_bytes);
    std::array<Ref, 10> lines;
    lines.swap(c.sse_lines);
    c.sse_count = c.sse_head = 0;
    (void)refs;
}

// ---- small builders --------------------------------------------------------------------------------

Ref empty_str() { return pyh::check(PyUnicode_New(0, 0)); }

// Any falsy value falls back, not only a missing one. For example, "usage": None or {} both give
// the default.
Ref or_default(Ref v, Ref dflt) { return pyh::truthy(v.get()) ? v : dflt; }

// The module's interned keys (made again on demand if the module state was cleared meanwhile).
const Keys& keys_of(const StreamCore& c) { return *veldrift::keys(c.module.get()); }

// m.get(k, "") or ""
template <class K>
Ref get_or_empty(PyObject* m, K k) {
    // The same empty string is both the mapping default and the fallback, so a present None, 0 or
    // "" also comes back as "".
    Ref e = empty_str();
    return or_default(pyh::mapping_get(m, k, e.get()), e);
}

// The usage of a stream that ended without a completed event (see next_delta's end of body).
Ref zero_usage() {
    Ref u = pyh::dict();
    Ref zero = pyh::integer(0);
    pyh::set_item(u.get(), "prompt_tokens", zero.get());
    pyh::set_item(u.get(), "completion_tokens", zero.get());
    pyh::set_item(u.get(), "total_tokens", zero.get());
    return u;
}

// A one-key dict. PyDict_SetItem takes its own references, so the caller keeps theirs.
Ref single(PyObject* k, PyObject* value) {
    Ref d = pyh::dict();
    pyh::check_rc(PyDict_SetItem(d.get(), k, value));
    return d;
}

// Builds {"tool_calls": [{"index": i, "id": id, "function": {"name": name, "arguments":
// arguments}}]} with the module's interned keys.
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
    // PyList_SET_ITEM steals a reference, so entry gives up its own through release.
    PyList_SET_ITEM(calls.get(), 0, entry.release());
    return single(k.tool_calls, calls.get());
}

// The reason is "tool_calls" as soon as any function call was recorded in this stream, even if
// text was also streamed.
Ref finish_delta(const StreamCore& c, PyObject* usage) {
    Ref d = pyh::dict();
    pyh::set_item(d.get(), "_finish_reason", pyh::str(PyDict_GET_SIZE(c.fc_state.get()) ? "tool_calls" : "stop").get());
    pyh::set_item(d.get(), "_usage", usage);
    return d;
}

// Usage of a response-level event in the host's names; zeros where the server sent none.
Ref normalized_usage(PyObject* response) {
    // A missing, None or empty "usage" all become an empty dict, so every count below comes out as
    // 0.
    Ref u = or_default(pyh::mapping_get(response, "usage", pyh::dict().get()), pyh::dict());
    Ref zero = pyh::integer(0);
    // The Responses name is tried first, then the Chat name; a zero or missing value falls
    // through. Example: {"input_tokens": 0, "prompt_tokens": 12} gives 12.
    auto first_of = [&](const char* a, const char* b) {
        Ref v = pyh::mapping_get(u.get(), a, zero.get());
        if (pyh::truthy(v.get())) return v;
        v = pyh::mapping_get(u.get(), b, zero.get());
        return pyh::truthy(v.get()) ? v : zero;
    };
    Ref prompt = first_of("input_tokens", "prompt_tokens");
    Ref completion = first_of("output_tokens", "completion_tokens");
    Ref total = pyh::mapping_get(u.get(), "total_tokens", zero.get());
    // A missing or zero total is derived as prompt + completion; with 12 and 5 it becomes 17.
    if (!pyh::truthy(total.get())) total = pyh::check(PyNumber_Add(prompt.get(), completion.get()));
    Ref out = pyh::dict();
    pyh::set_item(out.get(), "prompt_tokens", prompt.get());
    pyh::set_item(out.get(), "completion_tokens", completion.get());
    pyh::set_item(out.get(), "total_tokens", total.get());
    return out;
}

// data["response"], or a new empty dict when it is absent or falsy, so callers can always look
// into it.
Ref response_of(PyObject* data) { return or_default(pyh::mapping_get(data, "response", pyh::dict().get()), pyh::dict()); }

// %S formats with str(). Type "response.failed" and detail "overloaded" give "Responses API
// response.failed: overloaded".
Ref failure_delta(PyObject* event_type, PyObject* detail, PyObject* usage) {
    Ref text = pyh::check(PyUnicode_FromFormat("Responses API %S: %S", event_type, detail));
    Ref d = pyh::dict();
    pyh::set_item(d.get(), "_finish_reason", pyh::str("error").get());
    pyh::set_item(d.get(), "_usage", usage);
    pyh::set_item(d.get(), "_error", text.get());
    return d;
}

// A new list of the last `n` recorded data texts, oldest first.
Ref recent_lines(const StreamCore& c, std::size_t n) {
    // Asking for more lines than were recorded returns all of them.
    if (n > c.sse_count) n = c.sse_count;
    Ref out = pyh::check(PyList_New((Py_ssize_t)n));
    for (std::size_t i = 0; i < n; ++i) {
        // The oldest wanted line lies count - n slots after sse_head. Example: full ring, head 3,
        // n 5: (3 + 10 - 5 + i) % 10 picks slots 8, 9, 0, 1, 2.
        PyObject* line = c.sse_lines[(c.sse_head + c.sse_count - n + i) % c.sse_lines.size()].get();
        // A new reference, since PyList_SET_ITEM steals the one it is given.
        PyList_SET_ITEM(out.get(), (Py_ssize_t)i, Py_NewRef(line));
    }
    return out;
}

// ---- event dispatch ----------------------------------------------------------------------------------

enum class Kind { Other, TextDelta, ReasoningDelta, ItemAdded, ArgsDelta, ArgsDone, ItemDone, Completed, Failed, Error };

// Maps an event type to its Kind. "response.incomplete" counts as a failure like
// "response.failed"; any other text is Other.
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
        ROW("response.output_item.added", Kind::ItemAdded),
        ROW("response.function_call_arguments.done", Kind::ArgsDone),
        ROW("response.output_item.done", Kind::ItemDone),
        ROW("response.completed", Kind::Completed),
        ROW("response.failed", Kind::Failed),
        ROW("response.incomplete", Kind::Failed),
        ROW("error", Kind::Error),
#undef ROW
    };
    // Fast path for exact str. Every table name is ASCII, so a non-ASCII str cannot match. For an
    // ASCII str, PyUnicode_DATA holds one byte per character, and memcmp compares it directly.
    if (PyUnicode_CheckExact(type)) {
        if (!PyUnicode_IS_ASCII(type)) return Kind::Other;
        const char* p = static_cast<const char*>(PyUnicode_DATA(type));
        const std::size_t n = (std::size_t)PyUnicode_GET_LENGTH(type);
        for (const auto& row : table)
            if (row.size == n && std::memcmp(row.name, p, n) == 0) return row.kind;
        return Kind::Other;
    }
    // A str subclass or any other object is compared with ==, so a subclass carrying the same text
    // still matches.
    for (const auto& row : table)
        if (pyh::equal(type, pyh::str(row.name).get())) return row.kind;
    return Kind::Other;
}

// Deltas queue here in the order they are to be handed out; next_delta takes them from
// pending_head.
void push(StreamCore& c, Ref delta) { c.pending.push_back(std::move(delta)); }

// The arguments buffer is written but never read, and it nearly always holds the text handed out: then
// it is not kept twice, only once the two differ.
void set_buffer(CallRecord& r, Ref value) {
    // An exact str equal to (or identical with) the handed-out text leaves the buffer empty.
    // Anything else, including a non-str value, is kept as given.
    PyObject* v = value.get();
    PyObject* y = r.yielded.get();
    if (PyUnicode_CheckExact(v) && PyUnicode_CheckExact(y) && (v == y || PyUnicode_Compare(v, y) == 0))
        r.arguments_buffer = Ref();
    else
        r.arguments_buffer = std::move(value);
}

// The new call's index is the count of calls so far, so indices follow first appearance: 0, 1, 2.
CallRecord& new_call(StreamCore& c, PyObject* item_id, Ref name, Ref buffer, Ref call_id, Ref yielded) {
    Py_ssize_t index = (Py_ssize_t)c.calls.size();
    pyh::check_rc(PyDict_SetItem(c.fc_state.get(), item_id, pyh::integer(index).get()));
    // push_back may move the records, so a CallRecord pointer or reference taken before a new_call
    // must not be used after it; r is taken afterwards.
    c.calls.push_back(CallRecord{index, std::move(name), std::move(call_id), std::move(yielded), Ref()});
    CallRecord& r = c.calls.back();
    set_buffer(r, std::move(buffer));
    return r;
}

CallRecord* find_call(StreamCore& c, PyObject* item_id) {
    // Argument pieces of one call arrive in a row: a text equal to the last id found needs no hashing.
    const bool text = PyUnicode_CheckExact(item_id);
    // Only exact str ids are ever cached (see below), so the comparison never meets another type
    // here.
    if (text && c.last_item_id &&
        (c.last_item_id.get() == item_id || PyUnicode_Compare(c.last_item_id.get(), item_id) == 0))
        return &c.calls[c.last_call];
    // A lookup error is raised; a missing id returns null, and the caller decides whether to
    // create the call.
    PyObject* idx = PyDict_GetItemWithError(c.fc_state.get(), item_id);
    if (!idx) {
        if (PyErr_Occurred()) throw pyh::PyError{};
        return nullptr;
    }
    // The value is the index new_call stored for this id.
    const std::size_t i = (std::size_t)PyLong_AsSsize_t(idx);
    if (text) {
        c.last_item_id = Ref::borrow(item_id);
        c.last_call = i;
    }
    return &c.calls[i];
}

// The server's call_id once it is known and non-empty, else the item id.
Ref id_of(const CallRecord& r, PyObject* item_id) {
    return pyh::truthy(r.call_id.get()) ? r.call_id : Ref::borrow(item_id);
}

void append_text(Ref& target, PyObject* piece) {
    // The reference is handed to PyUnicode_Append, which replaces it with the result. On failure s
    // becomes null, target is left empty, and the error is thrown.
    if (PyUnicode_CheckExact(target.get()) && PyUnicode_CheckExact(piece)) {
        PyObject* s = target.release();
        PyUnicode_Append(&s, piece);
        target = Ref(s);
        if (!s) throw pyh::PyError{};
    } else {
        // Other types use +=, which leaves the target's old object alone when the types make a new
        // one.
        target = pyh::check(PyNumber_InPlaceAdd(target.get(), piece));
    }
}

// Some endpoints send a call's argument text only with its final event: hand out what the consumer has
// not seen yet, so that the merged arguments are complete.
void catch_up(StreamCore& c, CallRecord& r, PyObject* item_id, PyObject* final_text) {
    // Both texts must be str; anything else hands out nothing more.
    if (!PyUnicode_Check(final_text) || !PyUnicode_Check(r.yielded.get())) return;
    Py_ssize_t have = PyUnicode_GET_LENGTH(r.yielded.get());
    Py_ssize_t want = PyUnicode_GET_LENGTH(final_text);
    // Nothing to add when the final text is empty or no longer than what was already handed out.
    if (want == 0 || have >= want) return;
    // Only a final text that begins with the handed-out text is completed. Example: handed out
    // "{\"pa", final "{\"path\":1}" gives the rest "th\":1}".
    if (pyh::check_rc((int)PyUnicode_Tailmatch(final_text, r.yielded.get(), 0, have, -1)) != 1) return;
    Ref rest = pyh::check(PyUnicode_Substring(final_text, have, want));
    push(c, tool_call_delta(c, r.index, id_of(r, item_id).get(), empty_str().get(), rest.get()));
    // From now on, the handed-out text is the complete final text.
    r.yielded = Ref::borrow(final_text);
}

// The event's "item" (or {}) when its type equals "function_call"; an empty Ref for every other
// item.
Ref function_call_item(PyObject* data) {
    Ref item = or_default(pyh::mapping_get(data, "item", pyh::dict().get()), pyh::dict());
    Ref type = pyh::mapping_get(item.get(), "type");
    if (!pyh::equal(type.get(), pyh::str("function_call").get())) return Ref();
    return item;
}

// Returns true when the stream is to end with the deltas queued so far.
bool dispatch(StreamCore& c, PyObject* type, PyObject* data) {
    const Kind kind = classify(type);
    switch (kind) {
    // An empty or missing delta queues nothing. Both kinds produce the same one-key shape under
    // different keys.
    case Kind::TextDelta:
    case Kind::ReasoningDelta: {
        const Keys& k = keys_of(c);
        Ref piece = pyh::mapping_get(data, k.delta, empty_str().get());
        if (pyh::truthy(piece.get())) push(c, single(kind == Kind::TextDelta ? k.content : k.reasoning_content, piece.get()));
        return false;
    }
    case Kind::ItemAdded: {
        Ref item = function_call_item(data);
        if (!item) return false;
        Ref item_id = get_or_empty(item.get(), "id");
        // An item without an id, or one already recorded (a repeated added event), is ignored.
        if (!pyh::truthy(item_id.get()) || pyh::check_rc(PyDict_Contains(c.fc_state.get(), item_id.get()))) return false;
        Ref name = get_or_empty(item.get(), "name");
        Ref call_id = get_or_empty(item.get(), "call_id");
        CallRecord& r = new_call(c, item_id.get(), name, empty_str(), call_id, empty_str());
        // The call's first delta: its id and name, with empty arguments.
        push(c, tool_call_delta(c, r.index, id_of(r, item_id.get()).get(), r.name.get(), empty_str().get()));
        return false;
    }
    case Kind::ArgsDelta: {
        Ref item_id = get_or_empty(data, keys_of(c).item_id);
        Ref piece = get_or_empty(data, keys_of(c).delta);
        if (!pyh::truthy(item_id.get()) || !pyh::truthy(piece.get())) return false;
        CallRecord* r = find_call(c, item_id.get());
        // Argument pieces for an id that no added event announced create a nameless call. Its
        // first delta carries the item id.
        if (!r) {
            r = &new_call(c, item_id.get(), empty_str(), empty_str(), empty_str(), empty_str());
            push(c, tool_call_delta(c, r->index, item_id.get(), empty_str().get(), empty_str().get()));
        }
        // Usual case: the buffer is empty because it equals yielded, so growing yielded grows
        // both.
        if (!r->arguments_buffer && PyUnicode_CheckExact(piece.get())) {
            append_text(r->yielded, piece.get());  // the buffer is the same text
        } else {
            // The buffer now starts from the same object as yielded. append_text gives it a new
            // value, so from here on the two are kept apart.
            if (!r->arguments_buffer) r->arguments_buffer = r->yielded;
            append_text(r->arguments_buffer, piece.get());
            // yielded only ever grows by str pieces, which keeps catch_up's prefix test on text.
            if (PyUnicode_Check(piece.get())) append_text(r->yielded, piece.get());
        }
        // Every piece is forwarded as received, with an empty name.
        push(c, tool_call_delta(c, r->index, id_of(*r, item_id.get()).get(), empty_str().get(), piece.get()));
        return false;
    }
    case Kind::ArgsDone: {
        Ref item_id = get_or_empty(data, "item_id");
        Ref final_text = get_or_empty(data, "arguments");
        if (!pyh::truthy(item_id.get())) return false;
        CallRecord* r = find_call(c, item_id.get());
        // Unknown ids and empty final texts are ignored.
        if (!r || !pyh::truthy(final_text.get())) return false;
        catch_up(c, *r, item_id.get(), final_text.get());
        // After catch_up, the final text usually equals yielded, and then the buffer is cleared
        // again.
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
        // A call first seen at its done event is handed out whole in a single delta.
        if (!r) {
            r = &new_call(c, item_id.get(), name, arguments, call_id,
                          PyUnicode_Check(arguments.get()) ? arguments : empty_str());
            Ref id = pyh::truthy(call_id.get()) ? call_id : item_id;
            push(c, tool_call_delta(c, r->index, id.get(), name.get(), arguments.get()));
            return false;
        }
        const bool has_call_id = pyh::truthy(call_id.get());
        // A call_id missing so far is filled in. It then equals the recorded one, so it causes no
        // extra delta below.
        if (has_call_id && !pyh::truthy(r->call_id.get())) r->call_id = call_id;
        // A changed name, or a call_id that differs from the recorded one, sends a delta with
        // empty arguments. Example: added with name "", done with "read_file" sends name
        // "read_file".
        if (!pyh::equal(name.get(), r->name.get()) || (has_call_id && !pyh::equal(call_id.get(), r->call_id.get()))) {
            if (pyh::truthy(name.get())) r->name = name;
            Ref id = has_call_id ? call_id : id_of(*r, item_id.get());
            push(c, tool_call_delta(c, r->index, id.get(), name.get(), empty_str().get()));
        }
        // The buffer keeps its text while the handed-out text may grow.
        if (!r->arguments_buffer) r->arguments_buffer = r->yielded;
        // catch_up may grow yielded, and set_buffer then compares the saved buffer with the grown
        // text.
        catch_up(c, *r, item_id.get(), arguments.get());
        set_buffer(*r, std::move(r->arguments_buffer));
        return false;
    }
    case Kind::Completed: {
        Ref usage = normalized_usage(response_of(data).get());
        Ref delta = finish_delta(c, usage.get());
        // debug_logger is None unless given. It then gets the usage, the data-line count and the
        // last 5 recorded data texts.
        if (c.debug_logger.get() != Py_None) {
            pyh::set_item(c.debug_logger.get(), pyh::str("usage").get(), usage.get());
            pyh::set_item(c.debug_logger.get(), pyh::str("raw_sse_count").get(), pyh::integer((Py_ssize_t)c.sse_count).get());
            Ref tail = recent_lines(c, 5);
            pyh::set_item(c.debug_logger.get(), pyh::str("raw_sse_tail").get(), tail.get());
        }
        push(c, std::move(delta));
        // True makes handle_data set ending, so next_delta finishes after the queued deltas.
        return true;
    }
    case Kind::Failed: {
        // Real endpoints put error, incomplete_details and usage inside "response".
        Ref response = response_of(data);
        // A top-level "error" is used first, then the one inside "response".
        Ref err = pyh::mapping_get(data, "error", pyh::dict().get());
        if (!pyh::truthy(err.get())) err = or_default(pyh::mapping_get(response.get(), "error", pyh::dict().get()), pyh::dict());
        // A dict error gives its "message" (or ""); any other error gives its str(). The {}
        // default is a dict, so it gives "".
        Ref message = PyDict_Check(err.get()) ? pyh::mapping_get(err.get(), "message", empty_str().get()) : pyh::to_str(err.get());
        Ref detail = message;
        // Without a message, incomplete_details is used, top level first. For response.incomplete
        // this may be a dict such as {"reason": "max_output_tokens"}, which failure_delta formats
        // with str().
        if (!pyh::truthy(detail.get())) {
            detail = pyh::mapping_get(data, "incomplete_details", empty_str().get());
            if (!pyh::truthy(detail.get())) detail = get_or_empty(response.get(), "incomplete_details");
        }
        push(c, failure_delta(type, detail.get(), normalized_usage(response.get()).get()));
        return true;
    }
    case Kind::Error: {
        // A top-level error event ends the stream as a failure, not as a quiet "stop".
        Ref detail = pyh::mapping_get(data, "message");
        if (!pyh::truthy(detail.get())) {
            Ref err = pyh::mapping_get(data, "error");
            // A dict error gives its message; another truthy error gives its str(); none gives "".
            if (PyDict_Check(err.get())) detail = get_or_empty(err.get(), "message");
            else detail = pyh::truthy(err.get()) ? pyh::to_str(err.get()) : empty_str();
        }
        push(c, failure_delta(type, detail.get(), normalized_usage(response_of(data).get()).get()));
        return true;
    }
    // Unknown types, the empty type included, queue nothing and keep the stream going.
    case Kind::Other:
        return false;
    }
    return false;
}

// ---- lines ------------------------------------------------------------------------------------------

enum class LineResult { Next, End };

// pyh::global with an interned name.
Ref module_global(const StreamCore& c, PyObject* k, const char* name) {
    // Reads the module namespace with the interned key; only a missing key goes through
    // pyh::global with the plain name.
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(c.module.get()), k);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) throw pyh::PyError{};
    return pyh::global(c.module.get(), name);
}

// The whitespace test str.strip applies, for any code point of a decoded line.
bool space_at(int kind, const void* d, Py_ssize_t i) { return Py_UNICODE_ISSPACE(PyUnicode_READ(kind, d, i)); }

// str.isspace() for one byte of the ASCII range.
bool ascii_space(unsigned char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r') || (ch >= 0x1c && ch <= 0x1f); }

// Compares code points with the ASCII prefix over [b, e); a range shorter than the prefix never
// matches.
bool has_prefix(int kind, const void* d, Py_ssize_t b, Py_ssize_t e, const char* prefix) {
    Py_ssize_t n = (Py_ssize_t)std::strlen(prefix);
    if (e - b < n) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ(kind, d, b + i) != (Py_UCS4)(unsigned char)prefix[i]) return false;
    return true;
}

// The byte form of the same test, for lines split without decoding.
bool has_prefix(const char* p, std::size_t n, const char* prefix, std::size_t len) {
    return n >= len && std::memcmp(p, prefix, len) == 0;
}

// Records how many data texts were kept (at most 10, since sse_count stops there) when the body
// ends through [DONE] or end of file.
void set_raw_sse_count(StreamCore& c) {
    if (c.debug_logger.get() == Py_None) return;
    pyh::set_item(c.debug_logger.get(), pyh::str("raw_sse_count").get(),
                  pyh::integer((Py_ssize_t)c.sse_count).get());
}

// The module's `json`, then its `loads`, looked up for this line. For a plain module object the attribute
// is its namespace entry (module types define no attribute of that name), so that is read directly.
Ref json_loads(const StreamCore& c) {
    // Looked up at every data line, so a module-level json replaced at run time takes effect at
    // the next line.
    const Keys& k = keys_of(c);
    Ref json = module_global(c, k.json, "json");
    // Only an exact module gets the namespace shortcut; a missing entry falls through to attribute
    // lookup, like any other object.
    if (PyModule_CheckExact(json.get())) {
        PyObject* f = PyDict_GetItemWithError(PyModule_GetDict(json.get()), k.loads);
        if (f) return Ref::borrow(f);
        if (PyErr_Occurred()) throw pyh::PyError{};
    }
    return pyh::attr(json.get(), k.loads);
}

// A data text: parse, record, dispatch.
LineResult handle_data(StreamCore& c, PyObject* text) {
    // A ValueError (json.JSONDecodeError is one) skips the line, which is then neither recorded
    // nor dispatched; other errors end the stream.
    Ref data(PyObject_CallOneArg(json_loads(c).get(), text));
    if (!data) {
        if (!pyh::matches(PyExc_ValueError)) throw pyh::PyError{};
        PyErr_Clear();
        return LineResult::Next;
    }
    // Only parsed lines are recorded. PyUnicode_Substring clamps the end, so a text shorter than
    // 500 characters is kept whole.
    Ref cut = pyh::check(PyUnicode_Substring(text, 0, 500));
    if (c.sse_count < c.sse_lines.size()) {
        c.sse_lines[c.sse_count++] = std::move(cut);
    } else {
        // The displaced text stays alive until its slot holds the new one.
        Ref old = std::move(c.sse_lines[c.sse_head]);
        c.sse_lines[c.sse_head] = std::move(cut);
        c.sse_head = (c.sse_head + 1) % c.sse_lines.size();
    }
    Ref type = pyh::mapping_get(data.get(), keys_of(c).type, empty_str().get());
    // The JSON "type" wins; the last "event:" name is the fallback; with neither, the type is ""
    // and dispatch ignores the data.
    if (!pyh::truthy(type.get()))
        type = (c.current_event.get() != Py_None && pyh::truthy(c.current_event.get())) ? c.current_event : empty_str();
    // ending defers the finish until the deltas of this line have been handed out.
    if (dispatch(c, type.get(), data.get())) c.ending = true;
    return LineResult::Next;
}

// The line decoded as a whole, then stripped: for lines that begin or end outside ASCII.
LineResult handle_decoded_line(StreamCore& c, const char* bytes, std::size_t size) {
    // A line that is not valid UTF-8 is skipped whole.
    Ref line(PyUnicode_DecodeUTF8(bytes, (Py_ssize_t)size, "strict"));
    if (!line) {
        if (!pyh::matches(PyExc_UnicodeDecodeError)) throw pyh::PyError{};
        PyErr_Clear();
        return LineResult::Next;
    }
    const int kind = PyUnicode_KIND(line.get());
    const void* d = PyUnicode_DATA(line.get());
    Py_ssize_t b = 0, e = PyUnicode_GET_LENGTH(line.get());
    while (b < e && space_at(kind, d, b)) ++b;
    while (e > b && space_at(kind, d, e - 1)) --e;
    // A blank line closes an event: the next data line falls back only to a new "event:" name.
    if (b == e) {
        c.current_event = pyh::none();
        return LineResult::Next;
    }
    // "event:" and "data:" must be lowercase. Whitespace after the colon is removed.
    if (has_prefix(kind, d, b, e, "event:")) {
        Py_ssize_t s = b + 6;
        while (s < e && space_at(kind, d, s)) ++s;
        c.current_event = pyh::check(PyUnicode_Substring(line.get(), s, e));
        return LineResult::Next;
    }
    // Lines with other fields (id:, retry:) and comment lines beginning with ':' are ignored.
    if (!has_prefix(kind, d, b, e, "data:")) return LineResult::Next;
    Py_ssize_t s = b + 5;
    while (s < e && space_at(kind, d, s)) ++s;
    Ref text = pyh::check(PyUnicode_Substring(line.get(), s, e));
    if (PyUnicode_CompareWithASCIIString(text.get(), "[DONE]") == 0) {
        set_raw_sse_count(c);
        return LineResult::End;
    }
    return handle_data(c, text.get());
}

// The value of an "event:"/"data:" line: bytes [s, e) after the field name, whose last byte is ASCII and
// not whitespace; leading whitespace is removed. Empty when the bytes are not UTF-8 (the line is skipped).
Ref field_value(const char* p, std::size_t s, std::size_t e) {
    while (s < e && ascii_space((unsigned char)p[s])) ++s;
    // Invalid UTF-8 in the value skips the line, and current_event stays as it was.
    Ref v(PyUnicode_DecodeUTF8(p + s, (Py_ssize_t)(e - s), "strict"));
    if (!v) {
        if (!pyh::matches(PyExc_UnicodeDecodeError)) throw pyh::PyError{};
        PyErr_Clear();
        return Ref();
    }
    // Only when the value begins outside ASCII can it begin with Unicode whitespace such as
    // U+00A0, which is then stripped as str.strip would.
    if (s < e && (unsigned char)p[s] >= 0x80) {  // whitespace beyond ASCII may follow
        const int kind = PyUnicode_KIND(v.get());
        const void* d = PyUnicode_DATA(v.get());
        Py_ssize_t b = 0, n = PyUnicode_GET_LENGTH(v.get());
        while (b < n && space_at(kind, d, b)) ++b;
        if (b) v = pyh::check(PyUnicode_Substring(v.get(), b, n));
    }
    return v;
}

// One line of the body (without its line feed). Lines whose stripped text begins and ends with ASCII
// (all that servers send) are split as bytes and only the field's value is decoded: the same outcome as
// decoding the whole line and stripping it, since the cut points are ASCII.
LineResult handle_line(StreamCore& c, const char* p, std::size_t size) {
    // '\r' is ASCII whitespace, so a CRLF line ending is stripped here together with the spaces.
    std::size_t b = 0, e = size;
    while (b < e && ascii_space((unsigned char)p[b])) ++b;
    while (e > b && ascii_space((unsigned char)p[e - 1])) --e;
    // Blank after stripping: the end of an event, handled as in handle_decoded_line.
    if (b == e) {
        c.current_event = pyh::none();
        return LineResult::Next;
    }
    // A non-ASCII byte at either end may be (part of) Unicode whitespace, so such lines are
    // decoded whole and stripped by code point.
    if ((unsigned char)p[b] >= 0x80 || (unsigned char)p[e - 1] >= 0x80) return handle_decoded_line(c, p, size);
    // Example: "event: response.output_text.delta" twice in a row; the second time, the bytes
    // match event_bytes and the stored str is reused.
    if (has_prefix(p + b, e - b, "event:", 6)) {
        std::size_t s = b + 6;
        while (s < e && ascii_space((unsigned char)p[s])) ++s;
        // Servers repeat a handful of event names: reuse the text of the last one.
        if (c.event_name && c.event_bytes.size() == e - s && std::memcmp(c.event_bytes.data(), p + s, e - s) == 0) {
            c.current_event = c.event_name;
            return LineResult::Next;
        }
        // An undecodable name skips the line and leaves the cache as it was.
        Ref name = field_value(p, s, e);
        if (!name) return LineResult::Next;
        c.event_bytes.assign(p + s, e - s);
        c.event_name = name;
        c.current_event = std::move(name);
        return LineResult::Next;
    }
    if (!has_prefix(p + b, e - b, "data:", 5)) return LineResult::Next;
    std::size_t s = b + 5;
    while (s < e && ascii_space((unsigned char)p[s])) ++s;
    // Fast check of the end marker on the raw bytes, before any decoding.
    if (e - s == 6 && std::memcmp(p + s, "[DONE]", 6) == 0) {
        set_raw_sse_count(c);
        return LineResult::End;
    }
    Ref text = field_value(p, s, e);
    if (!text) return LineResult::Next;
    if (s < e && (unsigned char)p[s] >= 0x80 && PyUnicode_CompareWithASCIIString(text.get(), "[DONE]") == 0) {
        set_raw_sse_count(c);  // the marker behind whitespace beyond ASCII
        return LineResult::End;
    }
    return handle_data(c, text.get());
}

// ---- the generator's body ---------------------------------------------------------------------------

void set_diagnostics(StreamCore& c, PyObject* body) {
    // Entries are stored with item assignment, so any mapping can serve as the logger.
    PyObject* log = c.debug_logger.get();
    try {
        pyh::set_item(log, pyh::str("body").get(), body);
        pyh::set_item(log, pyh::str("payload").get(), c.payload.get());
        // The body is bytes, so this is its length in bytes.
        Py_ssize_t size = PyObject_Size(body);
        if (size < 0) throw pyh::PyError{};
        pyh::set_item(log, pyh::str("size").get(), pyh::integer(size).get());
        pyh::set_item(log, pyh::str("url").get(), c.url.get());
        // A host may install its own clock as the module's `time`; otherwise the standard module.
        PyObject* time_mod = PyDict_GetItemWithError(PyModule_GetDict(c.module.get()), pyh::str("time").get());
        if (!time_mod && PyErr_Occurred()) throw pyh::PyError{};
        Ref clock = time_mod ? Ref::borrow(time_mod) : pyh::import("time");
        pyh::set_item(log, pyh::str("timestamp").get(), pyh::call_method(clock.get(), "time").get());
    } catch (const pyh::PyError&) {
        if (!pyh::matches(PyExc_Exception)) throw;
        PyErr_Clear();
    }
}

// Looks a special method up on the type, as the with statement does, and binds it to `obj`.
Ref lookup_special(PyObject* obj, const char* name) {
    // Interned, so the type's dictionaries can match it by identity.
    Ref key = pyh::check(PyUnicode_InternFromString(name));
    Ref f = Ref::borrow(_PyType_Lookup(Py_TYPE(obj), key.get()));  // __get__ may drop the class's own
    if (!f) {
        if (PyErr_Occurred()) throw pyh::PyError{};
        return Ref();
    }
    // Functions are bound to obj; an attribute without __get__ is returned as it is, as the with
    // statement does.
    descrgetfunc get = Py_TYPE(f.get())->tp_descr_get;
    if (!get) return f;
    return pyh::check(get(f.get(), obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

void start(StreamCore& c) {
    // Compact JSON that keeps non-ASCII text: {"a": "é"} becomes {"a":"é"} and is then encoded as
    // UTF-8.
    Ref json = pyh::global(c.module.get(), "json");
    Ref text = pyh::call_kw(pyh::attr(json.get(), "dumps").get(), {c.payload.get()},
                            {{"ensure_ascii", Py_False}, {"separators", pyh::tuple(pyh::str(","), pyh::str(":")).get()}});
    Ref body = pyh::call_method(text.get(), "encode", pyh::str("utf-8"));
    // Diagnostics are written only for a truthy debug_logger.
    if (pyh::truthy(c.debug_logger.get())) set_diagnostics(c, body.get());
    Ref request_mod = pyh::attr(pyh::global(c.module.get(), "urllib").get(), "request");
    // Request gets the body and an explicit POST; the caller's headers are passed as given.
    Ref request = pyh::call_kw(pyh::attr(request_mod.get(), "Request").get(), {c.url.get(), body.get()},
                               {{"headers", c.headers.get()}, {"method", pyh::str("POST").get()}});
    // Made before the request, so finish_delta and the call lookups always find a dict once
    // Streaming.
    c.fc_state = pyh::dict();
    Ref opener = pyh::global(c.module.get(), "_urllib_opener_local");
    // The module's opener is looked up at each start and opened with a 300-second timeout.
    Ref manager = pyh::call_kw(pyh::attr(opener.get(), "open").get(), {request.get()}, {{"timeout", pyh::integer(300).get()}});
    // Both methods are looked up before __enter__ runs, as the with statement does; a missing one
    // raises TypeError in its wording.
    Ref enter = lookup_special(manager.get(), "__enter__");
    if (!enter)
        pyh::raisef(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                    Py_TYPE(manager.get())->tp_name);
    Ref exit_fn = lookup_special(manager.get(), "__exit__");
    if (!exit_fn)
        pyh::raisef(PyExc_TypeError,
                    "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                    Py_TYPE(manager.get())->tp_name);
    Ref response = pyh::call(enter);
    // Kept only after __enter__ succeeded. If __enter__ raises, exit_fn stays empty, and resume's
    // failure path does not call __exit__, as with a with statement.
    c.manager = std::move(manager);
    c.exit_fn = std::move(exit_fn);
    c.phase = Phase::Streaming;
    // read1 hands over whatever has arrived, so a delta is not held back until 4096 bytes are in.
    c.read = pyh::attr_opt(response.get(), "read1");
    if (!c.read) c.read = pyh::attr(response.get(), "read");
    // The line state starts empty for this response.
    c.buffer.clear();
    c.buffer_pos = 0;
    c.current_event = pyh::none();
}

// Leaves the response normally and ends the stream.
void finish(StreamCore& c) {
    // exit_fn is taken and phase set to Done before __exit__ runs. If __exit__ raises, resume's
    // failure path finds no exit_fn and only releases.
    Ref exit_fn = std::move(c.exit_fn);
    c.phase = Phase::Done;
    // The normal way out of a with block: (None, None, None), with the return value ignored.
    if (exit_fn) pyh::call(exit_fn, pyh::none(), pyh::none(), pyh::none());
    release_all(c);
}

// The next delta, or an empty Ref when the stream has ended normally.
Ref next_delta(StreamCore& c) {
    // Order per turn: queued deltas, then the pending finish, then complete lines already
    // buffered, and only then a read.
    for (;;) {
        if (c.pending_head < c.pending.size()) {
            Ref d = std::move(c.pending[c.pending_head++]);
            // Reset once drained, so pending does not keep growing over the stream.
            if (c.pending_head == c.pending.size()) {
                c.pending.clear();
                c.pending_head = 0;
            }
            return d;
        }
        // Reached only after every queued delta was handed out.
        if (c.ending) {
            finish(c);
            return Ref();
        }
        const char* base = c.buffer.data() + c.buffer_pos;
        const std::size_t avail = c.buffer.size() - c.buffer_pos;
        if (const void* lf = std::memchr(base, '\n', avail)) {
            const std::size_t len = (std::size_t)(static_cast<const char*>(lf) - base);
            // Advanced before the line is handled, so a line that raises is not read again.
            c.buffer_pos += len + 1;
            if (handle_line(c, base, len) == LineResult::End) {
                finish(c);
                return Ref();
            }
            continue;
        }
        // A strong reference of its own: the call may end with the stream's references released.
        Ref read = c.read;
        // read1(4096) returns what has arrived, up to 4096 bytes; b"" means end of body.
        Ref chunk = pyh::call(read, pyh::integer(4096));
        if (c.phase != Phase::Streaming) return Ref();  // cleared while the read ran
        // End of body without [DONE] or a completed event: a finish delta with zero usage is
        // queued, and the stream ends after it.
        if (!pyh::truthy(chunk.get())) {
            // A last line without a line feed is not an event.
            c.buffer.clear();
            c.buffer_pos = 0;
            set_raw_sse_count(c);
            push(c, finish_delta(c, zero_usage().get()));
            c.ending = true;
            continue;
        }
        // Any object with the buffer protocol (bytes, bytearray, memoryview) is accepted; others
        // raise TypeError.
        Py_buffer view;
        if (PyObject_GetBuffer(chunk.get(), &view, PyBUF_SIMPLE) < 0) {
            PyErr_Clear();
            pyh::raisef(PyExc_TypeError, "can't concat %.100s to bytes", Py_TYPE(chunk.get())->tp_name);
        }
        // The consumed prefix is dropped only here, so the buffer holds just the unread tail and
        // the new chunk.
        c.buffer.erase(0, c.buffer_pos);
        c.buffer_pos = 0;
        // append may throw std::bad_alloc; the view is released on both paths.
        try {
            c.buffer.append(static_cast<const char*>(view.buf), (std::size_t)view.len);
        } catch (...) {
            PyBuffer_Release(&view);
            throw;
        }
        PyBuffer_Release(&view);
    }
}

// An exception left the stream's body while the response was open: __exit__(type, value, tb), as the
// with statement does it. Returns true when __exit__ suppressed the exception.
bool exit_with_error(PyObject* exit_fn) {
    // Takes ownership of the pending exception, which clears it while __exit__ runs.
    PyObject* exc = PyErr_GetRaisedException();
    Ref tb(PyException_GetTraceback(exc));
    if (!tb) tb = pyh::none();
    // The outer handled exception is put back after the call, whatever __exit__ did.
    PyObject* outer = PyErr_GetHandledException();
    PyErr_SetHandledException(exc);  // whatever __exit__ raises gets this exception as its context
    PyObject* argv[] = {reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, tb.get()};
    // Called as __exit__(type, value, traceback); the traceback is None when the exception has
    // none.
    PyObject* r = PyObject_Vectorcall(exit_fn, argv, 3, nullptr);
    PyErr_SetHandledException(outer);
    Py_XDECREF(outer);
    // __exit__ raised: its exception stays set and the original is dropped (it is the new one's
    // context).
    if (!r) {
        Py_DECREF(exc);
        return false;
    }
    // A truthy result suppresses. If truth testing fails, that error stays set and false is
    // returned.
    int suppress = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (suppress != 0) {
        Py_DECREF(exc);
        return suppress > 0;
    }
    // A falsy result puts the original exception back as raised.
    PyErr_SetRaisedException(exc);
    return false;
}

// exit_fn is taken and phase set to Done before __exit__ runs, so a nested call sees the stream
// ended.
bool leave_with_error(StreamCore& c) {
    Ref exit_fn = std::move(c.exit_fn);
    c.phase = Phase::Done;
    bool suppressed = exit_with_error(exit_fn.get());
    // SavedError holds the pending exception across release_all, whose reference drops may run
    // code that sets or clears errors.
    pyh::SavedError saved;
    release_all(c);
    saved.restore();
    return suppressed;
}

// A StopIteration escaping a generator becomes RuntimeError (PEP 479).
void stop_iteration_to_runtime_error() {
    // Subclasses of StopIteration match as well.
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    PyObject* exc = PyErr_GetRaisedException();
    // Both cause and context point at the StopIteration; the context takes the reference from
    // PyErr_GetRaisedException.
    PyException_SetCause(exc, Py_NewRef(cause));
    PyException_SetContext(exc, cause);
    PyErr_SetRaisedException(exc);
}

// Resumes the stream; `thrown` (an exception instance, borrowed) is raised where it is suspended.
// NULL without an exception set means the stream has ended.
PyObject* resume(PyObject* self, PyObject* thrown) {
    StreamCore& c = core_of(self);
    // Covers re-entry from code run during an advance, such as a read or __exit__ that reaches
    // this generator.
    if (c.running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    // An ended stream re-raises a thrown exception unchanged and otherwise ends again.
    if (c.phase == Phase::Done) {
        if (thrown) PyErr_SetRaisedException(Py_NewRef(thrown));
        return nullptr;
    }
    // No request was sent and no response exists, so the state is dropped and the exception is
    // returned as it is.
    if (thrown && c.phase == Phase::Created) {
        // Nothing has run: the exception comes back as it is (no StopIteration rewrite, nothing to leave).
        release_all(c);
        PyErr_SetRaisedException(Py_NewRef(thrown));
        return nullptr;
    }
    // Holds self alive until resume returns, since code run below may drop every other reference.
    Ref keep = Ref::borrow(self);
    c.running = true;
    PyObject* result = nullptr;
    bool failed = false;
    try {
        if (thrown) {
            // The thrown exception is raised inside the try, so it leaves the response through
            // __exit__ like any other failure.
            PyErr_SetRaisedException(Py_NewRef(thrown));
            throw pyh::PyError{};
        }
        // The request goes out only at the first advance.
        if (c.phase == Phase::Created) start(c);
        // An empty Ref becomes NULL with no error set: the stream has ended.
        result = next_delta(c).release();
    } catch (const pyh::PyError&) {
        failed = true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        failed = true;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
        failed = true;
    }
    // Ordinary Python errors, bad_alloc and any other C++ exception each take this path.
    if (failed) {  // the response is left through __exit__ whatever kind of failure ended the stream
        bool suppressed = false;
        if (c.exit_fn) {
            suppressed = leave_with_error(c);
        } else {
            pyh::SavedError saved;
            release_all(c);
            saved.restore();
        }
        // When __exit__ suppressed the exception, none is set and the result is NULL: the stream
        // ends quietly.
        if (!suppressed) stop_iteration_to_runtime_error();
    }
    c.running = false;
    return result;
}

// ---- the generator type -----------------------------------------------------------------------------

PyObject* stream_iternext(PyObject* self) { return resume(self, nullptr); }

// A value is refused only before the first advance; later values are accepted and ignored.
PyObject* stream_send(PyObject* self, PyObject* value) {
    if (core_of(self).phase == Phase::Created && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    PyObject* r = resume(self, nullptr);
    // iternext may end with NULL and no error, but send must raise StopIteration.
    if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return r;
}

// Checks the arguments as generator.throw does before resuming.
PyObject* stream_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        if (nargs < 1) PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        else PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    // Any call with more than one argument warns. If the warning is turned into an error, throw
    // fails before resuming.
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    // A traceback of None counts as none given.
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Py_INCREF(typ);
    Py_XINCREF(val);
    Py_XINCREF(tb);
    // An exception class is instantiated with val through normalization.
    if (PyExceptionClass_Check(typ)) {
        PyErr_NormalizeException(&typ, &val, &tb);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            Py_DECREF(typ);
            Py_DECREF(val);
            Py_XDECREF(tb);
            return nullptr;
        }
        Py_XDECREF(val);
        val = typ;
        typ = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(val)));
        // An instance thrown alone keeps its own traceback; PyException_GetTraceback returns a new
        // reference.
        if (!tb) tb = PyException_GetTraceback(val);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        Py_DECREF(typ);
        Py_XDECREF(val);
        Py_XDECREF(tb);
        return nullptr;
    }
    // PyErr_Restore steals the three references. Taking the raised exception back gives one
    // instance carrying its traceback.
    PyErr_Restore(typ, val, tb);
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return nullptr;
    // resume only borrows exc; the reference taken above is released after it.
    PyObject* r = resume(self, exc);
    Py_DECREF(exc);
    if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return r;
}

PyObject* stream_close(PyObject* self, PyObject*) {
    StreamCore& c = core_of(self);
    if (c.running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    // Created (nothing sent yet) or Done: there is no response to leave, so the state is just
    // dropped.
    if (c.phase != Phase::Streaming) {
        release_all(c);
        Py_RETURN_NONE;
    }
    // A GeneratorExit instance is thrown in, and the response is left through __exit__ with it.
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject* r = resume(self, exit);
    Py_DECREF(exit);
    if (r) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
        return nullptr;
    }
    // Ending quietly, or with StopIteration or GeneratorExit, counts as closed; any other
    // exception (say, from __exit__) propagates.
    if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_StopIteration) ||
        PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// Only a stream with an open response is closed at collection; the exception pending at that
// moment is saved and restored.
void stream_finalize(PyObject* self) {
    if (core_of(self).phase != Phase::Streaming) return;
    PyObject* saved = PyErr_GetRaisedException();
    PyObject* r = stream_close(self, nullptr);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(self);
    PyErr_SetRaisedException(saved);
}

int stream_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type hold a reference to their type, so the type is visited as well.
    Py_VISIT(Py_TYPE(self));
    const StreamCore& c = core_of(self);
    for (const Ref* r : {&c.module, &c.url, &c.headers, &c.payload, &c.debug_logger, &c.manager, &c.exit_fn, &c.read,
                         &c.fc_state, &c.current_event, &c.event_name, &c.last_item_id})
        Py_VISIT(r->get());
    // The ring, the calls and the pending deltas are visited in addition to the single fields
    // above.
    for (const Ref& r : c.sse_lines) Py_VISIT(r.get());
    for (const CallRecord& rec : c.calls) {
        Py_VISIT(rec.name.get());
        Py_VISIT(rec.arguments_buffer.get());
        Py_VISIT(rec.call_id.get());
        Py_VISIT(rec.yielded.get());
    }
    for (const Ref& d : c.pending) Py_VISIT(d.get());
    return 0;
}

// release_all leaves module alone; it is moved out here and dropped when the local goes out of
// scope.
int stream_clear(PyObject* self) {
    StreamCore& c = core_of(self);
    release_all(c);
    Ref module = std::move(c.module);
    return 0;
}

void stream_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_ClearWeakRefs(self);
    // Runs stream_finalize at most once. If that resurrected the object, deallocation stops here.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    // Explicit destruction pairs with the placement new in py_stream_raw.
    core_of(self).~StreamCore();
    tp->tp_free(self);
    // The instance's reference to its heap type is released last.
    Py_DECREF(tp);
}

// Written like the repr of a Python generator object.
PyObject* stream_repr(PyObject* self) { return PyUnicode_FromFormat("<generator object stream_raw at %p>", self); }

PyObject* stream_name(PyObject*, void*) { return PyUnicode_FromString("stream_raw"); }

// send, throw and close, with generator semantics; iteration comes from the type's slots.
PyMethodDef stream_methods[] = {
    {"send", stream_send, METH_O, "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(stream_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\nStopIteration."},
    {"close", stream_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only: both names always read "stream_raw".
PyGetSetDef stream_getset[] = {
    {"__name__", stream_name, nullptr, nullptr, nullptr},
    {"__qualname__", stream_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_iter returns the object itself, so it works in for loops like a generator.
PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(stream_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(stream_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(stream_iternext)},
    {Py_tp_methods, stream_methods},
    {Py_tp_getset, stream_getset},
    {0, nullptr},
};

// Instances come only from stream_raw (DISALLOW_INSTANTIATION). The type takes part in GC and
// supports weak references, which dealloc clears first.
PyType_Spec stream_spec = {
    "routes.veldrift._StreamRawGenerator",
    sizeof(StreamObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_MANAGED_WEAKREF,
    stream_slots,
};

PyObject* py_stream_raw(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyh::guard([&] {
        PyObject* a[4];
        // url, headers and payload are required; debug_logger may be omitted, positionally or by
        // keyword.
        pyh::parse({"stream_raw", {"url", "headers", "payload", "debug_logger"}, 3}, args, nargs, kwnames, a);
        PyTypeObject* tp = module_state(module)->stream_type;
        // The type is made by make_stream_type and kept in the module state.
        if (!tp) pyh::raise(PyExc_SystemError, "routes.veldrift is not initialised");
        PyObject* obj = tp->tp_alloc(tp, 0);
        if (!obj) throw pyh::PyError{};
        // The core is constructed in the memory tp_alloc returned; its fields start at their
        // defaults, with phase Created.
        StreamCore& c = *new (&reinterpret_cast<StreamObject*>(obj)->core) StreamCore();
        c.module = Ref::borrow(module);
        c.url = Ref::borrow(a[0]);
        c.headers = Ref::borrow(a[1]);
        c.payload = Ref::borrow(a[2]);
        // An omitted debug_logger is stored as None, which every logger check compares against or
        // tests for truth.
        c.debug_logger = Ref::borrow(a[3] ? a[3] : Py_None);
        return Ref(obj);
    });
}

}  // namespace

// Fast-call with keywords, matching py_stream_raw's signature.
PyMethodDef stream_raw_def = {"stream_raw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_stream_raw)),
                              METH_FASTCALL | METH_KEYWORDS, stream_raw_doc};

// The heap type is bound to the module. release hands the caller the new reference.
PyTypeObject* make_stream_type(PyObject* module) {
    return reinterpret_cast<PyTypeObject*>(pyh::check(PyType_FromModuleAndSpec(module, &stream_spec, nullptr)).release());
}

}  // namespace veldrift
