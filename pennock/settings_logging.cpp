// pennock: the tray log, the service port setting and the loopback port probe.
#include "pennock.hpp"

using pyh::Ref;

namespace pennock {
namespace {

// This is int(text). Non-numeric or empty text raises ValueError, which is passed on to the
// caller.
Ref int_of(PyObject* text) { return pyh::call(reinterpret_cast<PyObject*>(&PyLong_Type), Ref::borrow(text)); }

Ref port_from_dotenv(PyObject* module) {
    // APP_DIR is used as a Path, and `/` joins ".env" to it. A missing file gives an empty Ref.
    Ref env_file = pyh::check(PyNumber_TrueDivide(pyh::global(module, "APP_DIR").get(), pyh::str(".env").get()));
    if (!pyh::truthy(pyh::call_method(env_file.get(), "exists").get())) return Ref();
    Ref f = pyh::call_kw(pyh::global(module, "open").get(), {env_file.get(), pyh::str("r").get()},
                         {{"encoding", pyh::str("utf-8").get()}});
    // with_closing closes the file on every way out, including an early return or a throw.
    return pyh::with_closing(f.get(), [&] {
        Ref key = pyh::str("QUORVANE_PORT=");
        Ref it = pyh::check(PyObject_GetIter(f.get()));
        while (Ref line = Ref(PyIter_Next(it.get()))) {
            line = pyh::call_method(line.get(), "strip");
            // Only lines that start exactly with "QUORVANE_PORT=" after stripping match, and the
            // first match decides. "QUORVANE_PORT=8080 " gives 8080, "QUORVANE_PORT = 8080" is
            // skipped, and "QUORVANE_PORT=" raises ValueError.
            if (!pyh::truthy(pyh::call_method(line.get(), "startswith", key).get())) continue;
            Ref parts = pyh::call_method(line.get(), "split", pyh::str("="), pyh::integer(1));
            Ref value = pyh::check(PySequence_GetItem(parts.get(), 1));
            return int_of(pyh::call_method(value.get(), "strip").get());
        }
        // This separates a read error from the end of the file.
        if (PyErr_Occurred()) throw pyh::PyError{};
        return Ref();
    });
}

Ref read_port_from_env(PyObject* module) {
    Ref env = pyh::attr(pyh::global(module, "os").get(), "environ");
    Ref raw = pyh::call_method(env.get(), "get", pyh::str("QUORVANE_PORT"), pyh::str(""));
    Ref text = pyh::call_method(raw.get(), "strip");
    // A non-blank QUORVANE_PORT in the environment takes precedence over .env. A ValueError from
    // it falls through to .env; any other error propagates.
    if (pyh::truthy(text.get())) {
        Ref port(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), text.get()));
        if (port) return port;
        if (!pyh::matches(PyExc_ValueError)) throw pyh::PyError{};
        PyErr_Clear();
    }
    try {
        if (Ref port = port_from_dotenv(module)) return port;
    } catch (const pyh::PyError&) {
        // Any Exception from .env (unreadable file, bad number) is ignored and the default is
        // used.
        if (!catch_exception()) throw;
    }
    return pyh::integer(12345);
}

void append_record(PyObject* module, PyObject* path, PyObject* record) {
    // Mode "a" creates the file when it is missing. with_closing closes it even when the write
    // fails.
    Ref f = pyh::call_kw(pyh::global(module, "open").get(), {path, pyh::str("a").get()},
                         {{"encoding", pyh::str("utf-8").get()}});
    pyh::with_closing(f.get(), [&] { return pyh::call_method(f.get(), "write", Ref::borrow(record)); });
}

// The per-user log, read anew at each use: on Windows %LOCALAPPDATA%\Quorvane\pennock.log (the
// profile's AppData\Local when the variable is unset); elsewhere $XDG_STATE_HOME/quorvane/pennock.log,
// ~/.local/state when the variable is unset, empty or relative (as the XDG base directory rules say).
Ref user_log_path(PyObject* module) {
    Ref env = pyh::attr(pyh::global(module, "os").get(), "environ");
    Ref path_type = pyh::global(module, "Path");
    const bool windows = on_windows(module);
    Ref value = pyh::call_method(env.get(), "get", pyh::str(windows ? "LOCALAPPDATA" : "XDG_STATE_HOME"), pyh::str(""));
    Ref base;
    if (pyh::truthy(value.get())) {
        base = pyh::call(path_type, value);
        // A relative XDG_STATE_HOME is dropped. On Windows any non-empty LOCALAPPDATA is used as
        // given. For example, XDG_STATE_HOME="state" leads to ~/.local/state/quorvane/pennock.log.
        if (!windows && !pyh::truthy(pyh::call_method(base.get(), "is_absolute").get())) base = Ref();
    }
    if (!base) {
        Ref home = pyh::call_method(path_type.get(), "home");
        base = windows ? pyh::call_method(home.get(), "joinpath", pyh::str("AppData"), pyh::str("Local"))
                       : pyh::call_method(home.get(), "joinpath", pyh::str(".local"), pyh::str("state"));
    }
    return pyh::call_method(base.get(), "joinpath", pyh::str(windows ? "Quorvane" : "quorvane"), pyh::str("pennock.log"));
}

