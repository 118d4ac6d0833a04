#include "stub.hpp"
#include "pennock.hpp"
namespace pennock {
PYH_STUB_DEF(main_def, "main");
}
