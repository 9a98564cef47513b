// Operating-system threads with a chosen stack size (the standard thread type
// cannot set one): joined by their owner, or detached with signals blocked.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <system_error>

namespace va::platform {

// A thread its owner joins, so that everything the thread keeps for itself
// (its thread-local state, the libraries' per-thread data) is gone before the
// owner goes on. Destroying a joinable `JoinableThread` joins it.
class JoinableThread {
 public:
  JoinableThread() = default;
  JoinableThread(JoinableThread&& other) noexcept;
  JoinableThread& operator=(JoinableThread&& other) noexcept;
  JoinableThread(const JoinableThread&) = delete;
  JoinableThread& operator=(const JoinableThread&) = delete;
  ~JoinableThread();

  // Starts `body` on a new thread whose stack holds `stack_size` bytes.
  static std::expected<JoinableThread, std::error_code> start(std::size_t stack_size,
                                                              std::function<void()> body);

  bool joinable() const { return started_; }
  // Waits for the thread to end; nothing when it was joined already.
  void join();

 private:
  unsigned long handle_ = 0;  // the system's thread id
  bool started_ = false;
};

// Starts `body(arg)` on a thread nobody joins (one that a disk or a reader
// may hold for good), with every signal blocked there so that signals go to
// the other threads. False when no thread could be made.
bool start_detached_thread(std::size_t stack_size, void* (*body)(void*), void* arg);

}  // namespace va::platform
