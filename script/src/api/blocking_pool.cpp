#include "script/src/api/blocking_pool.hpp"

#include <atomic>

namespace va::script {

namespace {
std::atomic<asio::thread_pool*> g_pool{nullptr};
}

asio::thread_pool& blocking_pool() {
  static auto* pool = [] {
    auto* built = new asio::thread_pool(2);
    g_pool.store(built, std::memory_order_release);
    return built;
  }();
  return *pool;
}

void stop_blocking_pool() {
  auto* pool = g_pool.load(std::memory_order_acquire);
  if (pool == nullptr) return;
  // Lets the calls handed over so far finish, then ends the threads.
  pool->join();
}

}  // namespace va::script
