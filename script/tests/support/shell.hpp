// Standard output of a shell command, for the script tests that drive luajob
// and compare with the system's own tools.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace va::script::test_support {

inline std::string shell_output(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), &pclose);
  if (!pipe) return "";
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  return out;
}

}  // namespace va::script::test_support
