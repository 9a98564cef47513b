// The pool for the few script API calls that cannot avoid blocking: run
// there, they keep the script thread free for the other jobs.
#pragma once

#include <asio/thread_pool.hpp>

namespace va::script {

// Created on first use; never destroyed (a call may still be handed over
// while the process ends), its threads run until `stop_blocking_pool`.
asio::thread_pool& blocking_pool();

// Waits for the calls handed over so far and ends the pool's threads (the
// script thread, as it ends); calls handed over later never run.
void stop_blocking_pool();

}  // namespace va::script
