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

    template <class Record>  // CallRecord or const CallRecord: its references, for traverse and release
    static auto refs(Record& r) noexcept {
        return std::array<decltype(&r.name), 4>{{&r.name, &r.call_id, &r.yielded, &r.arguments_buffer}};
    }
};

struct StreamCore {
    Phase phase = Phase::Created;
    bool running = false;
    bool ending = false;  // the stream ends once the queued deltas are consumed
    bool tail_recorded = false;  // debug_logger has had this stream's ending diagnostics
    // Stop from another thread (stream_stop.cpp). Read and written only while holding the GIL.
    bool stopped = false;    // close() arrived while an advance ran on another thread: that advance ends it
    bool closing = false;    // close() of a suspended stream is running: other threads see it ended
    unsigned long runner = 0;  // the thread running the current advance (or close)
    Ref wait_event;            // a retry wait in progress: the threading.Event a Stop sets
    Ref module, url, headers, payload, debug_logger;
    Ref timeout, opener;  // this call's time-out for open, and its opener (empty: the module's, looked up at use)
    long retries = 0;     // how many times a failed open may be sent again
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

    // Every single reference of the stream but `module` (kept as long as the object), in one list for
    // traverse and release_all; `sse_lines`, `calls` and `pending` come on top.
    template <class Core>  // StreamCore or const StreamCore
    static auto refs(Core& c) noexcept {
        return std::array<decltype(&c.url), 17>{{&c.url, &c.headers, &c.payload, &c.debug_logger, &c.timeout, &c.opener,
                                                 &c.wait_event, &c.manager, &c.exit_fn, &c.read, &c.response, &c.fc_state,
                                                 &c.current_event, &c.event_name, &c.last_item_id, &c.summary_output_index,
                                                 &c.summary_index}};
    }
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

// The clock a host may install as the module's `time` (empty when it has not), and the clock in use: that
// one, else the standard module imported at this moment.
inline Ref own_clock(const StreamCore& c) {
    PyObject* clock = PyDict_GetItemWithError(PyModule_GetDict(c.module.get()), pyh::str("time").get());
    if (!clock && PyErr_Occurred()) throw pyh::PyError{};
    return Ref::borrow(clock);
}
inline Ref clock_of(const StreamCore& c) {
    Ref clock = own_clock(c);
    return clock ? clock : pyh::import("time");
}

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
// open_retries.cpp: with the failure of the `attempt`-th open (0 for the first) raised, the seconds to wait
// before sending the request again, the failure then recorded (in `log`, debug_logger["retries"], made at
// the first) and cleared; a negative value when it is not retried, the failure still raised.
double retry_wait(StreamCore& c, long attempt, Ref& log);
// stream_stop.cpp: wakes the advance running on another thread (close() from a thread other than the
// runner); waits `seconds` unless a Stop arrives (false then).
void wake_runner(StreamCore& c);
bool wait_unless_stopped(StreamCore& c, double seconds);

}  // namespace stream
}  // namespace veldrift
