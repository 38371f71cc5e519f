// glibc's allocator has no large-cache setting, so on Linux the step succeeds and the process carries on.
#include "corvel/platform/memory_policy.h"

namespace corvel::platform {

std::expected<void, std::error_code> prepare_memory_policy() { return {}; }

}  // namespace corvel::platform
