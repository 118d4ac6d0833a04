// Declarations shared by the units of the pennock module.
#pragma once
#include "pyhelp.hpp"

namespace pennock {

// Per-module state (see module.cpp for traverse/clear).
struct State {
    PyTypeObject* anchor;       // defining class of the methods of run-time classes
    PyObject* service_lock;     // threading.RLock serialising start/stop/restart
    PyObject* ipv6_server;      // IPv6OnlyThreadedServer, made at the first in-process start
    PyObject* exclusive_server; // ExclusiveThreadedServer (Windows), made at the first start there
    PyObject* serve_threads;    // {server: the thread serving it} of the in-process servers
    PyObject* service_child;    // the Popen of the last child service started (see spawn_service)
    PyObject* connections;      // {server: {accepted socket: the thread answering on it}}, in-process

    // Every member, for traverse and clear.
    std::array<PyObject**, 7> members() noexcept {
        return {{reinterpret_cast<PyObject**>(&anchor), &service_lock, &ipv6_server, &exclusive_server, &serve_threads,
                 &service_child, &connections}};
    }
};
inline State* state(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// Module functions are METH_FASTCALL|METH_KEYWORDS with the module as `self`.
#define PENNOCK_FN(fn) pyh::cfunction(fn), METH_FASTCALL | METH_KEYWORDS
// py_<fn>: the entry point of the parameterless module function `name`, whose body is fn(module).
#define PENNOCK_NOARGS(fn, name)                                                                   \
    PyObject* py_##fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
        return pyh::without_args<fn>(name, module, args, nargs, kwnames);                            \
    }

// Shared helpers of the units (common.cpp-free: all inline).

// log(message) or log(message, level) through the module's current `log`.
inline void log(PyObject* module, PyObject* message, const char* level = nullptr) {
    pyh::Ref fn = pyh::global(module, "log");
    if (level)
        pyh::call(fn, pyh::Ref::borrow(message), pyh::str(level));
    else
        pyh::call(fn, pyh::Ref::borrow(message));
}
inline void log(PyObject* module, const char* message, const char* level = nullptr) {
    log(module, pyh::str(message).get(), level);
}
template <class... A>
void logf(PyObject* module, const char* level, const char* fmt, A... a) {
    pyh::Ref msg = pyh::check(PyUnicode_FromFormat(fmt, a...));
    log(module, msg.get(), level);
}

// os.name == "nt", read anew at every call (tests rebind the module's `os`).
inline bool on_windows(PyObject* module) {
    pyh::Ref name = pyh::attr(pyh::global(module, "os").get(), "name");
    return pyh::equal(name.get(), pyh::str("nt").get());
}

// getattr(sys, "frozen", False), read anew at every call.
inline bool frozen(PyObject* module) {
    pyh::Ref sys = pyh::global(module, "sys");
    pyh::Ref f = pyh::attr_opt(sys.get(), "frozen");
    return f && pyh::truthy(f.get());
}

// time.sleep(seconds) through the module's current `time`.
inline void sleep(PyObject* module, PyObject* seconds) {
    pyh::call_method(pyh::global(module, "time").get(), "sleep", seconds);
}

// name() for the module's current binding of `name`.
inline pyh::Ref call_global(PyObject* module, const char* name) { return pyh::call(pyh::global(module, name)); }

// `except Exception:` — true (and the error cleared into `out` when given) when the raised exception
// is an Exception; anything else stays raised for the caller to rethrow.
inline bool catch_exception(pyh::Ref* out = nullptr) {
    if (!pyh::matches(PyExc_Exception)) return false;
    PyObject* exc = PyErr_GetRaisedException();
    if (out) *out = pyh::Ref(exc); else Py_XDECREF(exc);
    return true;
}

// settings_logging.cpp
extern PyMethodDef read_port_from_env_def;   // _read_port_from_env
extern PyMethodDef log_def;                  // log
extern PyMethodDef check_port_listening_def; // _check_port_listening
pyh::Ref log_file_path(PyObject* module, PyObject* app_dir);   // the value of LOG_FILE at import
// service_control.cpp
extern PyMethodDef get_python_exe_def;       // _get_python_exe
extern PyMethodDef is_app_process_def;       // _is_app_process
extern PyMethodDef get_server_state_def;
extern PyMethodDef get_server_pid_def;
extern PyMethodDef kill_server_processes_def;
extern PyMethodDef start_server_def;
extern PyMethodDef stop_server_def;
extern PyMethodDef restart_server_def;
extern PyMethodDef open_ide_def;
// inproc_host.cpp
extern PyMethodDef start_inproc_server_def;  // _start_inproc_server
extern PyMethodDef stop_inproc_server_def;   // _stop_inproc_server
// status_icons.cpp
extern PyMethodDef draw_icon_image_def;      // _draw_icon_image
extern PyMethodDef create_running_icon_def;
extern PyMethodDef create_stopped_icon_def;
// autostart.cpp
extern PyMethodDef check_autostart_def;
extern PyMethodDef toggle_autostart_def;
// tray_controller.cpp: builds the TrayManager class for `module`
pyh::Ref make_tray_manager_class(PyObject* module);
// entry_point.cpp
extern PyMethodDef main_def;

}  // namespace pennock
