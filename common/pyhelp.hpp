// Small header-only toolkit shared by the extension modules at build time, by concern: ownership,
// errors, values, calls, look-ups, argument parsing, classes.
//
// Ownership: a `Ref` owns exactly one strong reference. `Ref(p)` steals `p`; `Ref::borrow(p)` adds one.
// Errors: a C++ `PyError` travels while the Python error indicator is set; entry points turn it back
// into a NULL/-1 return with `guard`. Nothing here caches a Python object across calls.
// Threads the interpreter ends: a daemon thread that wants the GIL back once the interpreter is being
// finalized is ended on the spot. On glibc that is pthread_exit, which unwinds the thread's C++ frames
// with `abi::__forced_unwind` while the thread holds no thread state: every catch-all lets it pass
// first (PYH_PASS_FORCED_UNWIND), and destructors that would call the C API then do nothing (`alive`).
// Dropping a reference can run host code that gives up the GIL (a finalizer writing a file, waiting
// for a child), so such an unwind can also start inside a release: nothing here that releases a
// reference is noexcept (the destructors included), so that the unwinding leaves the release as it
// would leave any call. Containers whose destructors are noexcept (std::vector) are emptied by a
// drop helper first (and, their elements being neither nothrow-destructible nor so nothrow-movable,
// copy them when they grow). An unwind that starts while another exception is being thrown cannot be
// saved.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Ending a thread unwinds it where the C library's pthread_exit does so (glibc), whatever the C++
// library. The forced unwind carries no exception object, so a function holding the handler that
// passes it is marked PYH_PASSES_FORCED_UNWIND: the sanitizer's null check of the handler's reference
// is off there (and the function is not inlined, which would bring the check back in its caller).
// The handler names the unwind by libstdc++'s type; elsewhere there is none to name.
#if defined(__GLIBC__)
#define PYH_THREADS_UNWIND 1
#else
#define PYH_THREADS_UNWIND 0
#endif
#if PYH_THREADS_UNWIND && defined(__GLIBCXX__)
#include <cxxabi.h>
#define PYH_PASS_FORCED_UNWIND \
    catch (abi::__forced_unwind&) { throw; }
#define PYH_PASSES_FORCED_UNWIND __attribute__((noinline, no_sanitize("null")))
#else
#define PYH_PASS_FORCED_UNWIND
#define PYH_PASSES_FORCED_UNWIND
#endif

