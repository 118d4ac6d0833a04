#include "stub.hpp"
#include "pennock.hpp"
namespace pennock {
PYH_STUB_DEF(check_autostart_def, "check_autostart");
PYH_STUB_DEF(toggle_autostart_def, "toggle_autostart");
}
