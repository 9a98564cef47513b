#include "net/src/dns/files_thread.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/src/os/thread.hpp"

namespace va::net::dns {

namespace {

class FilesThread {
 public:
  bool run(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      // Held for good by a disk, it keeps its small stack; nothing joins it.
      if (!platform::start_detached_thread(256 * 1024, &FilesThread::main, this)) return false;
      started_ = true;
    }
    jobs_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }

 private:
  static void* main(void* arg) {
    auto* self = static_cast<FilesThread*>(arg);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(self->mutex_);
        self->ready_.wait(lock, [self] { return !self->jobs_.empty(); });
        job = std::move(self->jobs_.front());
        self->jobs_.pop_front();
      }
      job();
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

}  // namespace

bool run_on_files_thread(std::function<void()> job) {
  // Never destroyed: the thread outlives every static destructor.
  static auto* thread = new FilesThread();
  return thread->run(std::move(job));
}

}  // namespace va::net::dns
