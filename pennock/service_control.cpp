// pennock: finding, starting, stopping and restarting the IDE's local web service. Source mode runs
// it as a child interpreter found again by a process scan; frozen mode hosts it in-process and finds
// it by probing the port.
#include "pennock.hpp"

using pyh::Ref;

namespace pennock {
namespace {

// Start, stop and restart may come from the menu thread and the launch thread at once; the host's
// RLock (restart nests the other two) keeps two starts from spawning two services.
class ServiceLock {
public:
    // Takes its own reference to the module's RLock and blocks in acquire(). When the state holds
    // no lock, the guard neither acquires nor releases. If acquire raises, the constructor throws,
    // so the destructor (and its release) does not run for a lock that was never taken.
    explicit ServiceLock(PyObject* module) : lock_(Ref::borrow(state(module)->service_lock)) {
        if (lock_) pyh::call_method(lock_.get(), "acquire");
    }
    // Copying is disabled because two guards from one acquire would release the RLock twice.
    ServiceLock(const ServiceLock&) = delete;
    ServiceLock& operator=(const ServiceLock&) = delete;
    ~ServiceLock() {
        // The destructor may run while an exception unwinds with a Python error still set.
        // SavedError moves that error aside so release() is called with no error pending, and
        // restore() puts it back so the caller's exception is the one that propagates. A failed
        // release cannot be thrown from a destructor, so it is reported as unraisable.
        if (!lock_ || !pyh::alive()) return;
        pyh::SavedError pending;
        Ref released(PyObject_CallMethod(lock_.get(), "release", nullptr));
        if (!released) PyErr_WriteUnraisable(lock_.get());
        pending.restore();
    }

private:
    Ref lock_;
};

// `except (psutil.NoSuchProcess, psutil.AccessDenied):` — clears and returns true on a match.
bool catch_vanished(PyObject* module) {
    // Must be called while an error is raised. The pending error is taken out first so the lookups
    // below run with no error set. On a match it is never restored and stays cleared. Otherwise
    // restore() puts it back for the caller's `throw;`.
    pyh::SavedError exc;
    Ref psutil = pyh::global(module, "psutil");
    for (const char* name : {"NoSuchProcess", "AccessDenied"})
        if (PyErr_GivenExceptionMatches(exc.get(), pyh::attr(psutil.get(), name).get())) return true;
    exc.restore();
    return false;
}

// Asking psutil for just these four fields fills each process's `info` dict, which is_app_process
// reads instead of querying the process again. The iterator is returned so callers can step
// through it with PyIter_Next.
Ref process_iter(PyObject* module) {
    Ref attrs = pyh::list();
    for (const char* a : {"pid", "name", "cmdline", "cwd"}) pyh::append(attrs.get(), pyh::str(a).get());
    Ref procs = pyh::call_method(pyh::global(module, "psutil").get(), "process_iter", attrs);
    return pyh::check(PyObject_GetIter(procs.get()));
}

// Walks the process listing and returns the first process for which _is_app_process is true (an
// empty Ref when none); a process that vanishes or is protected meanwhile is skipped.
Ref find_app_process(PyObject* module) {
    Ref it = process_iter(module);
    // PyIter_Next returns null both when the listing ends and on error. The loop stops either way,
    // and the check after it tells the two apart. _is_app_process is looked up through the module
    // on every process, so a rebinding takes effect.
    while (Ref proc = Ref(PyIter_Next(it.get()))) {
        try {
            if (pyh::truthy(pyh::call(pyh::global(module, "_is_app_process"), proc).get())) return proc;
        } catch (const pyh::PyError&) {
            if (!catch_vanished(module)) throw;
        }
    }
    if (PyErr_Occurred()) throw pyh::PyError{};
    return Ref();
}

// check_rc throws on -1. For a str `part` this is a substring test (as for the lower-cased name);
// for a list it is whole-item membership (as in runs_script_of).
bool contains(PyObject* text, PyObject* part) { return pyh::check_rc(PySequence_Contains(text, part)) != 0; }
bool contains(PyObject* text, const char* part) { return contains(text, pyh::str(part).get()); }
Ref concat(PyObject* a, const char* b) { return pyh::check(PyUnicode_Concat(a, pyh::str(b).get())); }
Ref replace(PyObject* s, const char* from, const char* to) {
    return pyh::call_method(s, "replace", pyh::str(from), pyh::str(to));
}

constexpr const char* kScript = "quorvane_server.py";

// Windows paths name one file whatever their letter case and slashes: there (the module's `os.name`
// is "nt") texts are compared lower-cased with "/" for "\\"; elsewhere as they are.
Ref fold(PyObject* text, bool nt) {
    // Off Windows the text is returned as given, so comparisons there are case- and
    // separator-sensitive. On Windows "C:\Opt\Q" becomes "c:/opt/q".
    if (!nt) return Ref::borrow(text);
    Ref lower = pyh::call_method(text, "lower");
    return replace(lower.get(), "\\", "/");
}

// The script of this installation in the command line: an argument that is the installation folder,
// a separator and the script name, the folder in any of its slash forms. Only an argument naming the
// script counts, and only as a whole path: "/opt/q" claims neither "/srv/opt/q/quorvane_server.py" nor
// "/opt/q2/quorvane_server.py", nor a file of its folder given to another service.
bool runs_script_of(PyObject* args, PyObject* dir, bool nt) {
    Ref seps = pyh::str("/\\");
    Ref wanted = pyh::list();
    Ref forms[3] = {fold(dir, nt), replace(dir, "\\", "/"), replace(dir, "/", "\\")};
    // The folder, stripped of trailing separators, is joined to the script by "/" and by "\\". Off
    // Windows this is done for three spellings of the folder (as given, all "/", all "\\"), giving
    // six candidates; on Windows folding makes one spelling enough. For example, "/opt/q/" off
    // Windows yields "/opt/q/quorvane_server.py" and "/opt/q\quorvane_server.py", among others.
    const std::size_t count = nt ? 1 : 3;  // folded, the first form stands for all
    for (std::size_t i = 0; i < count; ++i) {
        Ref base = pyh::call_method(forms[i].get(), "rstrip", seps);
        for (const char* sep : {"/", "\\"})
            pyh::append(wanted.get(), pyh::concat({base.get(), pyh::str(sep).get(), pyh::str(kScript).get()}).get());
    }
    bool found = false;
    pyh::for_each(args, [&](PyObject* arg) {
        // Each str argument is tested for membership in the list, so it must equal a candidate
        // whole. A substring match would let "/srv/opt/q/quorvane_server.py" through. Non-str
        // arguments are skipped, and the test stops once one matches.
        if (!found && PyUnicode_Check(arg)) found = contains(wanted.get(), fold(arg, nt).get());
    });
    return found;
}

// cwd is the directory itself or lies below it (trailing separators ignored).
bool within_dir(PyObject* cwd_text, PyObject* dir_text, bool nt) {
    Ref seps = pyh::str("/\\");
    Ref c = pyh::call_method(fold(cwd_text, nt).get(), "rstrip", seps);
    Ref d = pyh::call_method(fold(dir_text, nt).get(), "rstrip", seps);
    if (pyh::equal(c.get(), d.get())) return true;
    // The prefixes end in a separator, so a sibling folder with a longer name does not count. With
    // dir "/opt/q/", cwd "/opt/q/sub" is inside, while "/opt/q2" is not (it fails both the
    // equality test and startswith).
    Ref prefixes = pyh::tuple(concat(d.get(), "/"), concat(d.get(), "\\"));
    return pyh::truthy(pyh::call_method(c.get(), "startswith", prefixes).get());
}

bool is_app_process(PyObject* module, PyObject* proc) {
    try {
        // The filters run cheapest first. The process name must be non-empty and contain "python"
        // in any case.
        Ref info = pyh::attr(proc, "info");
        Ref name = pyh::check(PyObject_GetItem(info.get(), pyh::str("name").get()));
        if (!pyh::truthy(name.get())) return false;
        if (!contains(pyh::call_method(name.get(), "lower").get(), "python")) return false;
        Ref args = pyh::check(PyObject_GetItem(info.get(), pyh::str("cmdline").get()));
        // A cmdline psutil could not read comes back empty or None and is treated as no arguments.
        if (!pyh::truthy(args.get())) args = pyh::list();
        Ref line = pyh::call_method(pyh::str(" ").get(), "join", args);
        const bool nt = on_windows(module);
        Ref script = pyh::str(kScript);
        // The joined command line must contain the script name somewhere (folded on Windows). This
        // quickly rejects most interpreters before the exact path tests.
        if (!contains(fold(line.get(), nt).get(), script.get())) return false;
        Ref dir = pyh::to_str(pyh::global(module, "APP_DIR").get());
        if (runs_script_of(args.get(), dir.get(), nt)) return true;
        // Otherwise the script may have been given relative to the working folder. Its name must
        // be the last argument, the interpreter comes before it (hence at least 2 arguments), and
        // the process cwd must be in APP_DIR. For example, ["python", "quorvane_server.py"] with
        // cwd APP_DIR matches.
        Py_ssize_t n = PyObject_Size(args.get());
        if (n < 0) throw pyh::PyError{};
        if (n < 2) return false;
        Ref last = pyh::check(PySequence_GetItem(args.get(), n - 1));
        Ref os_path = pyh::attr(pyh::global(module, "os").get(), "path");
        Ref base = pyh::call_method(os_path.get(), "basename", last);
        if (!pyh::equal(fold(base.get(), nt).get(), script.get())) return false;
        // cwd() is a live psutil call and may raise NoSuchProcess or AccessDenied; the catch below
        // turns these into False.
        Ref cwd = pyh::to_str(pyh::call_method(proc, "cwd").get());
        return within_dir(cwd.get(), dir.get(), nt);
    } catch (const pyh::PyError&) {
        // A process that vanished or is protected counts as not ours; any other error propagates.
        if (catch_vanished(module)) return false;
        throw;
    }
}

// Only an executable ending in "pythonw.exe" (any case) is replaced. The same folder is tried for
// python.exe, then python3.exe, and the first that exists is returned as str. Otherwise
// sys.executable is returned unchanged.
Ref get_python_exe(PyObject* module) {
    Ref exe = pyh::attr(pyh::global(module, "sys").get(), "executable");
    Ref lower = pyh::call_method(exe.get(), "lower");
    if (!pyh::truthy(pyh::call_method(lower.get(), "endswith", pyh::str("pythonw.exe")).get())) return exe;
    Ref dir = pyh::attr(pyh::call(pyh::global(module, "Path"), exe).get(), "parent");
    for (const char* name : {"python.exe", "python3.exe"}) {
        Ref candidate = pyh::check(PyNumber_TrueDivide(dir.get(), pyh::str(name).get()));
        if (pyh::truthy(pyh::call_method(candidate.get(), "exists").get())) return pyh::to_str(candidate.get());
    }
    return exe;
}

Ref get_server_state(PyObject* module) {
    // In frozen mode the service runs in this process, so only the port probe is used.
    if (frozen(module)) return pyh::str(pyh::truthy(call_global(module, "_check_port_listening").get()) ? "running" : "stopped");
    try {
        if (find_app_process(module)) return pyh::str("running");
    } catch (const pyh::PyError&) {
        Ref err;
        // Any Exception from the process scan is logged and reported as "stopped". Anything that
        // is not an Exception, such as KeyboardInterrupt, propagates.
        if (!catch_exception(&err)) throw;
        logf(module, "ERROR", "Error checking server state: %S", err.get());
    }
    return pyh::str("stopped");
}

Ref get_server_pid(PyObject* module) {
    if (frozen(module)) {
        if (!pyh::truthy(call_global(module, "_check_port_listening").get())) return pyh::none();
        // In frozen mode the service is in-process, so while the port answers the PID is this
        // process's own.
        return pyh::call_method(pyh::global(module, "os").get(), "getpid");
    }
    try {
        if (Ref proc = find_app_process(module)) return pyh::attr(proc.get(), "pid");
    } catch (const pyh::PyError&) {
        // In source mode scan errors give None silently, unlike get_server_state, which logs them.
        if (!catch_exception()) throw;
    }
    return pyh::none();
}

Ref kill_server_processes(PyObject* module) {
    long killed = 0;
    // This is the same walk as find_app_process, but it continues past the first match. A process
    // that vanishes between the check and kill() is skipped and not counted, so the count covers
    // only kill() calls that returned.
    Ref it = process_iter(module);
    while (Ref proc = Ref(PyIter_Next(it.get()))) {
        try {
            if (!pyh::truthy(pyh::call(pyh::global(module, "_is_app_process"), proc).get())) continue;
            pyh::call_method(proc.get(), "kill");
            ++killed;
            logf(module, nullptr, "Killed process PID=%S", pyh::attr(proc.get(), "pid").get());
        } catch (const pyh::PyError&) {
            if (!catch_vanished(module)) throw;
        }
    }
    // This separates an iteration error from the end of the listing.
    if (PyErr_Occurred()) throw pyh::PyError{};
    if (killed > 0) logf(module, nullptr, "Killed %ld server process(es)", killed);
    return pyh::integer(killed);
}

// Calls the module's `open` with an explicit UTF-8 encoding, independent of the locale.
Ref open_utf8(PyObject* module, PyObject* path, const char* mode) {
    return pyh::call_kw(pyh::global(module, "open").get(), {path, pyh::str(mode).get()},
                        {{"encoding", pyh::str("utf-8").get()}});
}

Ref log_tail(PyObject* module) {
    try {
        Ref text = pyh::call_kw(pyh::attr(pyh::global(module, "SERVICE_LOG").get(), "read_text").get(), {},
                                {{"encoding", pyh::str("utf-8").get()}});
        // The slice [-500:] keeps the last 500 characters, or the whole text when it is shorter: a
        // 1200-character log gives characters 700 to 1199. A missing or undecodable log gives "".
        Ref start = pyh::integer(-500);
        Ref tail_slice = pyh::check(PySlice_New(start.get(), nullptr, nullptr));
        return pyh::check(PyObject_GetItem(text.get(), tail_slice.get()));
    } catch (const pyh::PyError&) {
        if (!catch_exception()) throw;
        return pyh::str("");
    }
}

Ref child_env(PyObject* module) {
    // The environment is copied so the tray's own os.environ is not changed. The port is converted
    // with str because environment values must be strings, so 12345 becomes "12345".
    Ref env = pyh::call_method(pyh::attr(pyh::global(module, "os").get(), "environ").get(), "copy");
    pyh::set_item(env.get(), pyh::str("PYTHONIOENCODING").get(), pyh::str("utf-8").get());
    pyh::set_item(env.get(), pyh::str("PYTHONUTF8").get(), pyh::str("1").get());
    pyh::set_item(env.get(), pyh::str("QUORVANE_PORT").get(), pyh::to_str(pyh::global(module, "SERVICE_PORT").get()).get());
    return env;
}

Ref creation_flags(PyObject* module, PyObject* subprocess) {
    Ref os_name = pyh::attr(pyh::global(module, "os").get(), "name");
    // Off Windows the value is 0, which is the only value Popen accepts there. On Windows the
    // child gets its own process group and no console window.
    if (!pyh::equal(os_name.get(), pyh::str("nt").get())) return pyh::integer(0);
    return pyh::check(PyNumber_Or(pyh::attr(subprocess, "CREATE_NEW_PROCESS_GROUP").get(),
                                  pyh::attr(subprocess, "CREATE_NO_WINDOW").get()));
}

// The child's Popen outlives the start: released at the end of it, its finalizer would wait for the
// child (giving up the GIL, where the interpreter may end a daemon thread) and warn that the child
// still runs. The module keeps the last one; the one it replaces is polled first (which reaps a child
// that has ended, so nothing is left to warn about) and then released here.
void keep_child(PyObject* module, PyObject* proc) {
    State* st = state(module);
    // `previous` takes over the state's reference before the new Popen is stored. An Exception
    // from poll() is ignored. The old Popen is released on every path, including a rethrow.
    Ref previous(st->service_child);
    st->service_child = Py_NewRef(proc);
    if (!previous) return;
    Ref polled(PyObject_CallMethod(previous.get(), "poll", nullptr));
    if (!polled && !catch_exception()) throw pyh::PyError{};
    previous.reset();
}

// Spawns the child and judges it; the service log handle is closed on every way out.
Ref spawn_service(PyObject* module, PyObject* python_exe, Ref& handle) {
    // The handle lives in the caller's Ref so start_server can close it if anything below throws.
    // Mode "w" truncates the service log at each start.
    handle = open_utf8(module, pyh::global(module, "SERVICE_LOG").get(), "w");
    Ref now = pyh::call_method(pyh::global(module, "datetime").get(), "now");
    pyh::call_method(handle.get(), "write",
                     pyh::check(PyUnicode_FromFormat("--- Quorvane service started at %S ---\n", now.get())));
    pyh::call_method(handle.get(), "flush");

    Ref env = child_env(module);
    Ref subprocess = pyh::global(module, "subprocess");
    Ref flags = creation_flags(module, subprocess.get());
    Ref argv = pyh::list();
    pyh::append(argv.get(), python_exe);
    pyh::append(argv.get(), pyh::to_str(pyh::global(module, "START_SCRIPT").get()).get());
    Ref cwd = pyh::to_str(pyh::global(module, "APP_DIR").get());
    // The child's stdout and stderr both go into the service log. Its cwd is APP_DIR, which
    // matches the relative-launch form is_app_process accepts.
    Ref proc = pyh::call_kw(pyh::attr(subprocess.get(), "Popen").get(), {argv.get()},
                            {{"cwd", cwd.get()},
                             {"env", env.get()},
                             {"creationflags", flags.get()},
                             {"stdout", handle.get()},
                             {"stderr", pyh::attr(subprocess.get(), "STDOUT").get()}});
    // The Popen is stored right after creation, so it is kept even if a later step throws.
    keep_child(module, proc.get());
    Ref pid = pyh::attr(proc.get(), "pid");
    logf(module, nullptr, "Service process spawned (PID=%S)", pid.get());
    sleep(module, pyh::integer(3).get());

    // poll() returns something other than None only once the child has ended, so a child that died
    // within the first 3 seconds is reported as a failure along with its log tail.
    if (pyh::call_method(proc.get(), "poll").get() != Py_None) {
        Ref code = pyh::attr(proc.get(), "returncode");
        pyh::call_method(handle.get(), "close");
        Ref tail = log_tail(module);
        logf(module, "ERROR", "Service process exited immediately with code %S", code.get());
        logf(module, "ERROR", "Service log tail: %S", tail.get());
        return pyh::boolean(false);
    }
    // This goes through the module's get_server_state, which in source mode is the process scan.
    Ref state = pyh::call(pyh::global(module, "get_server_state"));
    if (pyh::equal(state.get(), pyh::str("running").get())) {
        logf(module, nullptr, "Service started successfully (PID=%S)", pid.get());
        pyh::call_method(handle.get(), "close");
        return pyh::boolean(true);
    }
    // When the scan has not found the child yet, it waits 2 more seconds and probes the port. The
    // child is alive either way, so True is returned and only the log message differs.
    sleep(module, pyh::integer(2).get());
    if (pyh::truthy(call_global(module, "_check_port_listening").get())) {
        logf(module, nullptr, "Service started and listening on port %S (PID=%S)",
             pyh::global(module, "SERVICE_PORT").get(), pid.get());
    } else {
        log(module, pyh::str("Service process alive but not yet detected as running").get(), "WARN");
    }
    pyh::call_method(handle.get(), "close");
    return pyh::boolean(true);
}

Ref start_server(PyObject* module) {
    // The lock is held from the state check through the spawn, so two concurrent starts cannot
    // both see "stopped" and both spawn.
    ServiceLock held(module);
    Ref state = pyh::call(pyh::global(module, "get_server_state"));
    if (pyh::equal(state.get(), pyh::str("running").get())) {
        log(module, pyh::str("Service is already running, skip start").get());
        return pyh::boolean(true);
    }
    if (frozen(module)) return pyh::call(pyh::global(module, "_start_inproc_server"));
    Ref python_exe = pyh::call(pyh::global(module, "_get_python_exe"));
    logf(module, nullptr, "Starting Quorvane service with: %S %S", python_exe.get(),
         pyh::global(module, "START_SCRIPT").get());

    // Both are declared outside the try so the catch and the final close can see what
    // spawn_service set.
    Ref handle;
    Ref result;
    try {
        result = spawn_service(module, python_exe.get(), handle);
    } catch (const pyh::PyError&) {
        Ref err;
        // For a non-Exception error, the handle is closed with that error set aside, a close
        // failure is ignored, and the original error is rethrown. Any Exception is logged and
        // becomes False.
        if (!catch_exception(&err)) {
            if (handle) {
                pyh::SavedError pending;
                Ref closed(PyObject_CallMethod(handle.get(), "close", nullptr));
                if (!closed) PyErr_Clear();
                pending.rethrow();
            }
            throw;
        }
        logf(module, "ERROR", "Failed to start service: %S", err.get());
        result = pyh::boolean(false);
    }
    if (handle) {
        // spawn_service closes the handle on its normal returns; calling close() on an already
        // closed Python file does nothing. An Exception from close is ignored.
        Ref closed(PyObject_CallMethod(handle.get(), "close", nullptr));
        if (!closed) {
            if (!catch_exception()) throw pyh::PyError{};
        }
    }
    return result;
}

Ref stop_server(PyObject* module) {
    ServiceLock held(module);
    log(module, pyh::str("Stopping Quorvane service...").get());
    // In frozen mode the in-process stop is delegated and True is always returned.
    if (frozen(module)) {
        pyh::call(pyh::global(module, "_stop_inproc_server"));
        return pyh::boolean(true);
    }
    Ref killed = pyh::call(pyh::global(module, "kill_server_processes"));
    // check_rc throws if the comparison fails. After at least one kill it waits 1 second before
    // reporting True; zero kills gives False.
    if (pyh::check_rc(PyObject_RichCompareBool(killed.get(), pyh::integer(0).get(), Py_GT))) {
        sleep(module, pyh::integer(1).get());
        return pyh::boolean(true);
    }
    log(module, pyh::str("No running service found to stop").get());
    return pyh::boolean(false);
}

Ref restart_server(PyObject* module) {
    // stop_server and start_server take the same lock again on this thread. This works only
    // because the lock is an RLock; the lock stays held across the whole restart. stop's result is
    // ignored.
    ServiceLock held(module);
    log(module, pyh::str("Restarting Quorvane service...").get());
    pyh::call(pyh::global(module, "stop_server"));
    sleep(module, pyh::integer(1).get());
    return pyh::call(pyh::global(module, "start_server"));
}

Ref open_ide(PyObject* module) {
    Ref webbrowser = pyh::import("webbrowser");
    Ref port = pyh::call(pyh::global(module, "_read_port_from_env"));
    Ref url = pyh::check(PyUnicode_FromFormat("http://localhost:%S", port.get()));
    logf(module, nullptr, "Opening IDE: %U", url.get());
    pyh::call_method(webbrowser.get(), "open", url);
    return pyh::none();
}

// Each line defines py_<fn>, which rejects any argument and uses the quoted name in its messages.
PENNOCK_NOARGS(get_python_exe, "_get_python_exe")
PENNOCK_NOARGS(get_server_state, "get_server_state")
PENNOCK_NOARGS(get_server_pid, "get_server_pid")
PENNOCK_NOARGS(kill_server_processes, "kill_server_processes")
PENNOCK_NOARGS(start_server, "start_server")
PENNOCK_NOARGS(stop_server, "stop_server")
PENNOCK_NOARGS(restart_server, "restart_server")
PENNOCK_NOARGS(open_ide, "open_ide")

PyObject* py_is_app_process(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyh::guard([&] {
        // `proc` is required, and may be given by position or by keyword.
        auto a = pyh::parse(pyh::signature<1>("_is_app_process", "proc"), args, nargs, kwnames);
        return pyh::boolean(is_app_process(module, a[0]));
    });
}

}  // namespace

// Each docstring opens with "name(...)\n--\n\n", CPython's text-signature form, which lets
// inspect.signature read the parameters.
PyMethodDef get_python_exe_def = {"_get_python_exe", PENNOCK_FN(py_get_python_exe),
                                  "_get_python_exe()\n--\n\n_get_python_exe() -> str\n\nGet python.exe path (never pythonw.exe for server)."};

PyMethodDef is_app_process_def = {"_is_app_process", PENNOCK_FN(py_is_app_process),
                                  "_is_app_process(proc)\n--\n\n_is_app_process(proc) -> bool\n\nCheck if a process is our quorvane_server.py server."};

PyMethodDef get_server_state_def = {
    "get_server_state", PENNOCK_FN(py_get_server_state),
    "get_server_state()\n--\n\nget_server_state() -> str\n\n"
    "Check if the server process is running. Returns 'running' or 'stopped'.\n\n"
    "In frozen (PyInstaller exe) mode the server runs in-process as a thread,\n"
    "so we detect it by checking if the port is listening. In source mode we\n"
    "scan for a separate quorvane_server.py child process."};

PyMethodDef get_server_pid_def = {
    "get_server_pid", PENNOCK_FN(py_get_server_pid),
    "get_server_pid()\n--\n\nget_server_pid() -> Optional[int]\n\n"
    "Get the PID of the running server process, or None.\n\n"
    "In frozen mode, the server runs in-process, so we return our own PID\n"
    "when the port is listening."};

PyMethodDef kill_server_processes_def = {
    "kill_server_processes", PENNOCK_FN(py_kill_server_processes),
    "kill_server_processes()\n--\n\nkill_server_processes() -> int\n\nKill all server processes related to this app. Returns count killed."};

PyMethodDef start_server_def = {
    "start_server", PENNOCK_FN(py_start_server),
    "start_server()\n--\n\nstart_server() -> bool\n\n"
    "Start the server in background. Returns True if started successfully.\n\n"
    "In a frozen (PyInstaller) exe, there is no separate python interpreter\n"
    "and no quorvane_server.py on disk, so we run the Flask server in-process\n"
    "on a daemon thread. In source mode, we spawn a subprocess as before."};

PyMethodDef stop_server_def = {"stop_server", PENNOCK_FN(py_stop_server),
                               "stop_server()\n--\n\nstop_server() -> bool\n\nStop the server. Returns True if processes were killed."};

PyMethodDef restart_server_def = {"restart_server", PENNOCK_FN(py_restart_server),
                                  "restart_server()\n--\n\nrestart_server() -> bool\n\nRestart the server"};

PyMethodDef open_ide_def = {"open_ide", PENNOCK_FN(py_open_ide), "open_ide()\n--\n\nopen_ide()\n\nOpen IDE in default browser"};

}  // namespace pennock
