// main(): runs the tray and turns a crash into a log record (and a message box without a console).
#include "pennock.hpp"

using pyh::Ref;

namespace pennock {
namespace {

// Best effort: any Exception, such as ctypes having no windll off Windows, is cleared so that the
// crash report itself cannot fail.
void show_crash_box(PyObject* exc) {
    try {
        Ref ctypes = pyh::import("ctypes");
        Ref user32 = pyh::attr(pyh::attr(ctypes.get(), "windll").get(), "user32");
        Ref text = pyh::concat({pyh::str("Quorvane 托盘管理器崩溃:\n\n").get(), pyh::to_str(exc).get(),
                           pyh::str("\n\n详见 pennock.log").get()});
        pyh::call_method(user32.get(), "MessageBoxW", pyh::integer(0), text, pyh::str("Quorvane - 致命错误"),
                         pyh::integer(16));
    } catch (const pyh::PyError&) {
        if (!pyh::matches(PyExc_Exception)) throw;
        PyErr_Clear();
    }
}

// Runs while `exc` is the exception being handled, so traceback.format_exc() sees it.
void report_fatal(PyObject* module, PyObject* exc) {
    Ref tb = pyh::call_method(pyh::import("traceback").get(), "format_exc");
    Ref message = pyh::concat({pyh::str("Fatal error: ").get(), pyh::to_str(exc).get(), pyh::str("\n").get(), tb.get()});
    log(module, message.get(), "ERROR");
    // The box is shown only when there is no console (IS_PYTHONW) and the platform is Windows.
    if (pyh::truthy(pyh::global(module, "IS_PYTHONW").get()) && on_windows(module)) show_crash_box(exc);
}

void run_tray(PyObject* module) {
    if (!on_windows(module)) {
        log(module, "Warning: This tray manager is designed for Windows.");
        log(module, "Some features may not work on other platforms.");
    }
    // Builds a TrayManager and calls its run, which holds main until run returns.
    Ref manager = pyh::call(pyh::global(module, "TrayManager"));
    pyh::call_method(manager.get(), "run");
}

PyObject* main_impl(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return pyh::guard([&] {
        pyh::parse({"main", {}, 0}, args, nargsf, kwnames, nullptr);
        try {
            run_tray(module);
        } catch (const pyh::PyError&) {
            // Ctrl+C is logged and main returns None without any traceback.
            if (pyh::matches(PyExc_KeyboardInterrupt)) {
                PyErr_Clear();
                log(module, "Interrupted by user");
                return pyh::none();
            }
            // BaseExceptions other than KeyboardInterrupt, such as SystemExit, pass through
            // unreported.
            if (!pyh::matches(PyExc_Exception)) throw;
            // The exception is made the handled one while the report runs, and the outer handled
            // exception is restored on both the success path and the failure path. After a report
            // the error is swallowed and main returns None.
            Ref exc(PyErr_GetRaisedException());
            Ref outer(PyErr_GetHandledException());
            PyErr_SetHandledException(exc.get());
            try {
                report_fatal(module, exc.get());
            } catch (const pyh::PyError&) {
                PyErr_SetHandledException(outer.get());
                throw;
            }
            PyErr_SetHandledException(outer.get());
        }
        return pyh::none();
    });
}

}  // namespace

// main_impl is cast straight to PyCFunction through the generic function pointer type, without the
// pyh::cfunction adapter.
PyMethodDef main_def = {"main", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(main_impl)),
                        METH_FASTCALL | METH_KEYWORDS, "main()\n--\n\nmain()"};

}  // namespace pennock
