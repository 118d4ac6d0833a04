// pennock: the in-process service host of the frozen build (one threaded WSGI server per listen
// address, each on a daemon thread).
#include "pennock.hpp"

using pyh::Ref;

namespace pennock {
namespace {

// On Windows a socket bound with SO_REUSEADDR may take a port that another socket already holds, so
// a second tray (or any other program) would silently share the service port. There the servers bind
// exclusively instead (no SO_REUSEADDR, SO_EXCLUSIVEADDRUSE on), and a held port fails the bind as
// "address in use" does elsewhere. Decided at every bind through the module's `os`.
void bind_exclusively_on_windows(PyObject* module, PyObject* self, PyObject* socket) {
    if (!on_windows(module)) return;
    pyh::set_attr(self, "allow_reuse_address", Py_False);
    pyh::call_method(pyh::attr(self, "socket").get(), "setsockopt", pyh::attr(socket, "SOL_SOCKET"),
                     pyh::attr(socket, "SO_EXCLUSIVEADDRUSE"), pyh::integer(1));
}

PyObject* module_of(PyTypeObject* defining_class) {
    PyObject* module = PyType_GetModule(defining_class);
    if (!module) throw pyh::PyError{};
    return module;
}

// IPv6OnlyThreadedServer.server_bind: an IPv6 listener must not take the IPv4 clients of the same
// port, so IPV6_V6ONLY goes on before the bind. `cls` is the class the method was made for.
PyObject* server_bind(PyObject* cls, PyTypeObject* defining_class, PyObject* const* args, std::size_t nargsf,
                      PyObject* kwnames) {
    return pyh::guard([&] {
        auto a = pyh::parse(pyh::signature<1>("IPv6OnlyThreadedServer.server_bind", "self"), args, nargsf, kwnames);
        PyObject* self = a[0];
        Ref socket = pyh::import("socket");
        pyh::call_method(pyh::attr(self, "socket").get(), "setsockopt", pyh::attr(socket.get(), "IPPROTO_IPV6"),
                         pyh::attr(socket.get(), "IPV6_V6ONLY"), pyh::integer(1));
        bind_exclusively_on_windows(module_of(defining_class), self, socket.get());
        Ref base = pyh::call(reinterpret_cast<PyObject*>(&PySuper_Type), cls, self);
        return pyh::call_method(base.get(), "server_bind");
    });
}

// ExclusiveThreadedServer.server_bind: the IPv4 listener of Windows.
PyObject* exclusive_server_bind(PyObject* cls, PyTypeObject* defining_class, PyObject* const* args,
                                std::size_t nargsf, PyObject* kwnames) {
    return pyh::guard([&] {
        auto a =
            pyh::parse(pyh::signature<1>("ExclusiveThreadedServer.server_bind", "self"), args, nargsf, kwnames);
        PyObject* self = a[0];
        bind_exclusively_on_windows(module_of(defining_class), self, pyh::import("socket").get());
        Ref base = pyh::call(reinterpret_cast<PyObject*>(&PySuper_Type), cls, self);
        return pyh::call_method(base.get(), "server_bind");
    });
}

PyMethodDef server_methods[] = {
    {"server_bind", pyh::cfunction(server_bind),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "server_bind(self)\n--\n\nBind the socket with IPV6_V6ONLY set, so IPv4 clients are left to the IPv4 listener;\n"
     "on Windows exclusively, so a port another socket holds fails the bind."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef exclusive_server_methods[] = {
    {"server_bind", pyh::cfunction(exclusive_server_bind),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "server_bind(self)\n--\n\nBind the socket exclusively (Windows), so a port another socket holds fails the bind."},
    {nullptr, nullptr, 0, nullptr},
};

// The server classes are made once per module, at the first start that needs them (werkzeug is
// imported only then), and kept in the module state.
Ref ipv6_server_class(PyObject* module, PyObject* socket, PyObject* threaded_server) {
    State* st = state(module);
    if (!st->ipv6_server) {
        Ref bases = pyh::tuple(threaded_server);
        Ref cls = pyh::make_class(module, st->anchor, "IPv6OnlyThreadedServer", bases.get(), nullptr, server_methods);
        pyh::set_attr(cls.get(), "address_family", pyh::attr(socket, "AF_INET6").get());
        st->ipv6_server = cls.release();
    }
    return Ref::borrow(st->ipv6_server);
}

// The IPv4 server of Windows; elsewhere IPv4 listeners come from make_server as they are.
Ref exclusive_server_class(PyObject* module, PyObject* threaded_server) {
    State* st = state(module);
    if (!st->exclusive_server) {
        Ref bases = pyh::tuple(threaded_server);
        st->exclusive_server = pyh::make_class(module, st->anchor, "ExclusiveThreadedServer", bases.get(), nullptr,
                                               exclusive_server_methods).release();
    }
    return Ref::borrow(st->exclusive_server);
}

// The thread serving each in-process server, so that a stop can wait for it to end.
PyObject* serve_threads(PyObject* module) {
    State* st = state(module);
    if (!st->serve_threads) st->serve_threads = pyh::dict().release();
    return st->serve_threads;
}

// ---- the connections a server accepted ----------------------------------------------------------------

// werkzeug answers each accepted connection on a daemon thread of its own and keeps no list of them,
// so shutting a server down leaves its answers streaming. Every in-process server's process_request
// (set on the instance: the IPv4 servers come from make_server) starts that same thread and notes it
// with the connection's socket, so that a stop can end them.
PyObject* connections(PyObject* module) {
    State* st = state(module);
    if (!st->connections) st->connections = pyh::dict().release();
    return st->connections;
}

// The live connections of `server` ({socket: thread}); the ones whose thread has ended are dropped.
Ref live_connections(PyObject* module, PyObject* server) {
    Ref live = pyh::call_method(connections(module), "setdefault", Ref::borrow(server), pyh::dict());
    Ref items = pyh::check(PySequence_List(pyh::call_method(live.get(), "items").get()));
    pyh::for_each(items.get(), [&](PyObject* item) {
        PyObject* thread = PyTuple_GET_ITEM(item, 1);
        if (!pyh::truthy(pyh::call_method(thread, "is_alive").get()))
            pyh::check_rc(PyDict_DelItem(live.get(), PyTuple_GET_ITEM(item, 0)));
    });
    return live;
}

// ThreadingMixIn.process_request(self, request, client_address), noting the thread.
PyObject* process_request(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyh::guard([&] {
        auto a = pyh::parse(pyh::signature<3>("process_request", "self", "request", "client_address"), args, nargs,
                            kwnames);
        PyObject* server = a[0];
        PyObject* request = a[1];
        Ref live = live_connections(module, server);
        Ref thread = pyh::call_kw(pyh::attr(pyh::import("threading").get(), "Thread").get(), {},
                                  {{"target", pyh::attr(server, "process_request_thread").get()},
                                   {"args", pyh::tuple(Ref::borrow(request), Ref::borrow(a[2])).get()},
                                   {"daemon", pyh::attr(server, "daemon_threads").get()}});
        pyh::set_item(live.get(), request, thread.get());
        try {
            pyh::call_method(thread.get(), "start");
        } catch (const pyh::PyError&) {
            pyh::SavedError err;
            if (PyDict_DelItem(live.get(), request) < 0) PyErr_Clear();
            err.rethrow();
        }
        return pyh::none();
    });
}

PyMethodDef process_request_def = {
    "process_request", pyh::cfunction(process_request), METH_FASTCALL | METH_KEYWORDS,
    "process_request(self, request, client_address)\n--\n\n"
    "Answer the connection on a thread of its own, noted so that a stop can end the answer."};

void track_connections(PyObject* module, PyObject* server) {
    Ref modname = pyh::check(PyModule_GetNameObject(module));
    Ref fn = pyh::check(PyCFunction_NewEx(&process_request_def, module, modname.get()));
    pyh::set_attr(server, "process_request", pyh::check(PyMethod_New(fn.get(), server)).get());
}

// Ends the answers a stopped server was still giving: each connection's socket is shut down (the client
// sees its answer end, the answering thread's next read or write fails) and the threads get a bounded
// time to end, so that the port is free for the next start.
void end_connections(PyObject* module, PyObject* server) {
    Ref live = pyh::call_method(connections(module), "pop", Ref::borrow(server), pyh::dict());
    Ref items = pyh::check(PySequence_List(pyh::call_method(live.get(), "items").get()));
    Ref both = pyh::attr(pyh::import("socket").get(), "SHUT_RDWR");
    pyh::for_each(items.get(), [&](PyObject* item) {
        Ref shut(PyObject_CallMethod(PyTuple_GET_ITEM(item, 0), "shutdown", "O", both.get()));
        if (!shut && !catch_exception()) throw pyh::PyError{};  // already closed: its answer has ended
    });
    Ref clock = pyh::attr(pyh::import("time").get(), "monotonic");
    auto now = [&] {
        const double t = PyFloat_AsDouble(pyh::call(clock).get());
        if (PyErr_Occurred()) throw pyh::PyError{};
        return t;
    };
    const double deadline = now() + 5.0;
    pyh::for_each(items.get(), [&](PyObject* item) {
        const double left = deadline - now();
        if (left > 0)
            pyh::call_method(PyTuple_GET_ITEM(item, 1), "join", pyh::check(PyFloat_FromDouble(left)));
    });
}

// werkzeug reports a failed bind by printing it and calling sys.exit(1); for one listen address that
// must stay a failure of that address, not end the tray. The OSError behind it takes its place.
void unwrap_bind_exit() {
    if (!pyh::matches(PyExc_SystemExit)) return;
    Ref exit(PyErr_GetRaisedException());
    Ref cause(PyException_GetContext(exit.get()));
    if (cause && PyErr_GivenExceptionMatches(cause.get(), PyExc_OSError))
        PyErr_SetRaisedException(cause.release());
    else
        PyErr_SetRaisedException(exit.release());
}

void serve_address(PyObject* module, PyObject* pair, PyObject* socket, PyObject* ipv6_cls, PyObject* ipv4_cls,
                   PyObject* make_server, PyObject* app) {
    Ref item[2];
    pyh::unpack(pair, item);
    PyObject* host = item[0].get();
    Ref port = pyh::global(module, "SERVICE_PORT");
    bool v6 = pyh::equal(item[1].get(), pyh::attr(socket, "AF_INET6").get());
    Ref label = pyh::check(v6 ? PyUnicode_FromFormat("[%S]:%S", host, port.get())
                              : PyUnicode_FromFormat("%S:%S", host, port.get()));
    const char* proto = v6 ? "IPv6" : "IPv4";
    try {
        Ref server;
        try {
            if (v6)
                server = pyh::call(ipv6_cls, Ref::borrow(host), port, Ref::borrow(app));
            else if (ipv4_cls)
                server = pyh::call(ipv4_cls, Ref::borrow(host), port, Ref::borrow(app));
            else
                server = pyh::call_kw(make_server, {host, port.get(), app}, {{"threaded", Py_True}});
        } catch (const pyh::PyError&) {
            unwrap_bind_exit();
            throw;
        }
        // Only a server whose thread runs is kept: stopping one that never served would wait forever in
        // shutdown(). One that cannot get its thread releases its socket at once.
        try {
            track_connections(module, server.get());
            Ref serve = pyh::attr(server.get(), "serve_forever");
            Ref thread = pyh::call_kw(pyh::attr(pyh::global(module, "threading").get(), "Thread").get(), {},
                                      {{"target", serve.get()}, {"daemon", Py_True}});
            pyh::call_method(thread.get(), "start");
            pyh::set_item(serve_threads(module), server.get(), thread.get());
        } catch (const pyh::PyError&) {
            pyh::SavedError err;
            Ref closed(PyObject_CallMethod(server.get(), "server_close", nullptr));
            if (!closed) PyErr_Clear();
            err.rethrow();
        }
        pyh::append(pyh::global(module, "_inproc_servers").get(), server.get());
        logf(module, nullptr, "  [OK] Listening on %U (%s)", label.get(), proto);
    } catch (const pyh::PyError&) {
        Ref err;
        if (!catch_exception(&err)) throw;
        logf(module, "ERROR", "  [WARN] Failed to listen on %U (%s): %S", label.get(), proto, err.get());
    }
}

// Servers of an earlier start may still be held: the IPv4 probe cannot see IPv6-only listeners, so
// the caller takes the service for stopped, and a start that failed half-way keeps what it started.
// Emptying the list would lose them while they keep the port; stopping shuts them down and closes
// them, so that the port is free for the servers about to be made.
void release_held_servers(PyObject* module) {
    Ref held = pyh::global(module, "_inproc_servers");
    if (!pyh::truthy(held.get())) return;
    log(module, "In-process servers of an earlier start are still running; stopping them first", "WARN");
    pyh::call(pyh::global(module, "_stop_inproc_server"));
}

Ref start_inproc_server(PyObject* module) {
    log(module, pyh::str("Starting Quorvane service in-process (frozen exe mode)").get());
    try {
        Ref app = pyh::attr(pyh::import("quorvane_server").get(), "app");
        Ref socket = pyh::import("socket");
        PyObject* globals = PyModule_GetDict(module);
        Ref make_server = pyh::import_from(globals, "werkzeug.serving", "make_server");
        Ref threaded_server = pyh::import_from(globals, "werkzeug.serving", "ThreadedWSGIServer");
        Ref ipv6_cls = ipv6_server_class(module, socket.get(), threaded_server.get());
        Ref ipv4_cls = on_windows(module) ? exclusive_server_class(module, threaded_server.get()) : Ref();
        Ref addresses = pyh::call(pyh::import_from(globals, "utils", "get_listen_addresses"));

        Ref env = pyh::attr(pyh::global(module, "os").get(), "environ");
        pyh::set_item(env.get(), pyh::str("QUORVANE_PORT").get(), pyh::to_str(pyh::global(module, "SERVICE_PORT").get()).get());
        release_held_servers(module);
        Ref event = pyh::call_method(pyh::global(module, "threading").get(), "Event");
        pyh::set_global(module, "_inproc_shutdown_event", event.get());
        pyh::call_method(pyh::global(module, "_inproc_servers").get(), "clear");

        Ref it = pyh::check(PyObject_GetIter(addresses.get()));
        while (Ref pair = Ref(PyIter_Next(it.get())))
            serve_address(module, pair.get(), socket.get(), ipv6_cls.get(), ipv4_cls.get(), make_server.get(), app.get());
        if (PyErr_Occurred()) throw pyh::PyError{};

        if (!pyh::truthy(pyh::global(module, "_inproc_servers").get())) {
            log(module, pyh::str("No servers could be started").get(), "ERROR");
            return pyh::boolean(false);
        }
        sleep(module, pyh::check(PyFloat_FromDouble(1.5)).get());
        if (pyh::truthy(pyh::call(pyh::global(module, "_check_port_listening")).get())) {
            logf(module, nullptr, "Service started in-process on port %S", pyh::global(module, "SERVICE_PORT").get());
        } else {
            log(module, pyh::str("Service thread started but port not yet listening").get(), "WARN");
        }
        return pyh::boolean(true);
    } catch (const pyh::PyError&) {
        Ref err;
        if (!catch_exception(&err)) throw;
        Ref tb = pyh::format_exc(err.get());
        logf(module, "ERROR", "In-process server start failed: %S\n%U", err.get(), tb.get());
        return pyh::boolean(false);
    }
}

Ref stop_inproc_server(PyObject* module) {
    log(module, pyh::str("Stopping in-process service...").get());
    Ref event = pyh::global(module, "_inproc_shutdown_event");
    if (pyh::truthy(event.get())) pyh::call_method(event.get(), "set");
    Ref servers = pyh::global(module, "_inproc_servers");
    Ref it = pyh::check(PyObject_GetIter(servers.get()));
    while (Ref server = Ref(PyIter_Next(it.get()))) {
        try {
            pyh::call_method(server.get(), "shutdown");
            // werkzeug's serve_forever closes its server as it ends, on the serving thread: wait for
            // that (bounded), then close it here too for servers that do not. Either way the port is
            // free once the stop returns.
            Ref thread = pyh::call_method(serve_threads(module), "pop", server, Py_None);
            if (thread.get() != Py_None)
                pyh::call_method(thread.get(), "join", pyh::check(PyFloat_FromDouble(5.0)));
            pyh::call_method(server.get(), "server_close");
        } catch (const pyh::PyError&) {
            if (!catch_exception()) throw;
        }
        try {
            end_connections(module, server.get());
        } catch (const pyh::PyError&) {
            if (!catch_exception()) throw;
        }
    }
    if (PyErr_Occurred()) throw pyh::PyError{};
    pyh::call_method(servers.get(), "clear");
    PyDict_Clear(serve_threads(module));
    PyDict_Clear(connections(module));
    log(module, pyh::str("In-process service stopped").get());
    return pyh::none();
}

PENNOCK_NOARGS(start_inproc_server, "_start_inproc_server")
PENNOCK_NOARGS(stop_inproc_server, "_stop_inproc_server")

}  // namespace

PyMethodDef start_inproc_server_def = {
    "_start_inproc_server", PENNOCK_FN(py_start_inproc_server),
    "_start_inproc_server()\n--\n\n"
    "Start the Flask server in-process (frozen PyInstaller exe mode).\n\n"
    "A frozen build has no separate interpreter and no quorvane_server.py on\n"
    "disk, so the WSGI app is imported and served here: one threaded werkzeug\n"
    "server per listen address, each on a daemon thread, while the tray loop\n"
    "keeps the process alive. IPv6 listeners are IPv6-only so that the IPv4\n"
    "entry keeps serving IPv4 clients on the same port."};

PyMethodDef stop_inproc_server_def = {"_stop_inproc_server", PENNOCK_FN(py_stop_inproc_server),
                                      "_stop_inproc_server()\n--\n\nStop the in-process Flask server (frozen-exe mode)."};

}  // namespace pennock
