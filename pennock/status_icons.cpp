#include "stub.hpp"
#include "pennock.hpp"
namespace pennock {
PYH_STUB_DEF(draw_icon_image_def, "_draw_icon_image");
PYH_STUB_DEF(create_running_icon_def, "create_running_icon");
PYH_STUB_DEF(create_stopped_icon_def, "create_stopped_icon");
}
