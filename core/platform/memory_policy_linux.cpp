// The Mac restarts the process once with the allocator's large cache turned off before any other work.
// glibc's allocator has no such setting, so on Linux the step succeeds and the process carries on.
#include "corvel/inference.h"

namespace corvel::inference {

std::expected<void, std::error_code> prepare_macos_memory_policy() { return {}; }

}  // namespace corvel::inference
