// The allocator step the program takes first thing at start-up. The Mac restarts the process once with
// the allocator's large cache turned off; a port replaces this file's implementation only.
#pragma once

#include <expected>
#include <system_error>

namespace corvel::platform {

std::expected<void, std::error_code> prepare_memory_policy();

}  // namespace corvel::platform
