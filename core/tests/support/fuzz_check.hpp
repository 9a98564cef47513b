// What a fuzz target does when one of its invariants breaks: it says which,
// with the input (or the part of it) that shows it when given, and aborts,
// so that libFuzzer keeps the input as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace va::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view text = {}) {
  if (text.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
  } else {
    std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  }
  std::abort();
}

}  // namespace va::fuzz
