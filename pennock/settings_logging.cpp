#include "stub.hpp"
#include "pennock.hpp"
namespace pennock {
PYH_STUB_DEF(read_port_from_env_def, "_read_port_from_env");
PYH_STUB_DEF(log_def, "log");
PYH_STUB_DEF(check_port_listening_def, "_check_port_listening");
}
