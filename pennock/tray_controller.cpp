#include "pennock.hpp"
namespace pennock {
pyh::Ref make_tray_manager_class(PyObject* module) {
    PyMethodDef none[] = {{nullptr, nullptr, 0, nullptr}};
    pyh::Ref bases = pyh::tuple(pyh::Ref::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    return pyh::make_class(module, state(module)->anchor, "TrayManager", bases.get(),
                           "System tray manager for Quorvane", none);
}
}