namespace pyh {

// ---- ownership ---------------------------------------------------------------------------------

// False while the thread holds no thread state (it is being ended): Python must not be touched then.
// Only where ending a thread unwinds it can a destructor run in that state, so elsewhere (Windows)
// the answer is known without asking. Only a finalizing interpreter ends threads, and until then this
// code always runs holding the GIL: the finalizing flag (a plain load) spares the thread-local look-up
// of the thread state (a call into the dynamic loader where the interpreter is a shared library) in
// every destructor.
// The two questions are public API from 3.13 on; 3.12 has only the private spellings.
inline bool alive() noexcept {
#if PYH_THREADS_UNWIND
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsFinalizing() || PyThreadState_GetUnchecked() != nullptr;
#else
    return !_Py_IsFinalizing() || _PyThreadState_UncheckedGet() != nullptr;
#endif
#else
    return true;
#endif
}

// Releases one reference, unless the thread is being ended. Not noexcept: see the top of the file.
inline void decref(PyObject* p) {
    if (p && alive()) Py_DECREF(p);
}

class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(PyObject* stolen) noexcept : p_(stolen) {}
    static Ref borrow(PyObject* p) noexcept { Py_XINCREF(p); return Ref(p); }
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    // The old value is released after the new one is in place, so host code its release runs sees
    // the new value.
    Ref& operator=(Ref&& o) {
        if (this != &o) {
            PyObject* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            decref(old);
        }
        return *this;
    }
    Ref& operator=(const Ref& o) {
        Py_XINCREF(o.p_);
        PyObject* old = p_;
        p_ = o.p_;
        decref(old);
        return *this;
    }
    ~Ref() noexcept(false) { decref(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { PyObject* p = p_; p_ = nullptr; return p; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // The drop helper: releases the reference now, in an ordinary (not noexcept) call.
    void reset() { decref(release()); }

private:
    PyObject* p_ = nullptr;
};

// Empties a vector of references (or of records of them) through `drop_one` before the vector's own,
// noexcept, destructor could release them.
template <class T, class F>
void drop_all(std::vector<T>& items, F&& drop_one) {
    while (!items.empty()) {
        drop_one(items.back());
        items.pop_back();
    }
}
inline void drop_all(std::vector<Ref>& items) {
    drop_all(items, [](Ref& r) { r.reset(); });
}

inline PyObject* ptr(PyObject* p) noexcept { return p; }
inline PyObject* ptr(const Ref& r) noexcept { return r.get(); }

// ---- errors ------------------------------------------------------------------------------------

// Thrown only while PyErr_Occurred() is true (checked where assertions are on). Deliberately not a
// std::exception.
struct PyError {
    PyError() noexcept { assert(PyErr_Occurred()); }
};

inline Ref check(PyObject* p) {
    if (!p) throw PyError{};
    return Ref(p);
}
inline int check_rc(int rc) {
    if (rc < 0) throw PyError{};
    return rc;
}
[[noreturn]] inline void raise(PyObject* type, const char* msg) {
    PyErr_SetString(type, msg);
    throw PyError{};
}
template <class... A>
[[noreturn]] void raisef(PyObject* type, const char* fmt, A... a) {
    PyErr_Format(type, fmt, a...);
    throw PyError{};
}
inline bool matches(PyObject* exc_type) noexcept { return PyErr_ExceptionMatches(exc_type) != 0; }

// Runs `f` (returning Ref) at a C entry point: no C++ exception leaves it, only the unwinding of a
// thread being ended (hence not noexcept, which would turn that unwinding into an abort).
template <class F>
PYH_PASSES_FORCED_UNWIND PyObject* guard(F&& f) {
    try {
        return f().release();
    } catch (const PyError&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    PYH_PASS_FORCED_UNWIND
    catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
        return nullptr;
    }
}
template <class F>
PYH_PASSES_FORCED_UNWIND int guard_rc(F&& f) {
    try {
        f();
        return 0;
    } catch (const PyError&) {
        return -1;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    PYH_PASS_FORCED_UNWIND
    catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
        return -1;
    }
}

// Holds the currently raised exception for a while (e.g. across cleanup) and puts it back.
class SavedError {
public:
    SavedError() noexcept : exc_(PyErr_GetRaisedException()) {}
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;
    ~SavedError() noexcept(false) { decref(exc_); }
    PyObject* get() const noexcept { return exc_; }
    // Setting the exception releases any other one set meanwhile: not noexcept either.
    void restore() { PyObject* e = exc_; exc_ = nullptr; PyErr_SetRaisedException(e); }
    [[noreturn]] void rethrow() { restore(); throw PyError{}; }
private:
    PyObject* exc_;
};

// Makes `exc` the exception being handled (what sys.exc_info() and traceback.format_exc() see, and
// the __context__ of anything raised meanwhile) for the life of the scope.
class Handling {
public:
    explicit Handling(PyObject* exc) noexcept : prev_(PyErr_GetHandledException()) { PyErr_SetHandledException(exc); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    ~Handling() noexcept(false) {
        if (!alive()) return;
        PyObject* prev = prev_;
        prev_ = nullptr;
        PyErr_SetHandledException(prev);  // releases the exception handled meanwhile
        decref(prev);
    }
private:
    PyObject* prev_;
};

// ---- values ------------------------------------------------------------------------------------

inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) noexcept { return Ref::borrow(b ? Py_True : Py_False); }
inline Ref str(const char* s) { return check(PyUnicode_FromString(s)); }
inline Ref str(const std::string& s) { return check(PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t)s.size())); }
inline Ref to_str(PyObject* o) { return check(PyObject_Str(o)); }
inline Ref integer(long long v) { return check(PyLong_FromLongLong(v)); }
inline Ref dict() { return check(PyDict_New()); }
inline Ref list() { return check(PyList_New(0)); }

template <class... A>
Ref tuple(const A&... a) {
    Ref t = check(PyTuple_New(sizeof...(A)));
    Py_ssize_t i = 0;
    ((PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(ptr(a)))), ...);
    return t;
}

