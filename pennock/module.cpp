// pennock: module registration and module body.
// TODO: the real body (imports, IS_PYTHONW, dependency check, paths, SERVICE_PORT).
#include "pennock.hpp"

using pyh::Ref;

namespace {

void bind(PyObject* module, PyObject* modname, PyMethodDef& def) {
    pyh::set_global(module, def.ml_name, pyh::check(PyCFunction_NewEx(&def, module, modname)).get());
}

int exec_module(PyObject* module) {
    return pyh::guard_rc([&] {
        pennock::State* st = pennock::state(module);
        st->anchor = pyh::make_anchor(module, "pennock._MethodAnchor");
        st->service_lock = pyh::call_method(pyh::import("threading").get(), "RLock").release();
        Ref modname = pyh::check(PyModule_GetNameObject(module));
        using namespace pennock;
        bind(module, modname.get(), read_port_from_env_def);
        for (PyMethodDef* def : {&get_python_exe_def, &log_def, &draw_icon_image_def, &create_running_icon_def,
                                 &create_stopped_icon_def, &is_app_process_def, &get_server_state_def,
                                 &get_server_pid_def, &kill_server_processes_def, &start_server_def})
            bind(module, modname.get(), *def);
        pyh::set_global(module, "_inproc_servers", pyh::list().get());
        pyh::set_global(module, "_inproc_shutdown_event", Py_None);
        for (PyMethodDef* def : {&start_inproc_server_def, &stop_inproc_server_def, &check_port_listening_def,
                                 &stop_server_def, &restart_server_def, &open_ide_def, &check_autostart_def,
                                 &toggle_autostart_def})
            bind(module, modname.get(), *def);
        pyh::set_global(module, "TrayManager", make_tray_manager_class(module).get());
        bind(module, modname.get(), main_def);
    });
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    pennock::State* st = pennock::state(module);
    Py_VISIT(st->anchor);
    Py_VISIT(st->service_lock);
    return 0;
}

int clear_module(PyObject* module) {
    pennock::State* st = pennock::state(module);
    Py_CLEAR(st->anchor);
    Py_CLEAR(st->service_lock);
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "pennock", nullptr, sizeof(pennock::State), nullptr, module_slots,
    traverse_module, clear_module, free_module,
};

}  // namespace

PyMODINIT_FUNC PyInit_pennock(void) { return PyModuleDef_Init(&module_def); }
