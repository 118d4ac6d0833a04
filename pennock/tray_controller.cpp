// TrayManager: the tray icon, its menu, the status monitor and the browser auto-open.
#include "pennock.hpp"

using pyh::Ref;

namespace pennock {
namespace {

// These are the two state strings `self.state` is compared with. `state` is whatever
// `get_server_state` returns, and a value equal to neither counts as not running and not stopped.
constexpr const char* kRunning = "running";
constexpr const char* kStopped = "stopped";

// log(prefix + str(exc), level) for the exception being handled.
void log_failure(PyObject* module, const char* prefix, const char* level) {
    // Reads the exception currently being handled, so it is called only inside catch blocks where
    // the Python error is still set. The text logged is `prefix` followed by `str(exc)`.
    pyh::SavedError err;
    Ref text = pyh::to_str(err.get());
    log(module, pyh::concat({pyh::str(prefix).get(), text.get()}).get(), level);
}

// Uses Python `==`, so a str subclass, or any object that compares equal to the string, matches.
bool state_is(PyObject* self, const char* value) {
    Ref state = pyh::attr(self, "state");
    return pyh::equal(state.get(), pyh::str(value).get());
}

// The threads are daemons, so one still running does not keep the process alive after the tray
// loop ends. The thread object is returned so `run()` can join the monitor.
Ref start_daemon(PyObject* module, PyObject* target) {
    Ref thread_cls = pyh::attr(pyh::global(module, "threading").get(), "Thread");
    Ref thread = pyh::call_kw(thread_cls.get(), {}, {{"target", target}, {"daemon", Py_True}});
    pyh::call_method(thread.get(), "start");
    return thread;
}

void set_icon_attr(PyObject* self, const char* name, PyObject* value) {
    // `self.icon` is None until `run()` creates it, so callers test it for truth before using
    // this.
    pyh::set_attr(pyh::attr(self, "icon").get(), name, value);
}

// What a menu shows depends on the icon it hangs on, `state` and `_autostart_enabled`: the menu is
// built anew only when one of them differs from those the current menu was built for, recorded in
// `_menu_built_for` as (icon, state, _autostart_enabled). Assigning a menu destroys the native menu
// of the Windows tray even while the user has it open, and the open menu stops reacting.
constexpr const char* kMenuRecord = "_menu_built_for";

Ref menu_key(PyObject* self) {
    // The field order must match the tuple `run()` stores directly when it creates the first icon,
    // or the first refresh would always rebuild the menu.
    return pyh::tuple(pyh::attr(self, "icon"), pyh::attr(self, "state"), pyh::attr(self, "_autostart_enabled"));
}

// ---- methods ------------------------------------------------------------------------------------

struct Call {
    // The module the wrapper is bound to; every global lookup inside a body goes through it.
    PyObject* module;
    // The first parsed argument, the `TrayManager` instance.
    PyObject* self;
};

// The methods are plain fast-call functions bound to the module, as module functions are (see
// make_class), not METH_METHOD ones: 3.12 reads __doc__ of a METH_METHOD function as None, which would
// hide the methods' docstrings from help().
template <std::size_t N, class F>
PyObject* method(const pyh::Signature<N>& sig, PyObject* mod, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, F&& body) {
    // `parse` fills `a` from positional and keyword arguments by name. The bodies read only
    // `a[0]`, which is self.
    return pyh::guard([&] {
        auto a = pyh::parse(sig, args, nargs, kwnames);
        return body(Call{mod, a[0]});
    });
}

// Defines `fn` as the fast-call wrapper of `fn##_body`. The signature is named "TrayManager." plus
// `pyname`, which appears in argument errors. Parameter names after self, such as icon and item on
// the menu handlers, are accepted and ignored by the bodies.
#define TRAY_METHOD(fn, pyname, ...)                                                                       \
    PyObject* fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {             \
        const auto sig = pyh::signature<1>("TrayManager." pyname, __VA_ARGS__);                   \
        return method(sig, module, args, nargs, kwnames, fn##_body);                                        \
    }

Ref init_body(const Call& c) {
    // The instance has no icon yet and starts as "stopped". `running` is the flag the status
    // monitor loop tests, and the auto-start flag read here is read again on every icon refresh.
    pyh::set_attr(c.self, "icon", Py_None);
    pyh::set_attr(c.self, "state", pyh::str(kStopped).get());
    pyh::set_attr(c.self, "running", Py_True);
    pyh::set_attr(c.self, "_autostart_enabled", call_global(c.module, "check_autostart").get());
    return pyh::none();
}
TRAY_METHOD(init, "__init__", "self")

Ref status_text_body(const Call& c) {
    // Only a state equal to the running string shows the first label; every other value shows the
    // second.
    return pyh::str(state_is(c.self, kRunning) ? "运行状态: ● 已运行" : "运行状态: ○ 已停止");
}
TRAY_METHOD(status_text, "_status_text", "self")

Ref autostart_text_body(const Call& c) {
    Ref enabled = pyh::attr(c.self, "_autostart_enabled");
    // Picks one of two fixed labels by the truth of the cached `_autostart_enabled` flag.
    return pyh::str(pyh::truthy(enabled.get()) ? "开机启动: ✓ 已启用" : "开机启动:   未启用");
}
TRAY_METHOD(autostart_text, "_autostart_text", "self")

// The menu's text callables and its do-nothing action: any positional arguments (the tray library
// passes the menu item), no keywords.
PyObject* status_label(PyObject* self, PyObject* const*, Py_ssize_t, PyObject* kwnames) {
    // Bound to the instance through `PyCFunction_NewEx`, so the menu item holds a callable rather
    // than a fixed string, and each call re-reads `_status_text` from the current state.
    return pyh::guard([&] {
        pyh::no_keywords("<lambda>", kwnames);
        return pyh::call_method(self, "_status_text");
    });
}
PyObject* autostart_label(PyObject* self, PyObject* const*, Py_ssize_t, PyObject* kwnames) {
    return pyh::guard([&] {
        pyh::no_keywords("<lambda>", kwnames);
        return pyh::call_method(self, "_autostart_text");
    });
}
// Created with a null self; it is the action of the disabled status entry.
PyObject* do_nothing(PyObject*, PyObject* const*, Py_ssize_t, PyObject* kwnames) {
    return pyh::guard([&] {
        pyh::no_keywords("<lambda>", kwnames);
        return pyh::none();
    });
}

// Definitions shared by every `create_menu` call. Each callable built from them reports the name
// `<lambda>`.
PyMethodDef status_label_def = {"<lambda>", pyh::cfunction(status_label), METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef autostart_label_def = {"<lambda>", pyh::cfunction(autostart_label), METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef do_nothing_def = {"<lambda>", pyh::cfunction(do_nothing), METH_FASTCALL | METH_KEYWORDS, nullptr};

Ref create_menu_body(const Call& c) {
    Ref menu_cls = pyh::global(c.module, "Menu");
    Ref item = pyh::global(c.module, "Item");
    Ref sep = pyh::attr(menu_cls.get(), "SEPARATOR");
    auto entry = [&](const char* text, const char* handler) {
        return pyh::call(item, pyh::str(text), pyh::attr(c.self, handler));
    };
    // The label callables are bound to this instance afresh for each menu. The status entry is
    // created with `enabled=False`, so its no-op action is not offered for clicking.
    Ref status_label_fn = pyh::check(PyCFunction_NewEx(&status_label_def, c.self, nullptr));
    Ref noop = pyh::check(PyCFunction_NewEx(&do_nothing_def, nullptr, nullptr));
    Ref autostart_label_fn = pyh::check(PyCFunction_NewEx(&autostart_label_def, c.self, nullptr));
    // Ten positional items in display order: status, auto-start toggle, start, stop, open IDE and
    // exit, with `Menu.SEPARATOR` between the groups. The same `sep` reference appears four times.
    const std::array<Ref, 10> entries = {{
        pyh::call_kw(item.get(), {status_label_fn.get(), noop.get()}, {{"enabled", Py_False}}),
        sep,
        pyh::call(item, autostart_label_fn, pyh::attr(c.self, "_on_toggle_autostart")),
        sep,
        entry("启动服务", "_on_start"),
        entry("停止服务", "_on_stop"),
        sep,
        entry("打开 IDE", "_on_open_ide"),
        sep,
        entry("退出", "_on_exit"),
    }};
    constexpr std::size_t n = std::tuple_size<decltype(entries)>::value;
    // With `PY_VECTORCALL_ARGUMENTS_OFFSET` the callee may temporarily overwrite the slot before
    // the first argument. The array is therefore n + 1 = 11 long, the call starts at `argv + 1`,
    // and the count is 10 with the flag ORed in.
    std::array<PyObject*, n + 1> argv{};  // argv[0] free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET)
    for (std::size_t i = 0; i < n; ++i) argv[i + 1] = entries[i].get();
    return pyh::check(PyObject_Vectorcall(menu_cls.get(), argv.data() + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
TRAY_METHOD(create_menu, "create_menu", "self")

Ref on_start_body(const Call& c) {
    // Checks the state recorded at the last refresh, not a fresh query. A falsy `start_server`
    // result is logged as an error and leaves the icon untouched.
    if (state_is(c.self, kRunning)) {
        log(c.module, "Service already running");
        return pyh::none();
    }
    if (pyh::truthy(call_global(c.module, "start_server").get()))
        pyh::call_method(c.self, "_update_status");
    else
        log(c.module, "Failed to start service", "ERROR");
    return pyh::none();
}
TRAY_METHOD(on_start, "_on_start", "self", "icon", "item")

Ref on_stop_body(const Call& c) {
    if (state_is(c.self, kStopped)) {
        log(c.module, "Service already stopped");
        return pyh::none();
    }
    // Only a truthy `stop_server` result triggers an immediate refresh. Otherwise the icon keeps
    // its state until the monitor's next update, and nothing is logged.
    if (pyh::truthy(call_global(c.module, "stop_server").get())) pyh::call_method(c.self, "_update_status");
    return pyh::none();
}
TRAY_METHOD(on_stop, "_on_stop", "self", "icon", "item")

Ref on_open_ide_body(const Call& c) {
    // When the service is not running, it is started, the icon is refreshed, and the thread waits
    // 2 seconds. `open_ide` is called after the wait whatever `start_server` returned.
    if (!state_is(c.self, kRunning)) {
        log(c.module, "Service not running, starting before opening IDE...");
        call_global(c.module, "start_server");
        pyh::call_method(c.self, "_update_status");
        sleep(c.module, pyh::integer(2).get());
    }
    call_global(c.module, "open_ide");
    return pyh::none();
}
TRAY_METHOD(on_open_ide, "_on_open_ide", "self", "icon", "item")

Ref on_toggle_autostart_body(const Call& c) {
    // The toggle's return value becomes the flag. `_refresh_icon` then re-reads `check_autostart`,
    // and because the flag is part of the menu key, a changed value rebuilds the menu with the new
    // label.
    pyh::set_attr(c.self, "_autostart_enabled", call_global(c.module, "toggle_autostart").get());
    pyh::call_method(c.self, "_refresh_icon");
    return pyh::none();
}
TRAY_METHOD(on_toggle_autostart, "_on_toggle_autostart", "self", "icon", "item")

// The tray must stay leavable when stopping the service fails: the monitor flag is cleared and the
// icon stopped first, then the failure goes on to the caller.
Ref on_exit_body(const Call& c) {
    log(c.module, "Exiting: stopping service and tray manager...");
    // Holds the `stop_server` exception, taken out of the error indicator so the cleanup below
    // runs with no error set.
    Ref failure;
    try {
        call_global(c.module, "stop_server");
    } catch (const pyh::PyError&) {
        failure = Ref(PyErr_GetRaisedException());
    }
    try {
        // Cleared before the icon is stopped, so the monitor loop ends even if stopping the icon
        // raises.
        pyh::set_attr(c.self, "running", Py_False);
        if (pyh::truthy(pyh::attr(c.self, "icon").get())) {
            set_icon_attr(c.self, "visible", Py_False);
            pyh::call_method(pyh::attr(c.self, "icon").get(), "stop");
        }
    } catch (const pyh::PyError&) {
        // When cleanup also fails, the earlier `stop_server` error becomes the `__context__` of
        // the new one, as Python's implicit chaining would record it. `PyException_SetContext`
        // steals the reference handed to it by `release()`.
        if (failure) {
            PyObject* exc = PyErr_GetRaisedException();
            PyException_SetContext(exc, failure.release());
            PyErr_SetRaisedException(exc);
        }
        throw;
    }
    if (failure) {
        // Cleanup succeeded, so the `stop_server` error itself is raised again, after `running` is
        // already false and the icon stopped.
        PyErr_SetRaisedException(failure.release());
        throw pyh::PyError{};
    }
    return pyh::none();
}
TRAY_METHOD(on_exit, "_on_exit", "self", "icon", "item")

Ref update_status_body(const Call& c) {
    // The value returned by `get_server_state` is stored as it is; `state_is` later compares it
    // with the two state strings.
    pyh::set_attr(c.self, "state", call_global(c.module, "get_server_state").get());
    pyh::call_method(c.self, "_refresh_icon");
    return pyh::none();
}
TRAY_METHOD(update_status, "_update_status", "self")

Ref refresh_icon_body(const Call& c) {
    // Returns without effect until `run()` has created the icon.
    if (!pyh::truthy(pyh::attr(c.self, "icon").get())) return pyh::none();
    if (state_is(c.self, kRunning)) {
        Ref pid = call_global(c.module, "get_server_pid");
        Ref title = pyh::str("Quorvane - 运行中");
        // The PID suffix is added only for a truthy pid. For example, pid 1234 gives the running
        // title followed by " (PID: 1234)".
        if (pyh::truthy(pid.get()))
            title = pyh::concat({title.get(), pyh::str(" (PID: ").get(), pyh::to_str(pid.get()).get(), pyh::str(")").get()});
        set_icon_attr(c.self, "title", title.get());
        // A new picture is built through the module's `create_*` globals and assigned on every
        // refresh, even when the state has not changed.
        set_icon_attr(c.self, "icon", call_global(c.module, "create_running_icon").get());
    } else {
        set_icon_attr(c.self, "title", pyh::str("Quorvane - 已停止").get());
        set_icon_attr(c.self, "icon", call_global(c.module, "create_stopped_icon").get());
    }
    // Auto-start is read again so that changes made outside the menu show up. This read must come
    // before `menu_key`, which includes the flag.
    pyh::set_attr(c.self, "_autostart_enabled", call_global(c.module, "check_autostart").get());
    Ref key = menu_key(c.self);
    Ref built_for = pyh::attr_opt(c.self, kMenuRecord);
    // A missing record, for which `attr_opt` gives null, or a changed key rebuilds the menu. The
    // record is stored only after the menu assignment succeeds, so a failed assignment is retried
    // on the next refresh.
    if (!built_for || !pyh::equal(built_for.get(), key.get())) {
        set_icon_attr(c.self, "menu", pyh::call_method(c.self, "create_menu").get());
        pyh::set_attr(c.self, kMenuRecord, key.get());
    }
    return pyh::none();
}
TRAY_METHOD(refresh_icon, "_refresh_icon", "self")

Ref status_monitor_body(const Call& c) {
    // Loops until `_on_exit` clears `running`. Each cycle refreshes and then sleeps 3 seconds, so
    // the cleared flag is seen within about one cycle.
    while (pyh::truthy(pyh::attr(c.self, "running").get())) {
        try {
            pyh::call_method(c.self, "_update_status");
        } catch (const pyh::PyError&) {
            // `Exception` subclasses are logged and the loop continues. Other exceptions, such as
            // `SystemExit` or `KeyboardInterrupt`, end the thread.
            if (!pyh::matches(PyExc_Exception)) throw;
            log_failure(c.module, "Status monitor error: ", "ERROR");
        }
        sleep(c.module, pyh::integer(3).get());
    }
    return pyh::none();
}
TRAY_METHOD(status_monitor, "_status_monitor", "self")

// The one-shot browser opener started by run(): waits up to ten seconds for the service port.
PyObject* auto_open_browser(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return pyh::guard([&] {
        pyh::parse(pyh::signature<0>("_auto_open_browser"), args, nargsf, kwnames);
        Ref half = pyh::check(PyFloat_FromDouble(0.5));
        // Twenty polls 0.5 s apart give the 10-second budget. Once the port answers, a further 0.5
        // s wait comes before `open_ide`. The function returns after that single attempt whether
        // or not it succeeds.
        for (int i = 0; i < 20; ++i) {
            if (pyh::truthy(call_global(module, "_check_port_listening").get())) {
                sleep(module, half.get());
                try {
                    call_global(module, "open_ide");
                    log(module, "Auto-opened IDE in browser");
                } catch (const pyh::PyError&) {
                    if (!pyh::matches(PyExc_Exception)) throw;
                    log_failure(module, "Auto-open browser failed: ", "WARN");
                }
                return pyh::none();
            }
            sleep(module, half.get());
        }
        log(module, "Auto-open: service did not become ready in 10s, skipping", "WARN");
        return pyh::none();
    });
}
PyMethodDef auto_open_browser_def = {"_auto_open_browser", pyh::cfunction(auto_open_browser),
                                     METH_FASTCALL | METH_KEYWORDS,
                                     "_auto_open_browser()\n--\n\nWait for port to be listening, then open browser."};

Ref run_body(const Call& c) {
    PyObject* m = c.module;
    log(m, "==================================================");
    log(m, "Quorvane Tray Manager starting...");
    log(m, pyh::concat({pyh::str("App directory: ").get(), pyh::to_str(pyh::global(m, "APP_DIR").get()).get()}).get());
    log(m, pyh::concat({pyh::str("Service script: ").get(), pyh::to_str(pyh::global(m, "START_SCRIPT").get()).get()}).get());
    // Each configured path and port is logged through `str()`, so a non-str value such as an int
    // or a path object also prints.
    log(m, pyh::concat({pyh::str("Service port: ").get(), pyh::to_str(pyh::global(m, "SERVICE_PORT").get()).get()}).get());

    // The first icon shows the stopped picture and a starting title. The menu record is stored
    // here from the same state and flag that `create_menu` saw, so the first `_refresh_icon`
    // rebuilds the menu only if one of them has changed.
    Ref picture = call_global(m, "create_stopped_icon");
    Ref state = pyh::attr(c.self, "state");
    Ref autostart = pyh::attr(c.self, "_autostart_enabled");
    Ref menu = pyh::call_method(c.self, "create_menu");
    Ref icon_cls = pyh::attr(pyh::global(m, "pystray").get(), "Icon");
    Ref icon = pyh::call(icon_cls, pyh::str("quorvane"), picture, pyh::str("Quorvane - 启动中..."), menu);
    pyh::set_attr(c.self, "icon", icon.get());
    pyh::set_attr(c.self, kMenuRecord, pyh::tuple(icon, state, autostart).get());

    log(m, "Auto-starting Quorvane service...");
    // The result of `start_server` decides only whether the browser opener starts.
    // `_update_status` runs either way and shows the real state.
    Ref started = call_global(m, "start_server");
    pyh::call_method(c.self, "_update_status");

    if (pyh::truthy(started.get())) {
        Ref env = pyh::attr(pyh::global(m, "os").get(), "environ");
        // Any non-empty value of this environment variable stops the browser opener from starting.
        Ref no_auto_open = pyh::call_method(env.get(), "get", pyh::str("QUORVANE_NO_AUTO_OPEN"));
        if (!pyh::truthy(no_auto_open.get())) {
            Ref modname = pyh::check(PyModule_GetNameObject(m));
            // The opener is bound to the module, with the module name as its `__module__`, and
            // runs once on a daemon thread.
            Ref opener = pyh::check(PyCFunction_NewEx(&auto_open_browser_def, m, modname.get()));
            start_daemon(m, opener.get());
        }
    }
    Ref monitor_target = pyh::attr(c.self, "_status_monitor");
    // The monitor starts after the first status update. Its thread object is kept so the exit path
    // below can join it.
    Ref monitor = start_daemon(m, monitor_target.get());

    log(m, "Tray icon is now active. Right-click for menu.");
    try {
        // `icon.run()` blocks until the tray loop ends. An `Exception` from it is logged and
        // `run()` goes on to the join check; other exceptions propagate.
        pyh::call_method(pyh::attr(c.self, "icon").get(), "run");
    } catch (const pyh::PyError&) {
        if (!pyh::matches(PyExc_Exception)) throw;
        log_failure(m, "Tray icon error: ", "ERROR");
    }
    // Left through the exit entry (the monitor's flag is cleared): let the monitor see the flag and
    // end before run() returns, so its last cycle finishes while the interpreter is whole rather than
    // the thread being ended inside its sleep. Bounded: one cycle is a status query and a 3-second
    // sleep.
    if (!pyh::truthy(pyh::attr(c.self, "running").get()))
        pyh::call_method(monitor.get(), "join", pyh::check(PyFloat_FromDouble(10.0)));
    return pyh::none();
}
TRAY_METHOD(run, "run", "self")

constexpr int kMethodFlags = METH_FASTCALL | METH_KEYWORDS;

// These become the methods of the class built by `make_tray_manager_class`; the all-null entry
// ends the table.
PyMethodDef tray_methods[] = {
    {"__init__", pyh::cfunction(init), kMethodFlags, "__init__(self)\n--\n\nSet up the controller: no icon yet, state \"stopped\", running, and the current auto-start setting."},
    {"_status_text", pyh::cfunction(status_text), kMethodFlags, "_status_text(self)\n--\n\nText of the status menu entry for the last seen service state."},
    {"_autostart_text", pyh::cfunction(autostart_text), kMethodFlags, "_autostart_text(self)\n--\n\nText of the auto-start menu entry for the current setting."},
    {"create_menu", pyh::cfunction(create_menu), kMethodFlags, "create_menu(self)\n--\n\nBuild the tray menu"},
    {"_on_start", pyh::cfunction(on_start), kMethodFlags, "_on_start(self, icon=None, item=None)\n--\n\nMenu handler: start the service unless it already runs, then refresh the icon."},
    {"_on_stop", pyh::cfunction(on_stop), kMethodFlags, "_on_stop(self, icon=None, item=None)\n--\n\nMenu handler: stop the service, then refresh the icon."},
    {"_on_open_ide", pyh::cfunction(on_open_ide), kMethodFlags, "_on_open_ide(self, icon=None, item=None)\n--\n\nMenu handler: open the IDE in the default browser, starting the service first when it is stopped."},
    {"_on_toggle_autostart", pyh::cfunction(on_toggle_autostart), kMethodFlags, "_on_toggle_autostart(self, icon=None, item=None)\n--\n\nMenu handler: switch auto-start at log-on and show the new setting."},
    {"_on_exit", pyh::cfunction(on_exit), kMethodFlags, "_on_exit(self, icon=None, item=None)\n--\n\nMenu handler: stop the service, end the status monitor and leave the tray loop."},
    {"_update_status", pyh::cfunction(update_status), kMethodFlags, "_update_status(self)\n--\n\nRead the service state again, then refresh the icon."},
    {"_refresh_icon", pyh::cfunction(refresh_icon), kMethodFlags, "_refresh_icon(self)\n--\n\nBring the icon title, picture, auto-start flag and menu in line with the state."},
    {"_status_monitor", pyh::cfunction(status_monitor), kMethodFlags, "_status_monitor(self)\n--\n\nRefresh the status every 3 seconds while the tray is running."},
    {"run", pyh::cfunction(run), kMethodFlags, "run(self)\n--\n\nStart the service and the status monitor, then run the tray loop until exit."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

Ref make_tray_manager_class(PyObject* module) {
    // `TrayManager` derives from `object` alone. `make_class` receives the module, the anchor from
    // the module state, the class name, the bases, the docstring and this method table.
    Ref bases = pyh::tuple(Ref::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    return pyh::make_class(module, state(module)->anchor, "TrayManager", bases.get(),
                           "System tray manager for Quorvane", tray_methods);
}

}  // namespace pennock
