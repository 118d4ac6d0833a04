// Storage of the per-module key strings (see keys.hpp); the module state holds one Keys*.
#include "keys.hpp"

#include <memory>

namespace veldrift {

namespace {

// Calls f once for each key field named in VELDRIFT_KEYS and for the four extra constants, passing
// each by reference so keys_free can null it in place. A field added to Keys outside the macro
// must also be listed here, or it is neither traversed nor freed.
template <class F>
void each(Keys* k, F&& f) {
#define X(field, text) f(k->field);
    VELDRIFT_KEYS(X)
#undef X
    f(k->zero);
    f(k->default_temp);
    f(k->default_max);
    f(k->kw_ensure_ascii);
}

}  // namespace

Keys* keys_new() {
    // Keys() zero-initializes every pointer, and keys_free is the deleter, so a throw partway
    // through releases only the fields already made.
    std::unique_ptr<Keys, void (*)(Keys*)> k(new Keys(), keys_free);
#define X(field, text) k->field = pyh::check(PyUnicode_InternFromString(text)).release();
    VELDRIFT_KEYS(X)
#undef X
    k->zero = pyh::check(PyLong_FromLong(0)).release();
    k->default_temp = pyh::check(PyFloat_FromDouble(0.7)).release();
    k->default_max = pyh::check(PyLong_FromLong(50000)).release();
    // Reads ensure_ascii, so this must come after the macro has filled that field.
    k->kw_ensure_ascii = pyh::tuple(pyh::Ref::borrow(k->ensure_ascii)).release();
    return k.release();
}

int keys_traverse(Keys* k, visitproc visit, void* arg) {
    if (!k) return 0;
    int rc = 0;
    each(k, [&](PyObject* o) {
        if (!rc && o) rc = visit(o, arg);
    });
    return rc;
}

void keys_free(Keys* k) {
    if (!k) return;
    each(k, [](PyObject*& o) { Py_CLEAR(o); });
    delete k;
}

}  // namespace veldrift
