#include "stub.hpp"
#include "pennock.hpp"
namespace pennock {
PYH_STUB_DEF(start_inproc_server_def, "_start_inproc_server");
PYH_STUB_DEF(stop_inproc_server_def, "_stop_inproc_server");
}
