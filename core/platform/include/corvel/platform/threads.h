// Helper threads that run on their own until their work ends (job workers, download helpers), named
// so that a crash report or a process listing says what each one was doing.
#pragma once

#include <functional>

namespace corvel::platform {

// Starts `work` on a detached thread called `name` (a string literal; at most 15 characters are
// shown). False when the system cannot create a thread.
bool start_named_thread(const char* name, std::move_only_function<void()> work);

}  // namespace corvel::platform
