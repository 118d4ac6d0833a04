// Stop from any thread: close() called while an advance runs on another thread marks the stream stopped
// and wakes that advance where it may be blocked, in a retry wait (the threading.Event it waits on) or in
// a read of the body (the response's socket). The advance then ends the stream itself. The flag needs no
// lock: it is written and read only while holding the GIL, and everything that wakes is a host object.
#include "stream_state.hpp"

namespace veldrift {
namespace stream {

namespace {

// The socket that a urllib response reads through: response.fp (a buffered reader), its .raw (a
// socket.SocketIO), its ._sock. Walked by attribute, so a wrapper with the same chain is found too; empty
// when there is none (a host's own response: the advance ends when its read returns).
Ref reachable_socket(PyObject* response, PyObject* socket_type) {
    Ref cur = Ref::borrow(response);
    for (int hop = 0; hop < 4; ++hop) {
        if (pyh::check_rc(PyObject_IsInstance(cur.get(), socket_type))) return cur;
        Ref next;
        for (const char* name : {"_sock", "raw", "fp"}) {
            next = pyh::attr_opt(cur.get(), name);
            if (next && next.get() != Py_None) break;
            next = Ref();
        }
        if (!next) break;
        cur = std::move(next);
    }
    return Ref();
}

void wake_read(PyObject* response) {
    Ref socket_mod = pyh::import("socket");
    Ref socket_type = pyh::attr(socket_mod.get(), "socket");
    Ref sock = reachable_socket(response, socket_type.get());
    if (!sock) return;
#ifdef _WIN32
    // Only closing the descriptor cancels a receive blocked on it. The socket object gives it up first, so
    // that nothing closes it a second time and the reader's next call on that object fails at once instead
    // of reaching a descriptor the system may have handed out again; the response's own close later
    // closes nothing. The base class's detach, whatever the socket's class (ssl.SSLSocket) adds to it.
    Ref fd = pyh::call_method(socket_type.get(), "detach", sock);
    const long long value = PyLong_AsLongLong(fd.get());
    if (value == -1) {
        if (PyErr_Occurred()) throw pyh::PyError{};
        return;  // closed already: the reader is past its read
    }
    pyh::call_method(socket_mod.get(), "close", fd);
#else
    // shutdown() wakes a receive blocked on the socket (closing it would not); the descriptor stays open
    // until the reader leaves the response, so it cannot be reused under the reader. The base class's
    // shutdown: ssl.SSLSocket's own drops the TLS state that the reader is using.
    pyh::call_method(socket_type.get(), "shutdown", sock, pyh::attr(socket_mod.get(), "SHUT_RDWR"));
#endif
}

}  // namespace

void wake_runner(StreamCore& c) {
    // Strong references: the calls below may let the runner go on and release the stream's own.
    Ref event = c.wait_event;
    Ref response = c.response;
    try {
        if (event) pyh::call_method(event.get(), "set");
        if (response) wake_read(response.get());
    } catch (const pyh::PyError&) {
        if (!pyh::matches(PyExc_Exception)) throw;
        PyErr_Clear();  // a socket closed meanwhile: the runner ends the stream when its read returns
    }
}

bool wait_unless_stopped(StreamCore& c, double seconds) {
    if (c.stopped) return false;
    Ref seconds_obj = pyh::check(PyFloat_FromDouble(seconds));
    // A host that installs its own clock as the module's `time` (as for the request's timestamp) has
    // its sleep do the wait; a Stop is then seen when that returns.
    if (Ref clock = own_clock(c)) {
        pyh::call_method(clock.get(), "sleep", seconds_obj);
        return !c.stopped;
    }
    Ref event = pyh::call(pyh::attr(pyh::import("threading").get(), "Event"));
    c.wait_event = event;
    try {
        pyh::call_method(event.get(), "wait", seconds_obj);
    } catch (const pyh::PyError&) {
        c.wait_event = Ref();
        throw;
    }
    c.wait_event = Ref();
    return !c.stopped;
}

}  // namespace stream
}  // namespace veldrift