// a + b + ... for str parts.
inline Ref concat(std::initializer_list<PyObject*> parts) {
    Ref out = str("");
    for (PyObject* p : parts) out = check(PyUnicode_Concat(out.get(), p));
    return out;
}

inline bool truthy(PyObject* o) { return check_rc(PyObject_IsTrue(o)) != 0; }
// `bool(o)`: exact str, None and bool are answered inline (their truth test runs no host code).
inline bool is_true(PyObject* o) {
    if (PyUnicode_CheckExact(o)) return PyUnicode_GET_LENGTH(o) != 0;
    if (o == Py_None || o == Py_False) return false;
    if (o == Py_True) return true;
    return truthy(o);
}

inline bool equal(PyObject* a, PyObject* b) { return check_rc(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }
// `a == s` for an exact str `s` (an interned key). Exact strs of equal text share length and kind
// (compact form), so they are compared by their bytes; anything else goes through `==`.
inline bool same_text(PyObject* a, PyObject* s) {
    if (a == s) return true;
    if (PyUnicode_CheckExact(a)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
        const int kind = PyUnicode_KIND(a);
        return n == PyUnicode_GET_LENGTH(s) && kind == PyUnicode_KIND(s) &&
               std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(s), static_cast<std::size_t>(n) * static_cast<std::size_t>(kind)) == 0;
    }
    return equal(a, s);
}

// `for x in iterable: f(x)`. An exact list is walked by index, re-reading its size each step as the
// list iterator does, so a callback that changes the list behaves as in Python. `f` gets a strong ref.
template <class F>
void for_each(PyObject* iterable, F&& f) {
    if (PyList_CheckExact(iterable)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(iterable, i));
            f(item.get());
        }
        return;
    }
    Ref it = check(PyObject_GetIter(iterable));
    while (Ref item = Ref(PyIter_Next(it.get()))) f(item.get());
    if (PyErr_Occurred()) throw PyError{};
}

