// A detached operating-system thread with a chosen stack size (the standard
// thread type cannot set one).
#pragma once

#include <cstddef>
#include <functional>
#include <system_error>

namespace va::platform {

// Starts `body` on a new detached thread whose stack holds `stack_size`
// bytes; nobody joins it. Fails with the system's error when the thread
// cannot be started.
std::error_code start_detached_thread(std::size_t stack_size, std::function<void()> body);

}  // namespace va::platform
