// The allocator step the program takes first thing at start-up. The Mac restarts the process once with
// the allocator's large cache turned off; a port replaces this file's implementation only.
#pragma once

#include <cstddef>
#include <expected>
#include <system_error>

namespace corvel::platform {

std::expected<void, std::error_code> prepare_memory_policy();

// A hint for a large buffer that was reserved but not yet written (a whole recording, an output image):
// its pages are about to be filled once, front to back. Where the system can back such a buffer with
// large pages, first writes cost far fewer page faults. Only a hint: nothing changes if it is not taken.
void advise_large_buffer(void* data, size_t bytes) noexcept;

}  // namespace corvel::platform
