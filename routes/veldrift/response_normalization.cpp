#include "stub.hpp"
#include "veldrift.hpp"
namespace veldrift {
PYH_STUB_DEF(normalize_response_def, "normalize_response");
}