// `a, b, c = v` into `Ref out[3]`, with the interpreter's own errors.
template <std::size_t N>
void unpack(PyObject* v, Ref (&out)[N]) {
    constexpr std::size_t n = N;
    if (!Py_TYPE(v)->tp_iter && !PySequence_Check(v))
        raisef(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(v)->tp_name);
    Ref it = check(PyObject_GetIter(v));
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = Ref(PyIter_Next(it.get()));
        if (!out[i]) {
            if (PyErr_Occurred()) throw PyError{};
            raisef(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
        }
    }
    Ref extra(PyIter_Next(it.get()));
    if (extra) raisef(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
    if (PyErr_Occurred()) throw PyError{};
}

// ---- calls -------------------------------------------------------------------------------------

// f(*args). The arguments are the caller's for the whole call: nothing here owns them again.
template <class... A>
Ref call(PyObject* f, const A&... a) {
    PyObject* argv[sizeof...(A) + 1] = {nullptr, ptr(a)...};
    return check(PyObject_Vectorcall(f, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <class... A>
Ref call(const Ref& f, const A&... a) { return call(f.get(), a...); }

// o.name(*args), the name given as text or as a (preferably interned) str.
template <class... A>
Ref call_method(PyObject* o, PyObject* name, const A&... a) {
    PyObject* argv[sizeof...(A) + 1] = {o, ptr(a)...};
    return check(PyObject_VectorcallMethod(name, argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <class... A>
Ref call_method(PyObject* o, const char* name, const A&... a) {
    Ref n = check(PyUnicode_InternFromString(name));
    return call_method(o, n.get(), a...);
}

struct Kw {
    const char* name;
    PyObject* value;
};
// f(*pos, **kw)
inline Ref call_kw(PyObject* f, std::initializer_list<PyObject*> pos, std::initializer_list<Kw> kws) {
    std::vector<PyObject*> argv;
    argv.reserve(pos.size() + kws.size() + 1);
    argv.push_back(nullptr);
    argv.insert(argv.end(), pos.begin(), pos.end());
    Ref names = check(PyTuple_New((Py_ssize_t)kws.size()));
    Py_ssize_t i = 0;
    for (const Kw& k : kws) {
        PyTuple_SET_ITEM(names.get(), i++, check(PyUnicode_InternFromString(k.name)).release());
        argv.push_back(k.value);
    }
    return check(PyObject_Vectorcall(f, argv.data() + 1, pos.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kws.size() ? names.get() : nullptr));
}

// `with f: body()` for objects whose __exit__ is close() (files, sockets): close on every path; a
// failing close on an error path does not mask the original error.
template <class F>
Ref with_closing(PyObject* f, F&& body) {
    Ref r;
    try {
        r = body();
    } catch (const PyError&) {
        SavedError err;
        Ref c(PyObject_CallMethod(f, "close", nullptr));
        if (!c) PyErr_Clear();
        err.rethrow();
    }
    call_method(f, "close");
    return r;
}

// A C++ function as the PyCFunction of a PyMethodDef: the one cast between function pointer types,
// through void (*)(void). Only the signatures of the calling conventions convert, so a function whose
// parameters do not match its METH_ flags fails to compile.
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);                // METH_FASTCALL
using FastKeywordsFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);  // | METH_KEYWORDS
namespace detail {
template <class F>
PyCFunction as_cfunction(F f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}
}  // namespace detail
inline PyCFunction cfunction(PyCFunction f) noexcept { return f; }  // METH_NOARGS, METH_O, METH_VARARGS
inline PyCFunction cfunction(FastFunction f) noexcept { return detail::as_cfunction(f); }
inline PyCFunction cfunction(FastKeywordsFunction f) noexcept { return detail::as_cfunction(f); }
inline PyCFunction cfunction(PyCMethod f) noexcept { return detail::as_cfunction(f); }  // METH_METHOD | ...

// ---- look-ups ----------------------------------------------------------------------------------

inline Ref attr(PyObject* o, const char* name) { return check(PyObject_GetAttrString(o, name)); }
inline Ref attr(PyObject* o, PyObject* name) { return check(PyObject_GetAttr(o, name)); }
// getattr(o, name, <missing>): an empty Ref when the attribute is absent.
inline Ref attr_opt(PyObject* o, const char* name) {
    PyObject* r = PyObject_GetAttrString(o, name);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
        PyErr_Clear();
    }
    return Ref(r);
}
inline void set_attr(PyObject* o, const char* name, PyObject* v) { check_rc(PyObject_SetAttrString(o, name, v)); }
inline void set_item(PyObject* d, const char* key, PyObject* v) { check_rc(PyDict_SetItemString(d, key, v)); }
inline void set_item(PyObject* d, PyObject* key, PyObject* v) { check_rc(PyObject_SetItem(d, key, v)); }
inline void append(PyObject* l, PyObject* v) { check_rc(PyList_Append(l, v)); }

// m.get(key, default) with the mapping's own `get`; an exact dict takes the direct route. `get_name`
// is the method's name as an interned str where the caller keeps one.
inline Ref mapping_get(PyObject* m, PyObject* key, PyObject* dflt = Py_None, PyObject* get_name = nullptr) {
    if (PyDict_CheckExact(m)) {
        PyObject* v = PyDict_GetItemWithError(m, key);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) throw PyError{};
        return Ref::borrow(dflt);
    }
    if (get_name) return call_method(m, get_name, key, dflt);
    return call_method(m, "get", key, dflt);
}
inline Ref mapping_get(PyObject* m, const char* key, PyObject* dflt = Py_None) {
    return mapping_get(m, str(key).get(), dflt);
}

// `m.get(key, make())`, where an exact dict holding `key` never has the default built.
template <class F>
Ref mapping_get_or_make(PyObject* m, PyObject* key, F&& make) {
    if (PyDict_CheckExact(m)) {
        if (PyObject* v = PyDict_GetItemWithError(m, key)) return Ref::borrow(v);
        if (PyErr_Occurred()) throw PyError{};
        return make();
    }
    Ref dflt = make();
    return mapping_get(m, key, dflt.get());
}

// The attribute `name` as the type's MRO holds it (no descriptor called, nothing of the instance): how
// the interpreter finds special methods. An empty Ref when no class of the MRO defines it.
inline Ref type_lookup(PyTypeObject* type, PyObject* name) {
    Ref mro = Ref::borrow(type->tp_mro);
    if (!mro) return Ref();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        Ref dict = check(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i))));
        if (PyObject* v = PyDict_GetItemWithError(dict.get(), name)) return Ref::borrow(v);
        if (PyErr_Occurred()) throw PyError{};
    }
    return Ref();
}

