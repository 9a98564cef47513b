// Ends in the fatal failure named by its argument, with the agent's hook
// installed, so tests can check each kind of report.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/src/panic/panic.hpp"
#include "platform/src/console/console.hpp"

namespace {

// Recurses until the stack runs out; the compiler cannot see that the exit
// condition never holds.
[[gnu::noinline]] int recurse(int depth) {
  volatile char pad[1024];
  pad[depth % 1024] = 1;
  if (depth < 0) return 0;
  return recurse(depth + 1) + pad[0];
}

// A read through a null pointer, left unchecked by the sanitizers so that the
// hardware fault reaches the signal handler.
[[gnu::noinline]] __attribute__((no_sanitize("undefined", "address"))) int read_at(volatile int* where) {
  return *where;
}

}  // namespace

int main(int argc, char** argv) {
  va::agent::install_panic_hook();
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "constant") va::agent::panic_constant("a constant text");
  if (mode == "message") va::agent::panic("Failed to install service: " + std::to_string(42));
  if (mode == "message-console") {
    va::platform::start_console_writer();
    va::agent::panic("Failed to install service: " + std::to_string(42));
  }
  if (mode == "throw-std") throw std::runtime_error("bad state " + std::to_string(7));
  if (mode == "throw-int") throw 7;
  if (mode == "thread") {
    std::thread([] { throw std::runtime_error("worker failed"); }).join();
  }
  if (mode == "segv") {
    return read_at(nullptr);
  }
  if (mode == "abort") std::abort();
  if (mode == "stack-overflow") {
    return recurse(argc);
  }
  if (mode == "concurrent") {
    // Reports from many threads at once, none of them ending the process.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 50; ++i) {
          va::agent::panic_hook("thread " + std::to_string(t) + " report " + std::to_string(i) + " " +
                                std::string(200, static_cast<char>('a' + t)));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    return 0;
  }
  return 3;
}
