// Runs outside programs (python3, jq) as independent oracles for the tests.
#pragma once

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace va::test {

inline bool have_program(const char* path) {
  return ::access(path, X_OK) == 0;
}

// Runs `command` with `input` on its standard input; gives its standard output
// when it exits with status 0.
inline std::optional<std::string> run_filter(const std::string& command, const std::string& input) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto in_path = dir / ("va_value_oracle_" + std::to_string(::getpid()) + ".in");
  {
    std::ofstream f(in_path, std::ios::binary);
    f << input;
  }
  const std::string cmd = command + " < '" + in_path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  std::filesystem::remove(in_path);
  if (status != 0) return std::nullopt;
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Hex digits to bytes; spaces between them are ignored.
inline std::string from_hex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(char(nib(digits[i]) << 4 | nib(digits[i + 1])));
  return out;
}

}  // namespace va::test