inline Ref import(const char* name) { return check(PyImport_ImportModule(name)); }

// `from modname import name` (submodules of a package included), with CPython's ImportError text.
inline Ref import_from(PyObject* globals, const char* modname, const char* name) {
    Ref fromlist = tuple(str(name));
    Ref mod = check(PyImport_ImportModuleLevel(modname, globals, nullptr, fromlist.get(), 0));
    PyObject* v = PyObject_GetAttrString(mod.get(), name);
    if (v) return Ref(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
    Ref modname_obj = str(modname);
    Ref file = attr_opt(mod.get(), "__file__");
    Ref msg = file ? check(PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", name, modname, file.get()))
                   : check(PyUnicode_FromFormat("cannot import name '%s' from '%s' (unknown location)", name, modname));
    PyErr_SetImportError(msg.get(), modname_obj.get(), file ? file.get() : nullptr);
    throw PyError{};
}

// traceback.format_exc() for `exc`.
inline Ref format_exc(PyObject* exc) {
    Handling h(exc);
    return call_method(import("traceback").get(), "format_exc");
}

// Name resolution as a function body in `module` would do it: module globals, then builtins. The name
// as a str (an interned key) or as text.
inline Ref global(PyObject* module, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module), key);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) throw PyError{};
    if (PyObject* b = PyEval_GetBuiltins()) {
        v = PyDict_GetItemWithError(b, key);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) throw PyError{};
    }
    raisef(PyExc_NameError, "name '%U' is not defined", key);
}
inline Ref global(PyObject* module, const char* name) { return global(module, str(name).get()); }
inline void set_global(PyObject* module, const char* name, PyObject* v) {
    check_rc(PyDict_SetItemString(PyModule_GetDict(module), name, v));
}

// True when `fn` is the built-in function made from `def` with `self` bound to `module`, i.e. the
// module global still holds our own function and the C++ body may be entered directly.
inline bool is_own_function(PyObject* fn, const PyMethodDef* def, PyObject* module) noexcept {
    return PyCFunction_Check(fn) && reinterpret_cast<PyCFunctionObject*>(fn)->m_ml == def &&
           PyCFunction_GET_SELF(fn) == module;
}

// ---- argument parsing --------------------------------------------------------------------------

// A `def name(p0, p1, ..., pk=default, ...)` signature: every parameter positional-or-keyword, the
// first `required` without defaults. `name` is what CPython shows: "f" or "Class.method". Made with
// signature<Required>(name, params...), so that parse() hands back exactly one slot per parameter.
template <std::size_t N>
struct Signature {
    const char* name;
    std::array<const char*, N> params;
    std::size_t required;
};

template <std::size_t Required, class... P>
Signature<sizeof...(P)> signature(const char* name, P... params) {
    static_assert(Required <= sizeof...(P), "more required parameters than parameters");
    return {name, {{params...}}, Required};
}

namespace detail {
inline std::string quoted_list(const std::vector<const char*>& names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        s += '\'';
        s += names[i];
        s += '\'';
    }
    return s;
}

