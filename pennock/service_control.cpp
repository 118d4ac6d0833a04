#include "stub.hpp"
#include "pennock.hpp"
namespace pennock {
PYH_STUB_DEF(get_python_exe_def, "_get_python_exe");
PYH_STUB_DEF(is_app_process_def, "_is_app_process");
PYH_STUB_DEF(get_server_state_def, "get_server_state");
PYH_STUB_DEF(get_server_pid_def, "get_server_pid");
PYH_STUB_DEF(kill_server_processes_def, "kill_server_processes");
PYH_STUB_DEF(start_server_def, "start_server");
PYH_STUB_DEF(stop_server_def, "stop_server");
PYH_STUB_DEF(restart_server_def, "restart_server");
PYH_STUB_DEF(open_ide_def, "open_ide");
}
