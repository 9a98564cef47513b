/*
 * Calls getrandom until the span is full, since one call may return fewer bytes; EINTR retries,
 * and any other error is returned.
 */
#include "platform/src/os/random.hpp"

#include <sys/random.h>
#include <cerrno>

namespace va::platform {

std::error_code random_bytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::system_category());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace va::platform