// Fills out[0..n) with borrowed arguments (nullptr where a default applies). Same TypeError texts and
// order of checks as CPython's frame set-up.
inline void parse_into(const char* name, const char* const* params, std::size_t n, std::size_t required,
                       PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(static_cast<size_t>(nargsf));
    for (std::size_t i = 0; i < n; ++i) out[i] = (Py_ssize_t)i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t j = 0;
        for (; j < n; ++j) {
            int eq = PyUnicode_CompareWithASCIIString(key, params[j]) == 0;
            if (eq) break;
        }
        if (j == n)
            raisef(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, key);
        if (out[j] || (Py_ssize_t)j < nargs)
            raisef(PyExc_TypeError, "%s() got multiple values for argument '%s'", name, params[j]);
        out[j] = args[nargs + k];
    }
    if ((std::size_t)nargs > n) {
        std::string takes;
        if (required == n)
            takes = std::to_string(n) + (n == 1 ? " positional argument" : " positional arguments");
        else
            takes = "from " + std::to_string(required) + " to " + std::to_string(n) + " positional arguments";
        raisef(PyExc_TypeError, "%s() takes %s but %zd %s given", name, takes.c_str(), nargs,
               nargs == 1 ? "was" : "were");
    }
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < required; ++i)
        if (!out[i]) missing.push_back(params[i]);
    if (!missing.empty()) {
        std::string list = quoted_list(missing);
        raisef(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", name, missing.size(),
               missing.size() == 1 ? "" : "s", list.c_str());
    }
}
}  // namespace detail

// The arguments of a fast call by parameter: borrowed (the caller holds them for the whole call),
// nullptr where a default applies.
template <std::size_t N>
std::array<PyObject*, N> parse(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    std::array<PyObject*, N> out{};
    detail::parse_into(sig.name, sig.params.data(), N, sig.required, args, nargsf, kwnames, out.data());
    return out;
}
// The same for METH_METHOD functions, whose argument count comes as a size_t.
template <std::size_t N>
std::array<PyObject*, N> parse(const Signature<N>& sig, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    return parse(sig, args, static_cast<Py_ssize_t>(nargsf), kwnames);
}

// The C entry point of `def name(): return impl(module)`, a module function without parameters.
template <Ref (*Impl)(PyObject*)>
PyObject* without_args(const char* name, PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        parse(signature<0>(name), args, nargs, kwnames);
        return Impl(module);
    });
}

// Rejects keyword arguments of a `def f(*args)` callable.
inline void no_keywords(const char* name, PyObject* kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames))
        raisef(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, PyTuple_GET_ITEM(kwnames, 0));
}

// Exact-type argument check: "f() argument 'x' must be str, not None".
inline void require_exact(PyObject* o, PyTypeObject* type, const char* fname, const char* argname) {
    if (Py_IS_TYPE(o, type)) return;
    raisef(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", fname, argname, type->tp_name,
           o == Py_None ? "None" : Py_TYPE(o)->tp_name);
}

// ---- classes built with type() -----------------------------------------------------------------

// An empty heap type tied to the module; METH_METHOD functions of run-time classes receive it as their
// defining class and reach the module through PyType_GetModule.
inline PyTypeObject* make_anchor(PyObject* module, const char* qualified_name) {
    PyType_Slot slots[] = {{0, nullptr}};
    PyType_Spec spec = {qualified_name, sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return reinterpret_cast<PyTypeObject*>(check(PyType_FromModuleAndSpec(module, &spec, nullptr)).release());
}

// type(name, bases, {"__module__", "__qualname__", "__doc__"}) and then each method of `methods`
// (nullptr-terminated) as an instance method whose qualname is "name.method". METH_METHOD functions
// get `anchor` as their defining class; the others are bound to the module (their first C argument, as
// for module functions).
inline Ref make_class(PyObject* module, PyTypeObject* anchor, const char* name, PyObject* bases, const char* doc,
                      PyMethodDef* methods) {
    Ref modname = check(PyModule_GetNameObject(module));
    Ref qualname = str(name);
    Ref ns = dict();
    set_item(ns.get(), "__module__", modname.get());
    set_item(ns.get(), "__qualname__", qualname.get());
    if (doc) set_item(ns.get(), "__doc__", str(doc).get());
    Ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type), qualname, bases, ns);
    for (PyMethodDef* def = methods; def && def->ml_name; ++def) {
        Ref fn = (def->ml_flags & METH_METHOD)
                     ? check(PyCMethod_New(def, cls.get(), modname.get(), anchor))
                     : check(PyCMethod_New(def, module, modname.get(), nullptr));
        Ref meth = check(PyInstanceMethod_New(fn.get()));
        set_attr(cls.get(), def->ml_name, meth.get());
    }
    return cls;
}

}  // namespace pyh
