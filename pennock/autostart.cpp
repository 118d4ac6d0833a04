// Start at log-on: the "Quorvane" value of the current user's Run key.
#include "pennock.hpp"

using pyh::Ref;

namespace pennock {
namespace {

// The current user's Run key. Each value under it is a command line started at log-on, and this
// module owns only the value named below.
constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kValueName = "Quorvane";

// The registry reports a missing value with WindowsError, the OSError of Windows builds; elsewhere
// (only under test doubles) the name is absent and OSError is the same class.
Ref windows_error(PyObject* module) {
    try {
        return pyh::global(module, "WindowsError");
    } catch (const pyh::PyError&) {
        // Only NameError is taken to mean the name is absent. Any other failure of the lookup
        // propagates.
        if (!pyh::matches(PyExc_NameError)) throw;
        PyErr_Clear();
        return Ref::borrow(PyExc_OSError);
    }
}

// Inside a handler: swallows the raised WindowsError (the value is absent), re-raises anything else.
void missing_value(PyObject* module) {
    // The pending exception is taken out first, because looking up WindowsError may itself raise
    // and clear. If it matches WindowsError it is not raised again.
    pyh::SavedError err;
    Ref werr = windows_error(module);
    if (!PyErr_GivenExceptionMatches(err.get(), werr.get())) err.rethrow();
}

// access names a winreg constant, such as "KEY_READ", and 0 is the reserved argument of OpenKey.
// The returned handle must be passed to CloseKey by the caller.
Ref open_run_key(PyObject* winreg, const char* access) {
    Ref hkcu = pyh::attr(winreg, "HKEY_CURRENT_USER");
    Ref mode = pyh::attr(winreg, access);
    return pyh::call_method(winreg, "OpenKey", hkcu, pyh::str(kRunKey), pyh::integer(0), mode);
}

// Any Unicode whitespace counts, not just the ASCII blank. Characters are read through the
// string's storage kind, so every width works. s must be a str.
bool has_space(PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

// Needs at least two characters, so a lone quote mark is not treated as quoted.
bool is_quoted(PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    return n >= 2 && PyUnicode_READ_CHAR(s, 0) == '"' && PyUnicode_READ_CHAR(s, n - 1) == '"';
}

// What the Run value holds: the executable in a frozen build, else start.bat beside the module.
// Windows splits an unquoted command line at the first blank, so a path with blanks is quoted.
Ref autostart_command(PyObject* module) {
    Ref data;
    if (frozen(module)) {
        data = pyh::attr(pyh::global(module, "sys").get(), "executable");
    } else {
        Ref app_dir = pyh::global(module, "APP_DIR");
        // Uses the path object's / operator (APP_DIR / "start.bat"), then converts the result to
        // str.
        Ref script = pyh::check(PyNumber_TrueDivide(app_dir.get(), pyh::str("start.bat").get()));
        data = pyh::to_str(script.get());
    }
    // For example, C:\Program Files\Q\q.exe is stored as "C:\Program Files\Q\q.exe". A value that
    // is already quoted, or that is not a str, is stored as it is.
    if (PyUnicode_Check(data.get()) && has_space(data.get()) && !is_quoted(data.get()))
        data = pyh::check(PyUnicode_FromFormat("\"%U\"", data.get()));
    return data;
}

PyObject* check_autostart_impl(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return pyh::guard([&] {
        pyh::parse(pyh::signature<0>("check_autostart"), args, nargsf, kwnames);
        // Off Windows the result is False and winreg is never imported.
        if (!on_windows(module)) return pyh::boolean(false);
        try {
            Ref winreg = pyh::import("winreg");
            Ref key = open_run_key(winreg.get(), "KEY_READ");
            bool present = true;
            try {
                // The value itself is discarded: a successful query is what shows it is present.
                pyh::call_method(winreg.get(), "QueryValueEx", key, pyh::str(kValueName));
                pyh::call_method(winreg.get(), "CloseKey", key);
            } catch (const pyh::PyError&) {
                missing_value(module);
                present = false;
                pyh::call_method(winreg.get(), "CloseKey", key);
            }
            return pyh::boolean(present);
        } catch (const pyh::PyError&) {
            // Any Exception, such as the key failing to open, reports False. BaseExceptions such
            // as KeyboardInterrupt still propagate.
            if (!pyh::matches(PyExc_Exception)) throw;
            PyErr_Clear();
            return pyh::boolean(false);
        }
    });
}

PyObject* toggle_autostart_impl(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return pyh::guard([&] {
        pyh::parse(pyh::signature<0>("toggle_autostart"), args, nargsf, kwnames);
        if (!on_windows(module)) {
            log(module, "Auto-start only supported on Windows", "WARN");
            return pyh::boolean(false);
        }
        // This import sits outside the handler, so a failed import of winreg is raised to the
        // caller rather than turned into False.
        Ref winreg = pyh::import("winreg");
        try {
            Ref key = open_run_key(winreg.get(), "KEY_ALL_ACCESS");
            Ref name = pyh::str(kValueName);
            try {
                // An existing value is deleted and the result is False. A missing value falls
                // through to the write below.
                pyh::call_method(winreg.get(), "QueryValueEx", key, name);
                pyh::call_method(winreg.get(), "DeleteValue", key, name);
                pyh::call_method(winreg.get(), "CloseKey", key);
                log(module, "Auto-start on boot DISABLED");
                return pyh::boolean(false);
            } catch (const pyh::PyError&) {
                missing_value(module);
            }
            // Reached only after QueryValueEx failed with WindowsError, which missing_value has
            // already cleared.
            Ref data = autostart_command(module);
            Ref reg_sz = pyh::attr(winreg.get(), "REG_SZ");
            // Stores the command as a REG_SZ string; 0 is the reserved argument.
            pyh::call_method(winreg.get(), "SetValueEx", key, name, pyh::integer(0), reg_sz, data);
            pyh::call_method(winreg.get(), "CloseKey", key);
            log(module, pyh::check(PyUnicode_FromFormat("Auto-start on boot ENABLED -> %S", data.get())).get());
            return pyh::boolean(true);
        } catch (const pyh::PyError&) {
            if (!pyh::matches(PyExc_Exception)) throw;
            // The exception is taken out so that it can be formatted and logged with no error
            // pending, and the call returns False.
            pyh::SavedError err;
            Ref text = pyh::to_str(err.get());
            log(module, pyh::check(PyUnicode_FromFormat("Failed to toggle auto-start: %U", text.get())).get(), "ERROR");
            return pyh::boolean(false);
        }
    });
}

}  // namespace

// The "name()\n--\n\n" docstring prefix is the CPython convention that gives the function its
// __text_signature__.
PyMethodDef check_autostart_def = {"check_autostart", pyh::cfunction(check_autostart_impl), METH_FASTCALL | METH_KEYWORDS,
                                   "check_autostart()\n--\n\nCheck if auto-start on boot is enabled"};
PyMethodDef toggle_autostart_def = {
    "toggle_autostart", pyh::cfunction(toggle_autostart_impl), METH_FASTCALL | METH_KEYWORDS,
    "toggle_autostart()\n--\n\nToggle auto-start on boot. Returns new state (True=enabled).\n\n"
    "A path containing whitespace is stored in double quotes."};

}  // namespace pennock
