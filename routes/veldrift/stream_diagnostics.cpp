// What debug_logger gets when a stream ends, however it ends: the last data lines for a support ticket,
// or the status and request id of an HTTP error.
#include "stream_state.hpp"

namespace veldrift {
namespace stream {

namespace {

// A new list of the last `n` recorded data texts, oldest first.
Ref recent_lines(const StreamCore& c, std::size_t n) {
    if (n > c.sse_count) n = c.sse_count;
    Ref out = pyh::check(PyList_New((Py_ssize_t)n));
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* line = c.sse_lines[(c.sse_head + c.sse_count - n + i) % c.sse_lines.size()].get();
        PyList_SET_ITEM(out.get(), (Py_ssize_t)i, Py_NewRef(line));
    }
    return out;
}

// The HTTP error's status and the reply's x-request-id (None when it has none).
void record_http_error(StreamCore& c, PyObject* exc) {
    Ref error_mod = pyh::attr(pyh::global(c.module.get(), "urllib").get(), "error");
    Ref http_error = pyh::attr(error_mod.get(), "HTTPError");
    if (!PyErr_GivenExceptionMatches(exc, http_error.get())) return;
    Ref status = pyh::attr(exc, "code");
    Ref headers = pyh::attr(exc, "headers");
    Ref request_id = headers.get() == Py_None ? pyh::none()
                                               : pyh::call_method(headers.get(), "get", pyh::str("x-request-id"));
    pyh::set_item(c.debug_logger.get(), pyh::str("http_status").get(), status.get());
    pyh::set_item(c.debug_logger.get(), pyh::str("request_id").get(), request_id.get());
}

}  // namespace

void record_tail(StreamCore& c) {
    c.tail_recorded = true;
    if (c.debug_logger.get() == Py_None) return;
    pyh::set_item(c.debug_logger.get(), pyh::str("raw_sse_count").get(), pyh::integer((Py_ssize_t)c.sse_count).get());
    Ref tail = recent_lines(c, 5);
    pyh::set_item(c.debug_logger.get(), pyh::str("raw_sse_tail").get(), tail.get());
}

void record_ending(StreamCore& c) {
    if (!c.tail_recorded) record_tail(c);
}

void record_failure(StreamCore& c) {
    if (c.debug_logger.get() == Py_None || c.tail_recorded) return;
    const bool reading = c.phase == Phase::Streaming;
    if (!reading && c.phase != Phase::Created) return;
    pyh::SavedError ending;
    try {
        if (reading) record_tail(c);
        else record_http_error(c, ending.get());
    } catch (const pyh::PyError&) {
        // The stream's own exception goes on; one raised while recording it is dropped, unless it is not
        // an ordinary error (KeyboardInterrupt), which then takes its place, as in a finally clause.
        if (pyh::matches(PyExc_Exception)) {
            PyErr_Clear();
        } else {
            PyObject* raised = PyErr_GetRaisedException();
            PyException_SetContext(raised, Py_NewRef(ending.get()));
            PyErr_SetRaisedException(raised);
            return;  // `ending` is dropped with its scope
        }
    }
    ending.restore();
}

}  // namespace stream
}  // namespace veldrift
