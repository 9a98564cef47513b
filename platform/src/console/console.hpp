// The program's console writer: its own lines on its standard output and
// error, written without waiting on a reader that may never come
// (write_without_waiting, files.hpp).
#pragma once

#include <string_view>

#include "core/src/console/console.hpp"

namespace va::platform {

// The program's console writer (console::set_writer): the whole line to
// standard output or error at once, or nothing.
bool write_console_line(console::Stream stream, std::string_view text);

}  // namespace va::platform
