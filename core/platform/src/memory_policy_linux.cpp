// glibc's allocator has no large-cache setting, so on Linux the step succeeds and the process carries on.
#include <sys/mman.h>

#include <cstdint>

#include "corvel/platform/memory_policy.h"

namespace corvel::platform {

std::expected<void, std::error_code> prepare_memory_policy() { return {}; }

void advise_large_buffer(void* data, size_t bytes) noexcept {
  // Transparent huge pages cover whole 2 MiB blocks: only the blocks inside the buffer are advised.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  if (data == nullptr || bytes < 2 * kHuge || begin > UINTPTR_MAX - bytes) return;
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) static_cast<void>(::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
}

}  // namespace corvel::platform
