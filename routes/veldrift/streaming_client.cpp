#include "stub.hpp"
#include "veldrift.hpp"
namespace veldrift {
PYH_STUB_DEF(stream_raw_def, "stream_raw");
}
