// The state one stream_raw generator keeps, and what its units (request, framing, dispatch, generator) share.
#pragma once
#include "veldrift.hpp"
#include "keys.hpp"

#include <array>
#include <string>
#include <vector>

namespace veldrift {
namespace stream {

using pyh::Ref;

enum class Phase { Created, Streaming, Done };

struct CallRecord {
    Py_ssize_t index;
    Ref name;
    Ref call_id;
    Ref yielded;           // argument text handed out so far for this call
    Ref arguments_buffer;  // empty while it holds the same text as `yielded` (see set_buffer)
};

struct StreamCore {
    Phase phase = Phase::Created;
    bool running = false;
    bool ending = false;  // the stream ends once the queued deltas are consumed
    bool tail_recorded = false;  // debug_logger has had this stream's ending diagnostics
    Ref module, url, headers, payload, debug_logger;
    Ref manager, exit_fn;  // the response's context manager and its __exit__
    Ref read;              // the response's read1 (or read)
    Ref response;          // what __enter__ gave: its headers tell a reply cut short from one of another kind
    Ref fc_state;          // item id -> index into calls
    Ref last_item_id;      // an exact str id last found in fc_state, and its index
    std::size_t last_call = 0;
    std::vector<CallRecord> calls;
    // raw_sse_lines: the last 10 data texts (cut to 500 characters), oldest at sse_head once full
    std::array<Ref, 10> sse_lines;
    std::size_t sse_count = 0, sse_head = 0;
    Ref current_event;
    std::string event_bytes;  // the last event name as received, and its text
    Ref event_name;
    std::string buffer;
    std::size_t buffer_pos = 0;  // where the unread lines begin
    std::size_t scanned = 0;     // buffer[buffer_pos, scanned) holds no line feed (empty once lines passed it)
    std::vector<Ref> pending;  // deltas of the current line not yet handed out
    std::size_t pending_head = 0;
    bool summary_seen = false;             // a reasoning summary piece has been handed out
    Ref summary_output_index, summary_index;  // the pair of the last one
};

// ---- small builders shared by the units ------------------------------------------------------------

inline Ref empty_str() { return pyh::check(PyUnicode_New(0, 0)); }

inline Ref or_default(Ref v, Ref dflt) { return pyh::truthy(v.get()) ? v : dflt; }

// The module's interned keys (made again on demand if the module state was cleared meanwhile).
inline const Keys& keys_of(const StreamCore& c) { return *veldrift::keys(c.module.get()); }

// m.get(k, "") or ""
template <class K>
inline Ref get_or_empty(PyObject* m, K k) {
    Ref e = empty_str();
    return or_default(pyh::mapping_get(m, k, e.get()), e);
}

inline Ref single(PyObject* k, PyObject* value) {
    Ref d = pyh::dict();
    pyh::check_rc(PyDict_SetItem(d.get(), k, value));
    return d;
}

inline void push(StreamCore& c, Ref delta) { c.pending.push_back(std::move(delta)); }

// stream_request.cpp: the first advance (encode the payload, diagnostics, POST, enter the response).
void start(StreamCore& c);
// sse_framing.cpp: the next delta, or an empty Ref when the stream has ended normally.
Ref next_delta(StreamCore& c);
// event_dispatch.cpp: queues the deltas of one event; true when the stream is to end after them.
bool dispatch(StreamCore& c, PyObject* type, PyObject* data);
Ref zero_usage();
Ref finish_delta(const StreamCore& c, PyObject* usage);
// {"_finish_reason": "error", "_usage": usage, "_error": text, "_error_code": code}
Ref failure_delta(PyObject* text, PyObject* usage, PyObject* code);
// stream_diagnostics.cpp: what debug_logger gets when the stream ends.
// record_tail: "raw_sse_count" and "raw_sse_tail", now (before the last delta is handed out).
void record_tail(StreamCore& c);
// record_ending: the same, unless already written; called by every ending that leaves the response.
void record_ending(StreamCore& c);
// record_failure: with the exception that ends the stream set, and kept: the tail when a body was being
// read, else "http_status" and "request_id" of an HTTP error from opening. Failures to record are dropped.
void record_failure(StreamCore& c);
// stream_generator.cpp: leaves the response normally and ends the stream.
void finish(StreamCore& c);

}  // namespace stream
}  // namespace veldrift
