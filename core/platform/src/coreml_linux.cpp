// Linux has no Core ML: every model takes the CPU branch of the session plan.
#include "corvel/platform/coreml.h"

namespace corvel::platform {

bool coreml_available() { return false; }

}  // namespace corvel::platform
