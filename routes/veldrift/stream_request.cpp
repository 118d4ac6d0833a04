// The HTTP start of a stream: the payload encoded, the request diagnostics, the POST through the opener.
#include "stream_state.hpp"

namespace veldrift {
namespace stream {

namespace {

void set_diagnostics(StreamCore& c, PyObject* body) {
    PyObject* log = c.debug_logger.get();
    try {
        pyh::set_item(log, pyh::str("body").get(), body);
        pyh::set_item(log, pyh::str("payload").get(), c.payload.get());
        Py_ssize_t size = PyObject_Size(body);
        if (size < 0) throw pyh::PyError{};
        pyh::set_item(log, pyh::str("size").get(), pyh::integer(size).get());
        pyh::set_item(log, pyh::str("url").get(), c.url.get());
        pyh::set_item(log, pyh::str("timestamp").get(), pyh::call_method(clock_of(c).get(), "time").get());
    } catch (const pyh::PyError&) {
        if (!pyh::matches(PyExc_Exception)) throw;
        PyErr_Clear();
    }
}

// Looks a special method up on the type, as the with statement does, and binds it to `obj`.
Ref lookup_special(PyObject* obj, const char* name) {
    Ref key = pyh::check(PyUnicode_InternFromString(name));
    Ref f = pyh::type_lookup(Py_TYPE(obj), key.get());  // owned: __get__ may drop the class's own
    if (!f) return Ref();
    descrgetfunc get = Py_TYPE(f.get())->tp_descr_get;
    if (!get) return f;
    return pyh::check(get(f.get(), obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

// The caller's headers, or, when they name no Content-Type or no Accept (in any letter case), a copy of
// them with those of a JSON request for an event stream added: without them urllib labels the body a
// form. The caller's mapping is never changed.
Ref request_headers(PyObject* headers) {
    bool has_type = false, has_accept = false;
    Ref copy = pyh::dict();
    pyh::for_each(pyh::call_method(headers, "items").get(), [&](PyObject* pair) {
        Ref kv[2];
        pyh::unpack(pair, kv);
        if (PyUnicode_Check(kv[0].get())) {
            Ref name = pyh::call_method(kv[0].get(), "lower");
            has_type = has_type || PyUnicode_CompareWithASCIIString(name.get(), "content-type") == 0;
            has_accept = has_accept || PyUnicode_CompareWithASCIIString(name.get(), "accept") == 0;
        }
        pyh::set_item(copy.get(), kv[0].get(), kv[1].get());
    });
    if (has_type && has_accept) return Ref::borrow(headers);
    if (!has_type) pyh::set_item(copy.get(), "Content-Type", pyh::str("application/json").get());
    if (!has_accept) pyh::set_item(copy.get(), "Accept", pyh::str("text/event-stream").get());
    return copy;
}

}  // namespace

void start(StreamCore& c) {
    Ref json = pyh::global(c.module.get(), "json");
    Ref text = pyh::call_kw(pyh::attr(json.get(), "dumps").get(), {c.payload.get()},
                            {{"ensure_ascii", Py_False}, {"separators", pyh::tuple(pyh::str(","), pyh::str(":")).get()}});
    Ref body = pyh::call_method(text.get(), "encode", pyh::str("utf-8"));
    if (pyh::truthy(c.debug_logger.get())) set_diagnostics(c, body.get());
    Ref headers = request_headers(c.headers.get());
    c.fc_state = pyh::dict();
    Ref manager, retries_log;
    for (long attempt = 0;; ++attempt) {
        if (c.stopped) return;  // stopped before (another) request went out
        Ref request_mod = pyh::attr(pyh::global(c.module.get(), "urllib").get(), "request");
        Ref request = pyh::call_kw(pyh::attr(request_mod.get(), "Request").get(), {c.url.get(), body.get()},
                                   {{"headers", headers.get()}, {"method", pyh::str("POST").get()}});
        Ref opener = c.opener ? c.opener : pyh::global(c.module.get(), "_urllib_opener_local");
        double wait;
        try {
            manager = pyh::call_kw(pyh::attr(opener.get(), "open").get(), {request.get()}, {{"timeout", c.timeout.get()}});
            break;
        } catch (const pyh::PyError&) {
            wait = retry_wait(c, attempt, retries_log);  // the failure is raised again when it is not retried
            if (wait < 0) throw;
        }
        if (!wait_unless_stopped(c, wait)) return;
    }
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
    c.manager = std::move(manager);
    c.exit_fn = std::move(exit_fn);
    c.phase = Phase::Streaming;
    // read1 hands over whatever has arrived, so a delta is not held back until 4096 bytes are in.
    c.read = pyh::attr_opt(response.get(), "read1");
    if (!c.read) c.read = pyh::attr(response.get(), "read");
    c.response = std::move(response);
    c.buffer.clear();
    c.buffer_pos = c.scanned = 0;
    c.current_event = pyh::none();
}

}  // namespace stream
}  // namespace veldrift
