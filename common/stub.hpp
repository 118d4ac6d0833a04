// Temporary: a PyMethodDef whose function raises NotImplementedError (until its unit lands).
#pragma once
#include "pyhelp.hpp"
// Expands to a PyMethodDef named var whose fast-call function sets NotImplementedError with the
// Python name as its message and returns null. The unary plus turns the captureless lambda into a
// plain function pointer, which is cast through the generic function pointer type to PyCFunction.
// The docstring is left null.
#define PYH_STUB_DEF(var, pyname)                                                                              \
    PyMethodDef var = {pyname,                                                                                 \
                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(                         \
                           +[](PyObject*, PyObject* const*, Py_ssize_t, PyObject*) -> PyObject* {              \
                               PyErr_SetString(PyExc_NotImplementedError, pyname);                             \
                               return nullptr;                                                                 \
                           })),                                                                                \
                       METH_FASTCALL | METH_KEYWORDS, nullptr}
