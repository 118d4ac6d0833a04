// pennock: module registration and module body.
#include <cstring>

#include "pennock.hpp"

using pyh::Ref;

namespace {

const char kModuleDoc[] =
    "\nQuorvane Tray Manager - Windows System Tray\n"
    "Provides system tray icon and service control for Quorvane\n\n"
    "Features:\n"
    "  - Status indicator (green=running, red=stopped)\n"
    "  - Start/Stop service\n"
    "  - Open IDE in browser\n"
    "  - Auto-start on boot (Windows Registry)\n"
    "  - Exit with service cleanup\n";

const char kMissingDeps[] = "Error: Missing tray dependencies. Install with: pip install pystray Pillow psutil";

// The module is passed as the function's self and modname as its __module__. The function is
// stored as a global under its ml_name.
void bind(PyObject* module, PyObject* modname, PyMethodDef& def) {
    pyh::set_global(module, def.ml_name, pyh::check(PyCFunction_NewEx(&def, module, modname)).get());
}

// Stores the imported module as a global under its own name.
void bind_import(PyObject* module, const char* name) { pyh::set_global(module, name, pyh::import(name).get()); }

// Acts like "from modname import name as as", importing in the context of the module's globals.
void bind_from(PyObject* module, const char* modname, const char* name, const char* as = nullptr) {
    pyh::set_global(module, as ? as : name, pyh::import_from(PyModule_GetDict(module), modname, name).get());
}

// getattr(sys, "frozen", False) or exe.endswith("pythonw.exe") or exe.endswith("pythonw3.exe") or not stdout
Ref is_pythonw(PyObject* sys) {
    // A missing frozen attribute counts as False. Like a chain of "or", the first truthy value is
    // returned as it is, and otherwise the result is whether stdout is falsy (for example None).
    Ref v = pyh::attr_opt(sys, "frozen");
    if (!v) v = pyh::boolean(false);
    if (pyh::truthy(v.get())) return v;
    Ref exe = pyh::attr(sys, "executable");
    for (const char* suffix : {"pythonw.exe", "pythonw3.exe"}) {
        v = pyh::call_method(exe.get(), "endswith", pyh::str(suffix));
        if (pyh::truthy(v.get())) return v;
    }
    return pyh::boolean(!pyh::truthy(pyh::attr(sys, "stdout").get()));
}

// The first ImportError stops the remaining bindings; exec_module catches it.
void bind_tray_packages(PyObject* module) {
    bind_import(module, "pystray");
    bind_from(module, "pystray", "MenuItem", "Item");
    bind_from(module, "pystray", "Menu");
    bind_from(module, "PIL", "Image");
    bind_from(module, "PIL", "ImageDraw");
}

// The missing-dependency report; always ends by raising SystemExit(1) through sys.exit.
[[noreturn]] void report_missing_dependencies(PyObject* module, PyObject* import_error) {
    pyh::Handling handling(import_error);
    Ref msg = pyh::str(kMissingDeps);
    // The message is also kept as the module global _msg.
    pyh::set_global(module, "_msg", msg.get());
    pyh::call(pyh::global(module, "print"), msg);
    // LOG_FILE is not bound yet at this point, so the record goes to pennock.log beside __file__.
    // Any Exception while writing it is swallowed.
    try {
        Ref os_path = pyh::attr(pyh::global(module, "os").get(), "path");
        Ref dir = pyh::call_method(os_path.get(), "dirname", pyh::global(module, "__file__"));
        Ref path = pyh::call_method(os_path.get(), "join", dir, pyh::str("pennock.log"));
        Ref f = pyh::call_kw(pyh::global(module, "open").get(), {path.get(), pyh::str("a").get()},
                             {{"encoding", pyh::str("utf-8").get()}});
        pyh::with_closing(f.get(), [&] {
            Ref now = pyh::call_method(pyh::global(module, "datetime").get(), "now");
            Ref record = pyh::check(PyUnicode_FromFormat("[%S] [FATAL] %U\n", now.get(), msg.get()));
            return pyh::call_method(f.get(), "write", record);
        });
    } catch (const pyh::PyError&) {
        if (!pennock::catch_exception()) throw;
    }
    // Also best effort: off Windows ctypes has no windll and the resulting error is swallowed.
    try {
        Ref ctypes = pyh::import("ctypes");
        Ref user32 = pyh::attr(pyh::attr(ctypes.get(), "windll").get(), "user32");
        pyh::call_method(user32.get(), "MessageBoxW", pyh::integer(0), msg, pyh::str("Quorvane - 错误"), pyh::integer(16));
    } catch (const pyh::PyError&) {
        if (!pennock::catch_exception()) throw;
    }
    pyh::call_method(pyh::global(module, "sys").get(), "exit", pyh::integer(1));
    // Reached only if sys.exit returns instead of raising.
    pyh::raise(PyExc_SystemError, "sys.exit() returned");
}

// The module body, step by step; any exception (SystemExit included) leaves it unchanged.
int exec_module(PyObject* module) {
    // Any exception makes guard_rc return an error code, so the import fails with that exception.
    return pyh::guard_rc([&] {
        pennock::State* st = pennock::state(module);
        // The anchor is created first, because the server classes built later through make_class
        // hang off st->anchor.
        st->anchor = pyh::make_anchor(module, "pennock._MethodAnchor");

        for (const char* name : {"os", "sys", "time", "psutil", "threading", "subprocess"}) bind_import(module, name);
        bind_from(module, "datetime", "datetime");
        bind_from(module, "pathlib", "Path");
        bind_from(module, "typing", "Optional");
        // The service RLock lives in the module state, and traverse and clear manage it there.
        st->service_lock = pyh::call_method(pyh::global(module, "threading").get(), "RLock").release();

        pyh::set_global(module, "IS_PYTHONW", is_pythonw(pyh::global(module, "sys").get()).get());

        try {
            bind_tray_packages(module);
        } catch (const pyh::PyError&) {
            // Only an ImportError is reported. The report always raises, so the steps below never
            // run without the tray packages.
            if (!pyh::matches(PyExc_ImportError)) throw;
            Ref err(PyErr_GetRaisedException());
            report_missing_dependencies(module, err.get());
        }

        Ref path_cls = pyh::global(module, "Path");
        // APP_DIR is Path(__file__).parent.absolute().
        Ref app_dir = pyh::call_method(pyh::attr(pyh::call(path_cls, pyh::global(module, "__file__")).get(), "parent").get(),
                                       "absolute");
        pyh::set_global(module, "APP_DIR", app_dir.get());
        const char* files[][2] = {{"START_SCRIPT", "quorvane_server.py"},
                                  {"ICON_PATH", "icon.png"},
                                  {"LOG_FILE", "pennock.log"},
                                  {"SERVICE_LOG", "service.log"}};
        // LOG_FILE comes from log_file_path, and each other path is APP_DIR / its file name.
        for (auto& f : files) {
            Ref path = std::strcmp(f[0], "LOG_FILE") == 0
                           ? pennock::log_file_path(module, app_dir.get())
                           : pyh::check(PyNumber_TrueDivide(app_dir.get(), pyh::str(f[1]).get()));
            pyh::set_global(module, f[0], path.get());
        }

        Ref modname = pyh::check(PyModule_GetNameObject(module));
        using namespace pennock;
        bind(module, modname.get(), read_port_from_env_def);
        // SERVICE_PORT is fixed once, at import, from the result of _read_port_from_env.
        pyh::set_global(module, "SERVICE_PORT", pyh::call(pyh::global(module, "_read_port_from_env")).get());

        for (PyMethodDef* def : {&get_python_exe_def, &log_def, &draw_icon_image_def, &create_running_icon_def,
                                 &create_stopped_icon_def, &is_app_process_def, &get_server_state_def,
                                 &get_server_pid_def, &kill_server_processes_def, &start_server_def})
            bind(module, modname.get(), *def);
        // These globals must exist before the in-process start and stop functions look them up by
        // name.
        pyh::set_global(module, "_inproc_servers", pyh::list().get());
        pyh::set_global(module, "_inproc_shutdown_event", Py_None);
        for (PyMethodDef* def : {&start_inproc_server_def, &stop_inproc_server_def, &check_port_listening_def,
                                 &stop_server_def, &restart_server_def, &open_ide_def, &check_autostart_def,
                                 &toggle_autostart_def})
            bind(module, modname.get(), *def);
        // The TrayManager class is built only after every module function it may look up is bound.
        pyh::set_global(module, "TrayManager", make_tray_manager_class(module).get());
        bind(module, modname.get(), main_def);

        // main runs only when the module is executed as __main__.
        if (pyh::equal(pyh::global(module, "__name__").get(), pyh::str("__main__").get()))
            pyh::call(pyh::global(module, "main"));
    });
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    pennock::State* st = pennock::state(module);
    // The state may be null, so the function returns 0 without visiting anything.
    if (!st) return 0;
    for (PyObject** member : st->members()) Py_VISIT(*member);
    return 0;
}

int clear_module(PyObject* module) {
    pennock::State* st = pennock::state(module);
    if (!st) return 0;
    // Each owned reference listed by members() is released and set to null, so a second clear is
    // harmless.
    for (PyObject** member : st->members()) Py_CLEAR(*member);
    return 0;
}

// Freeing reuses clear_module, so a reference is released once whichever of the two runs first.
void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// m_size reserves a State per module, which CPython allocates zeroed. The slots select multi-phase
// init, with exec_module as the module body.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "pennock", kModuleDoc, sizeof(pennock::State), nullptr, module_slots,
    traverse_module, clear_module, free_module,
};

}  // namespace

// Returns the definition for multi-phase init, and CPython then runs the exec slot.
PyMODINIT_FUNC PyInit_pennock(void) { return PyModuleDef_Init(&module_def); }