Ref log_impl(PyObject* module, PyObject* message, PyObject* level) {
    Ref now = pyh::call_method(pyh::global(module, "datetime").get(), "now");
    Ref stamp = pyh::call_method(now.get(), "strftime", pyh::str("%Y-%m-%d %H:%M:%S"));
    // The line is "[stamp] [LEVEL] message", with the local time to the second. %U requires both
    // `level` and `message` to be str, which py_log enforces.
    Ref line = pyh::check(PyUnicode_FromFormat("[%S] [%U] %U", stamp.get(), level, message));
    // The console print is skipped when IS_PYTHONW is true, and an Exception from print is ignored
    // so the file record is still written.
    if (!pyh::truthy(pyh::global(module, "IS_PYTHONW").get())) {
        try {
            pyh::call(pyh::global(module, "print"), line);
        } catch (const pyh::PyError&) {
            if (!catch_exception()) throw;
        }
    }
    Ref record = pyh::check(PyUnicode_Concat(line.get(), pyh::str("\n").get()));
    try {
        append_record(module, pyh::global(module, "LOG_FILE").get(), record.get());
    } catch (const pyh::PyError&) {
        // The error type must be read before catch_exception clears it. Only an OSError leads to
        // the per-user fallback; any other Exception drops the record.
        bool unwritable = pyh::matches(PyExc_OSError);
        if (!catch_exception()) throw;
        if (unwritable) {
            // An installation folder that cannot be written (Program Files): the per-user log instead,
            // so the record is not lost; dropped only when that fails too.
            try {
                Ref user_log = user_log_path(module);
                Ref folder = pyh::attr(user_log.get(), "parent");
                pyh::call_kw(pyh::attr(folder.get(), "mkdir").get(), {},
                             {{"parents", Py_True}, {"exist_ok", Py_True}});
                append_record(module, user_log.get(), record.get());
            } catch (const pyh::PyError&) {
                if (!catch_exception()) throw;
            }
        }
    }
    return pyh::none();
}

// Any Exception, from making the socket to connecting, gives False.
Ref check_port_listening(PyObject* module) {
    try {
        Ref socket = pyh::import("socket");
        Ref s = pyh::call(pyh::attr(socket.get(), "socket"), pyh::attr(socket.get(), "AF_INET"),
                          pyh::attr(socket.get(), "SOCK_STREAM"));
        return pyh::with_closing(s.get(), [&] {
            pyh::call_method(s.get(), "settimeout", pyh::integer(1));
            Ref addr = pyh::tuple(pyh::str("127.0.0.1"), pyh::global(module, "SERVICE_PORT"));
            Ref rc = pyh::call_method(s.get(), "connect_ex", addr);
            return pyh::boolean(pyh::equal(rc.get(), pyh::integer(0).get()));
        });
    } catch (const pyh::PyError&) {
        if (!catch_exception()) throw;
        return pyh::boolean(false);
    }
}

PENNOCK_NOARGS(read_port_from_env, "_read_port_from_env")
PENNOCK_NOARGS(check_port_listening, "_check_port_listening")

PyObject* py_log(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyh::guard([&] {
        auto a = pyh::parse(pyh::signature<1>("log", "message", "level"), args, nargs, kwnames);
        pyh::require_exact(a[0], &PyUnicode_Type, "log", "message");
        // The level defaults to "INFO". Both values must be exact str, subclasses rejected.
        Ref level = a[1] ? Ref::borrow(a[1]) : pyh::str("INFO");
        pyh::require_exact(level.get(), &PyUnicode_Type, "log", "level");
        return log_impl(module, a[0], level.get());
    });
}

}  // namespace

// LOG_FILE: "pennock.log" beside the module; in a frozen build beside the executable instead, made
// absolute (links not resolved), because the one-file loader removes the module's folder at exit.
Ref log_file_path(PyObject* module, PyObject* app_dir) {
    Ref dir = Ref::borrow(app_dir);
    // Outside a frozen build the app_dir passed in is used as it stands. A relative executable
    // path is made absolute against the working folder at the time of the call.
    if (frozen(module)) {
        Ref exe = pyh::attr(pyh::global(module, "sys").get(), "executable");
        Ref exe_path = pyh::call(pyh::global(module, "Path"), exe);
        dir = pyh::call_method(pyh::attr(exe_path.get(), "parent").get(), "absolute");
    }
    return pyh::check(PyNumber_TrueDivide(dir.get(), pyh::str("pennock.log").get()));
}

// Per the docstring, the 12345 fallback matches the service's own default port.
PyMethodDef read_port_from_env_def = {
    "_read_port_from_env", PENNOCK_FN(py_read_port_from_env),
    "_read_port_from_env()\n--\n\n_read_port_from_env() -> int\n\n"
    "Read QUORVANE_PORT from environment or .env file, fallback to 12345.\n\n"
    "Default 12345 matches quorvane_server.py's default (utils.PORT), so the\n"
    "tray-shipped service and the pip-installed console script share the same\n"
    "port and the auto-opened browser URL is always http://localhost:12345."};

PyMethodDef log_def = {"log", PENNOCK_FN(py_log),
                       "log(message, level='INFO')\n--\n\nlog(str message: str, str level: str = 'INFO')\n\nLog message to console and file"};

PyMethodDef check_port_listening_def = {
    "_check_port_listening", PENNOCK_FN(py_check_port_listening),
    "_check_port_listening()\n--\n\n_check_port_listening() -> bool\n\nCheck if the service port is being listened on."};

}  // namespace pennock
