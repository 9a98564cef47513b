#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/src/process/reaper.hpp"
#include "platform/src/process/spawn.hpp"

namespace va::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
  pid_t pid = -1;
  int pidfd = -1;  // -1: looked at every sweep
  Clock::time_point given{};
  bool stuck = false;
};

// Whether the child has ended and was reaped now (or is no child of ours any
// more: someone else reaped it). Never waits.
bool reap_now(const Held& child) {
  siginfo_t info{};
  for (;;) {
    const int rc = child.pidfd >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd),
                                               &info, WEXITED | WNOHANG)
                                    : ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG);
    if (rc == 0) return info.si_pid != 0;
    if (errno == EINTR) continue;
    return errno == ECHILD;
  }
}

int poll_timeout(Clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
}

}  // namespace

struct ChildReaper::State {
  ReaperOptions options;
  int wake = -1;  // an eventfd: a hand-over or the end

  mutable std::mutex mutex;
  std::vector<Held> incoming;
  bool ending = false;
  ReaperCounts counts;

  std::thread thread;

  void notify() {
    const std::uint64_t one = 1;
    // A full counter already wakes the thread.
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  void run();
};

void ChildReaper::State::run() {
  std::vector<Held> held;
  std::uint64_t reported_stuck = 0;
  std::uint64_t reported_refused = 0;
  std::optional<Clock::time_point> last_report;
  std::vector<pollfd> fds;
  for (;;) {
    std::function<void(const ReaperCounts&)> report;
    ReaperCounts now_counts;
    {
      std::lock_guard lock(mutex);
      if (ending) {
        for (const auto& child : held) {
          if (child.pidfd >= 0) ::close(child.pidfd);
        }
        return;
      }
      auto watched = static_cast<std::size_t>(
          std::count_if(held.begin(), held.end(), [](const Held& h) { return h.pidfd >= 0; }));
      for (auto& child : incoming) {
        if (child.pidfd >= 0 && watched >= options.watched) {
          // The id stays this child's until it is reaped: enough to find it.
          ::close(std::exchange(child.pidfd, -1));
        }
        if (child.pidfd >= 0) ++watched;
        held.push_back(child);
      }
      incoming.clear();
    }

    const auto now = Clock::now();
    std::size_t reaped = 0;
    std::size_t stuck_reaped = 0;
    std::size_t newly_stuck = 0;
    std::erase_if(held, [&](Held& child) {
      if (reap_now(child)) {
        if (child.pidfd >= 0) ::close(child.pidfd);
        ++reaped;
        if (child.stuck) ++stuck_reaped;
        return true;
      }
      if (!child.stuck && now - child.given >= options.grace) {
        child.stuck = true;
        ++newly_stuck;
      }
      return false;
    });

    {
      std::lock_guard lock(mutex);
      counts.held -= reaped;
      counts.reaped += reaped;
      counts.stuck += newly_stuck;
      counts.stuck_now += newly_stuck;
      counts.stuck_now -= stuck_reaped;
      const bool news = counts.stuck > reported_stuck || counts.refused() > reported_refused;
      if (news && (!last_report || now - *last_report >= options.report_every)) {
        reported_stuck = counts.stuck;
        reported_refused = counts.refused();
        last_report = now;
        report = options.report;
        now_counts = counts;
      }
    }
    if (report) report(now_counts);

    // Sleep until a descriptor is ready, a hand-over, the end of a grace, a
    // sweep of those held by id, or a report that is due.
    std::optional<Clock::time_point> until;
    auto sooner = [&](Clock::time_point t) { until = until ? std::min(*until, t) : t; };
    fds.assign(1, pollfd{wake, POLLIN, 0});
    for (const auto& child : held) {
      if (child.pidfd >= 0) {
        fds.push_back(pollfd{child.pidfd, POLLIN, 0});
      } else {
        sooner(now + options.sweep);
      }
      if (!child.stuck) sooner(child.given + options.grace);
    }
    {
      std::lock_guard lock(mutex);
      const bool news = counts.stuck > reported_stuck || counts.refused() > reported_refused;
      if (news && last_report) sooner(*last_report + options.report_every);
    }
    const int timeout = until ? poll_timeout(*until - Clock::now()) : -1;
    if (::poll(fds.data(), fds.size(), timeout) > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t value = 0;
      [[maybe_unused]] auto n = ::read(wake, &value, sizeof value);
    }
  }
}

ChildReaper::ChildReaper(ReaperOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

ChildReaper::~ChildReaper() {
  {
    std::lock_guard lock(state_->mutex);
    state_->ending = true;
  }
  state_->notify();
  state_->thread.join();
  // What was never taken in is closed; what the thread held was its own.
  for (const auto& child : state_->incoming) {
    if (child.pidfd >= 0) ::close(child.pidfd);
  }
  if (state_->wake >= 0) ::close(state_->wake);
}

void ChildReaper::adopt(pid_t pid, int pidfd) {
  // A child still loading its program is a start given up: if its disk
  // holds it, later starts of the program wait for its end.
  give_up_start(pid);
  {
    std::lock_guard lock(state_->mutex);
    state_->incoming.push_back(Held{pid, pidfd, Clock::now(), false});
    ++state_->counts.held;
  }
  state_->notify();
}

void ChildReaper::count_refusal(StartRefusal why) {
  {
    std::lock_guard lock(state_->mutex);
    switch (why) {
      case StartRefusal::ProgramHeld: ++state_->counts.refused_program; break;
      case StartRefusal::TooManyHeld: ++state_->counts.refused_limit; break;
      case StartRefusal::DiskHeld: ++state_->counts.refused_disk; break;
    }
  }
  state_->notify();
}

void ChildReaper::set_report(std::function<void(const ReaperCounts&)> report) {
  std::lock_guard lock(state_->mutex);
  state_->options.report = std::move(report);
}

ReaperCounts ChildReaper::counts() const {
  std::lock_guard lock(state_->mutex);
  return state_->counts;
}

ChildReaper& child_reaper() {
  // Never destroyed: a runtime thread may hand a child over while the
  // process exits, and the thread ends with the process.
  static ChildReaper* const reaper = new ChildReaper();
  return *reaper;
}

}  // namespace va::platform
