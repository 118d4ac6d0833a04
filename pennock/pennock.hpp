// Declarations shared by the units of the pennock module.
#pragma once
#include "pyhelp.hpp"

namespace pennock {

// Per-module state (see module.cpp for traverse/clear).
struct State {
    PyTypeObject* anchor;     // defining class of the methods of run-time classes
    PyObject* service_lock;   // threading.RLock serialising start/stop/restart
};
inline State* state(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// settings_logging.cpp
extern PyMethodDef read_port_from_env_def;   // _read_port_from_env
extern PyMethodDef log_def;                  // log
extern PyMethodDef check_port_listening_def; // _check_port_listening
// service_control.cpp
extern PyMethodDef get_python_exe_def;       // _get_python_exe
extern PyMethodDef is_app_process_def;       // _is_app_process
extern PyMethodDef get_server_state_def;
extern PyMethodDef get_server_pid_def;
extern PyMethodDef kill_server_processes_def;
extern PyMethodDef start_server_def;
extern PyMethodDef stop_server_def;
extern PyMethodDef restart_server_def;
extern PyMethodDef open_ide_def;
// inproc_host.cpp
extern PyMethodDef start_inproc_server_def;  // _start_inproc_server
extern PyMethodDef stop_inproc_server_def;   // _stop_inproc_server
// status_icons.cpp
extern PyMethodDef draw_icon_image_def;      // _draw_icon_image
extern PyMethodDef create_running_icon_def;
extern PyMethodDef create_stopped_icon_def;
// autostart.cpp
extern PyMethodDef check_autostart_def;
extern PyMethodDef toggle_autostart_def;
// tray_controller.cpp: builds the TrayManager class for `module`
pyh::Ref make_tray_manager_class(PyObject* module);
// entry_point.cpp
extern PyMethodDef main_def;

}  // namespace pennock
