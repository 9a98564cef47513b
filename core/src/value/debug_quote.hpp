// Debugging text of a string: in double quotes, with \" \\ \t \n \r \0
// escaped, code points that do not print as \u{..} and bytes that are not
// UTF-8 as \xNN. Value's debug text and the other debugging printers share it
// so every quoted text in a log reads the same way.
#pragma once

#include <string>
#include <string_view>

namespace va {

void write_debug_quoted(std::string& out, std::string_view text);

}  // namespace va
