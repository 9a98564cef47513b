#include "script/src/api/blocking_pool.hpp"

namespace va::script {

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(2);  // never destroyed: calls may still be running at exit
  return *pool;
}

}  // namespace va::script
