#include <unistd.h>

#include "platform/src/console/console.hpp"
#include "platform/src/files/files.hpp"

namespace va::platform {

bool write_console_line(console::Stream stream, std::string_view text) {
  const int fd = stream == console::Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
  return write_without_waiting(fd, text) == text.size();
}

}  // namespace va::platform
