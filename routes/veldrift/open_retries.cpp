// Which failed opens are sent again, and after how long: the rules of the official client (408, 409, 429
// and 5xx gateway statuses, connection errors and time-outs; the server's Retry-After, retry-after-ms and
// x-should-retry; otherwise a back-off of 0.5 s doubling per retry with jitter), asked for per call.
#include "stream_state.hpp"

#include <cmath>

namespace veldrift {
namespace stream {

namespace {

constexpr double kFirstWait = 0.5;     // seconds before the first retry, doubled for each further one
constexpr double kLongestWait = 8.0;   // the back-off never waits longer
constexpr double kLongestHint = 60.0;  // a server asking for a longer wait is not retried
constexpr double kNoHint = -1.0;

double backoff(long attempt) {
    double base = kFirstWait * std::ldexp(1.0, attempt < 16 ? (int)attempt : 16);
    if (base > kLongestWait) base = kLongestWait;
    // +-25 %: clients that failed together do not come back together.
    double r = PyFloat_AsDouble(pyh::call_method(pyh::import("random").get(), "random").get());
    if (r == -1.0 && PyErr_Occurred()) throw pyh::PyError{};
    double wait = base * (0.75 + 0.5 * r);
    return wait > kLongestWait ? kLongestWait : wait;
}

// float(text), or NaN when it is not a number.
double number(PyObject* text) {
    Ref f(PyFloat_FromString(text));
    if (!f) {
        if (!pyh::matches(PyExc_ValueError)) throw pyh::PyError{};
        PyErr_Clear();
        return NAN;
    }
    return PyFloat_AS_DOUBLE(f.get());
}

// headers.get(name) as a str, or an empty Ref.
Ref header(PyObject* headers, const char* name) {
    Ref v = pyh::call_method(headers, "get", pyh::str(name));
    if (v.get() == Py_None || !PyUnicode_Check(v.get())) return Ref();
    return v;
}

// The wait the reply asks for, in seconds (retry-after-ms, else Retry-After as seconds or as an HTTP
// date); kNoHint when it asks for none that can be read. A date in the past asks for no wait.
double hinted_wait(const StreamCore& c, PyObject* headers) {
    if (Ref ms = header(headers, "retry-after-ms")) {
        double v = number(ms.get());
        if (std::isfinite(v)) return v > 0 ? v / 1000.0 : 0.0;
    }
    Ref after = header(headers, "retry-after");
    if (!after) return kNoHint;
    double v = number(after.get());
    if (std::isfinite(v)) return v > 0 ? v : 0.0;
    if (std::isnan(v)) {
        Ref parse = pyh::attr(pyh::import("email.utils").get(), "parsedate_to_datetime");
        Ref when(PyObject_CallOneArg(parse.get(), after.get()));
        if (!when) {
            if (!pyh::matches(PyExc_ValueError) && !pyh::matches(PyExc_TypeError)) throw pyh::PyError{};
            PyErr_Clear();
            return kNoHint;
        }
        double at = PyFloat_AsDouble(pyh::call_method(when.get(), "timestamp").get());
        if (at == -1.0 && PyErr_Occurred()) throw pyh::PyError{};
        double now = PyFloat_AsDouble(pyh::call_method(clock_of(c).get(), "time").get());
        if (now == -1.0 && PyErr_Occurred()) throw pyh::PyError{};
        return at > now ? at - now : 0.0;
    }
    return v;  // infinite: more than anyone waits
}

bool is_instance(PyObject* o, PyObject* cls) { return pyh::check_rc(PyObject_IsInstance(o, cls)) != 0; }

bool retried_status(long code) {
    switch (code) {
    case 408: case 409: case 429: case 500: case 502: case 503: case 504:
        return true;
    default:
        return false;
    }
}

// The wait before sending again after `exc`, or kNoHint when it is not sent again. `status` receives
// the HTTP status of an HTTP error.
double classify(const StreamCore& c, PyObject* exc, long attempt, Ref& status) {
    Ref error_mod = pyh::attr(pyh::global(c.module.get(), "urllib").get(), "error");
    if (is_instance(exc, pyh::attr(error_mod.get(), "HTTPError").get())) {
        status = pyh::attr(exc, "code");
        long code = PyLong_Check(status.get()) ? PyLong_AsLong(status.get()) : -1;
        if (code == -1 && PyErr_Occurred()) PyErr_Clear();
        Ref headers = pyh::attr_opt(exc, "headers");
        if (headers && headers.get() == Py_None) headers = Ref();
        bool retry = retried_status(code);
        if (headers) {
            if (Ref should = header(headers.get(), "x-should-retry")) {
                Ref flag = pyh::call_method(pyh::call_method(should.get(), "strip").get(), "lower");
                if (PyUnicode_CompareWithASCIIString(flag.get(), "true") == 0) retry = true;
                if (PyUnicode_CompareWithASCIIString(flag.get(), "false") == 0) retry = false;
            }
        }
        if (!retry) return kNoHint;
        double hint = headers ? hinted_wait(c, headers.get()) : kNoHint;
        if (hint > kLongestHint) return kNoHint;
        return hint >= 0 ? hint : backoff(attempt);
    }
    // Connection errors and time-outs: OSError, urllib's URLError (an OSError) when its reason is one. A
    // certificate that does not verify will not verify on the next try either.
    if (!is_instance(exc, PyExc_OSError)) return kNoHint;
    Ref cause = Ref::borrow(exc);
    if (is_instance(exc, pyh::attr(error_mod.get(), "URLError").get())) {
        cause = pyh::attr(exc, "reason");
        if (!is_instance(cause.get(), PyExc_OSError)) return kNoHint;
    }
    if (Ref ssl{PyImport_GetModule(pyh::str("ssl").get())}) {
        if (Ref bad = pyh::attr_opt(ssl.get(), "SSLCertVerificationError"))
            if (PyType_Check(bad.get()) && is_instance(cause.get(), bad.get())) return kNoHint;
    } else if (PyErr_Occurred()) {
        throw pyh::PyError{};
    }
    return backoff(attempt);
}

// debug_logger["retries"]: a list of this stream's own, made at its first retry.
void record(StreamCore& c, Ref& log, PyObject* status, PyObject* exc, double wait) {
    if (c.debug_logger.get() == Py_None) return;
    Ref entry = pyh::dict();
    pyh::set_item(entry.get(), "status", status ? status : Py_None);
    pyh::set_item(entry.get(), "error", pyh::to_str(exc).get());
    pyh::set_item(entry.get(), "wait", pyh::check(PyFloat_FromDouble(wait)).get());
    try {
        if (!log) {
            Ref fresh = pyh::list();
            pyh::set_item(c.debug_logger.get(), pyh::str("retries").get(), fresh.get());
            log = std::move(fresh);
        }
        pyh::append(log.get(), entry.get());
    } catch (const pyh::PyError&) {
        if (!pyh::matches(PyExc_Exception)) throw;
        PyErr_Clear();  // as for the request diagnostics: a mapping that refuses them does not end the stream
    }
}

}  // namespace

double retry_wait(StreamCore& c, long attempt, Ref& log) {
    if (attempt >= c.retries || c.stopped || !pyh::matches(PyExc_Exception)) return kNoHint;
    pyh::SavedError failure;
    Ref status;
    double wait;
    try {
        wait = classify(c, failure.get(), attempt, status);
    } catch (const pyh::PyError&) {
        if (!pyh::matches(PyExc_Exception)) throw;
        PyErr_Clear();  // a failure that cannot be read is not retried: it propagates as it is
        wait = kNoHint;
    }
    if (wait < 0) {
        failure.restore();
        return kNoHint;
    }
    record(c, log, status.get(), failure.get(), wait);
    // An HTTP error holds the reply open: close it before sending again.
    Ref close(PyObject_GetAttrString(failure.get(), "close"));
    if (close) close = Ref(PyObject_CallNoArgs(close.get()));
    if (!close) {
        if (!pyh::matches(PyExc_Exception)) throw pyh::PyError{};
        PyErr_Clear();
    }
    return wait;
}

}  // namespace stream
}  // namespace veldrift
