// Line framing of the server-sent events: reads the body, splits it into lines, hands each data text to dispatch.
#include "stream_state.hpp"

#include <cstring>

namespace veldrift {
namespace stream {

namespace {

enum class LineResult { Next, End };

bool space_at(int kind, const void* d, Py_ssize_t i) { return Py_UNICODE_ISSPACE(PyUnicode_READ(kind, d, i)); }

// str.isspace() for one byte of the ASCII range.
bool ascii_space(unsigned char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r') || (ch >= 0x1c && ch <= 0x1f); }

bool has_prefix(int kind, const void* d, Py_ssize_t b, Py_ssize_t e, const char* prefix) {
    Py_ssize_t n = (Py_ssize_t)std::strlen(prefix);
    if (e - b < n) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ(kind, d, b + i) != (Py_UCS4)(unsigned char)prefix[i]) return false;
    return true;
}

bool has_prefix(const char* p, std::size_t n, const char* prefix, std::size_t len) {
    return n >= len && std::memcmp(p, prefix, len) == 0;
}

// The module's `json`, then its `loads`, looked up for this line. For a plain module object the attribute
// is its namespace entry (module types define no attribute of that name), so that is read directly.
Ref json_loads(const StreamCore& c) {
    const Keys& k = keys_of(c);
    Ref json = pyh::global(c.module.get(), k.json);
    if (PyModule_CheckExact(json.get())) {
        PyObject* f = PyDict_GetItemWithError(PyModule_GetDict(json.get()), k.loads);
        if (f) return Ref::borrow(f);
        if (PyErr_Occurred()) throw pyh::PyError{};
    }
    return pyh::attr(json.get(), k.loads);
}

// A data text: parse, record, dispatch.
LineResult handle_data(StreamCore& c, PyObject* text) {
    Ref data(PyObject_CallOneArg(json_loads(c).get(), text));
    if (!data) {
        if (!pyh::matches(PyExc_ValueError)) throw pyh::PyError{};
        PyErr_Clear();
        return LineResult::Next;
    }
    Ref cut = pyh::check(PyUnicode_Substring(text, 0, 500));
    if (c.sse_count < c.sse_lines.size()) {
        c.sse_lines[c.sse_count++] = std::move(cut);
    } else {
        Ref old = std::move(c.sse_lines[c.sse_head]);
        c.sse_lines[c.sse_head] = std::move(cut);
        c.sse_head = (c.sse_head + 1) % c.sse_lines.size();
    }
    Ref type = pyh::mapping_get(data.get(), keys_of(c).type, empty_str().get());
    if (!pyh::truthy(type.get()))
        type = (c.current_event.get() != Py_None && pyh::truthy(c.current_event.get())) ? c.current_event : empty_str();
    // An event that fails after queuing deltas (a call's announcement, then a piece that is not text)
    // hands them out first and raises on the next advance, as a generator yielding as it goes would:
    // the exception waits at the end of the queue (a delta is never an exception).
    const std::size_t queued = c.pending.size();
    try {
        if (dispatch(c, type.get(), data.get())) c.ending = true;
    } catch (const pyh::PyError&) {
        if (c.pending.size() == queued) throw;
        push(c, Ref(PyErr_GetRaisedException()));
    }
    return LineResult::Next;
}

// The line decoded as a whole, then stripped: for lines that begin or end outside ASCII.
LineResult handle_decoded_line(StreamCore& c, const char* bytes, std::size_t size) {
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
    if (b == e) {
        c.current_event = pyh::none();
        return LineResult::Next;
    }
    if (has_prefix(kind, d, b, e, "event:")) {
        Py_ssize_t s = b + 6;
        while (s < e && space_at(kind, d, s)) ++s;
        c.current_event = pyh::check(PyUnicode_Substring(line.get(), s, e));
        return LineResult::Next;
    }
    if (!has_prefix(kind, d, b, e, "data:")) return LineResult::Next;
    Py_ssize_t s = b + 5;
    while (s < e && space_at(kind, d, s)) ++s;
    Ref text = pyh::check(PyUnicode_Substring(line.get(), s, e));
    if (PyUnicode_CompareWithASCIIString(text.get(), "[DONE]") == 0) return LineResult::End;
    return handle_data(c, text.get());
}

// The value of an "event:"/"data:" line: bytes [s, e) after the field name, whose last byte is ASCII and
// not whitespace; leading whitespace is removed. Empty when the bytes are not UTF-8 (the line is skipped).
Ref field_value(const char* p, std::size_t s, std::size_t e) {
    while (s < e && ascii_space((unsigned char)p[s])) ++s;
    Ref v(PyUnicode_DecodeUTF8(p + s, (Py_ssize_t)(e - s), "strict"));
    if (!v) {
        if (!pyh::matches(PyExc_UnicodeDecodeError)) throw pyh::PyError{};
        PyErr_Clear();
        return Ref();
    }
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
    std::size_t b = 0, e = size;
    while (b < e && ascii_space((unsigned char)p[b])) ++b;
    while (e > b && ascii_space((unsigned char)p[e - 1])) --e;
    if (b == e) {
        c.current_event = pyh::none();
        return LineResult::Next;
    }
    if ((unsigned char)p[b] >= 0x80 || (unsigned char)p[e - 1] >= 0x80) return handle_decoded_line(c, p, size);
    if (has_prefix(p + b, e - b, "event:", 6)) {
        std::size_t s = b + 6;
        while (s < e && ascii_space((unsigned char)p[s])) ++s;
        // Servers repeat a handful of event names: reuse the text of the last one.
        if (c.event_name && c.event_bytes.size() == e - s && std::memcmp(c.event_bytes.data(), p + s, e - s) == 0) {
            c.current_event = c.event_name;
            return LineResult::Next;
        }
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
    if (e - s == 6 && std::memcmp(p + s, "[DONE]", 6) == 0) return LineResult::End;
    Ref text = field_value(p, s, e);
    if (!text) return LineResult::Next;
    if (s < e && (unsigned char)p[s] >= 0x80 && PyUnicode_CompareWithASCIIString(text.get(), "[DONE]") == 0)
        return LineResult::End;  // the marker behind whitespace beyond ASCII
    return handle_data(c, text.get());
}

// The media type of a Content-Type value (before any ";", without surrounding whitespace) compared with
// "text/event-stream" regardless of case. No character outside ASCII lowers to one of that text's letters.
bool is_event_stream(PyObject* value) {
    static const char want[] = "text/event-stream";
    const int kind = PyUnicode_KIND(value);
    const void* d = PyUnicode_DATA(value);
    Py_ssize_t b = 0, e = PyUnicode_GET_LENGTH(value);
    const Py_ssize_t semicolon = PyUnicode_FindChar(value, ';', 0, e, 1);
    if (semicolon == -2) throw pyh::PyError{};
    if (semicolon >= 0) e = semicolon;
    while (b < e && space_at(kind, d, b)) ++b;
    while (e > b && space_at(kind, d, e - 1)) --e;
    if (e - b != (Py_ssize_t)(sizeof(want) - 1)) return false;
    for (Py_ssize_t i = 0; i < e - b; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, d, b + i);
        if (ch >= 'A' && ch <= 'Z') ch += 'a' - 'A';
        if (ch != (Py_UCS4)(unsigned char)want[i]) return false;
    }
    return true;
}

// The last delta of a body that ended without a closing event: a failure. A reply of another kind (a JSON
// reply, a proxy's page) is named by its Content-Type.
Ref cut_off_delta(const StreamCore& c) {
    Ref headers = c.response ? pyh::attr_opt(c.response.get(), "headers") : Ref();
    if (headers && headers.get() != Py_None) {
        Ref value = pyh::call_method(headers.get(), "get", pyh::str("Content-Type"));
        if (value.get() != Py_None) {
            Ref type = pyh::to_str(value.get());
            if (!is_event_stream(type.get())) {
                Ref text = pyh::check(
                    PyUnicode_FromFormat("Responses API reply is not an event stream (Content-Type: %U)", type.get()));
                return failure_delta(text.get(), zero_usage().get(), pyh::str("not_event_stream").get());
            }
        }
    }
    return failure_delta(pyh::str("Responses API stream ended before response.completed").get(), zero_usage().get(),
                         pyh::str("stream_ended").get());
}

}  // namespace

// The next delta, or an empty Ref when the stream has ended normally.
PYH_PASSES_FORCED_UNWIND Ref next_delta(StreamCore& c) {
    for (;;) {
        if (c.pending_head < c.pending.size()) {
            Ref d = std::move(c.pending[c.pending_head++]);
            if (c.pending_head == c.pending.size()) {
                c.pending.clear();
                c.pending_head = 0;
            }
            if (PyExceptionInstance_Check(d.get())) {  // the failure of the event whose deltas went before
                PyErr_SetRaisedException(d.release());
                throw pyh::PyError{};
            }
            return d;
        }
        if (c.ending) {
            finish(c);
            return Ref();
        }
        // Each received byte is searched once: a line that spans many reads is not scanned again from its start.
        const char* base = c.buffer.data() + c.buffer_pos;
        const std::size_t from = c.scanned > c.buffer_pos ? c.scanned : c.buffer_pos;
        if (const void* lf = std::memchr(c.buffer.data() + from, '\n', c.buffer.size() - from)) {
            const std::size_t len = (std::size_t)(static_cast<const char*>(lf) - base);
            c.buffer_pos += len + 1;
            if (handle_line(c, base, len) == LineResult::End) {
                finish(c);
                return Ref();
            }
            continue;
        }
        c.scanned = c.buffer.size();
        if (c.stopped) return Ref();  // a Stop from another thread: nothing more is read
        Ref read = c.read;
        Ref chunk = pyh::call(read, pyh::integer(4096));
        if (c.stopped || c.phase != Phase::Streaming) return Ref();  // stopped, or cleared, while the read ran
        if (!pyh::truthy(chunk.get())) {
            // The body ended before a closing event: the turn failed, whatever was handed out before. A last
            // line without a line feed is not an event.
            c.buffer.clear();
            c.buffer_pos = c.scanned = 0;
            record_tail(c);
            push(c, cut_off_delta(c));
            c.ending = true;
            continue;
        }
        Py_buffer view;
        if (PyObject_GetBuffer(chunk.get(), &view, PyBUF_SIMPLE) < 0) {
            PyErr_Clear();
            pyh::raisef(PyExc_TypeError, "can't concat %.100s to bytes", Py_TYPE(chunk.get())->tp_name);
        }
        c.buffer.erase(0, c.buffer_pos);
        c.scanned -= c.buffer_pos;
        c.buffer_pos = 0;
        try {
            c.buffer.append(static_cast<const char*>(view.buf), (std::size_t)view.len);
        }
        PYH_PASS_FORCED_UNWIND  // abi::__forced_unwind (a thread the interpreter ends) passes untouched
        catch (...) {
            PyBuffer_Release(&view);
            throw;
        }
        PyBuffer_Release(&view);
    }
}

}  // namespace stream
}  // namespace veldrift
