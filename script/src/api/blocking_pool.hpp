// The pool for the few script API calls that cannot avoid blocking: run
// there, they keep the script thread free for the other jobs.
#pragma once

#include <asio/thread_pool.hpp>

namespace va::script {

// Created on first use; lives as long as the process.
asio::thread_pool& blocking_pool();

}  // namespace va::script
