#include "stub.hpp"
#include "veldrift.hpp"
namespace veldrift {
PYH_STUB_DEF(convert_messages_def, "convert_messages");
PYH_STUB_DEF(normalize_content_def, "_normalize_content");
PYH_STUB_DEF(convert_tools_def, "convert_tools");
PYH_STUB_DEF(build_payload_def, "build_payload");
}
