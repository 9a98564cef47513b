/*
 * Turns a program name into the paths a start tries: the name alone when it holds a slash, else
 * the name in each PATH folder.
 */
#include <cstdlib>
#include <string_view>

#include "platform/src/process/path_search.hpp"

namespace va::platform::detail {

std::vector<std::string> path_candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // An empty folder is the working one: PATH "/bin::" with name "ls" gives "/bin/ls", "./ls",
    // "./ls".
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + name);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace va::platform::detail
