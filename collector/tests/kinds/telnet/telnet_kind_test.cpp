#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "collector/src/kinds/telnet/run.hpp"
#include "collector/tests/kinds/support/run_rig.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
using testing::object;
using testing::Outcome;

TEST(TelnetSettingsRead, DefaultsAndWrongKinds) {
  VarStore store;
  store.add_group(1, object({{"telnet.timeout", Value::from_string("30")},
                             {"net.address", Value::from_string("{x}.example")}}));
  std::vector<int64_t> groups{1};
  VarScope scope(store, groups);
  auto s = read_telnet_settings(scope);
  EXPECT_EQ(s.timeout, 5u);
  EXPECT_EQ(s.address.view(), "{x}.example");
}

// A device that echoes, answers two lines and shows its prompt; one
// connection, then it goes away.
class Device {
 public:
  explicit Device(const char* mode) {
    std::string command = "python3 " + std::string(VA_TELNET_FAKE_DEVICE) + " " + mode;
    pipe_ = ::popen(command.c_str(), "r");
    char line[32] = {};
    if (pipe_ && std::fgets(line, sizeof line, pipe_)) port_ = std::atoi(line);
  }
  ~Device() {
    if (pipe_) ::pclose(pipe_);
  }
  int64_t port() const { return port_; }

 private:
  FILE* pipe_ = nullptr;
  int64_t port_ = 0;
};

class TelnetRun : public ::testing::Test {
 protected:
  Outcome telnet(Object item_args, Object settings = {}, ItemId id = ItemId::item(1)) {
    auto a = TelnetArgs::from_args(std::move(item_args));
    return testing::run_kind(
        rt_, [a = *a](const VarScope& s, MessageEmitter e) { return run_telnet(a, s, std::move(e)); },
        std::move(settings), id);
  }
  async::Runtime rt_{2};
};

TEST_F(TelnetRun, ValueFromTheDeviceAndHostFromTheSetting) {
  Device device("noecho");
  ASSERT_NE(device.port(), 0);
  auto out = telnet(object({{"port", Value::from_i64(device.port())}, {"cmd", Value::from_string("show")}}),
                    object({{"net.address", Value::from_string("127.0.0.1")}}));
  EXPECT_EQ(out.text(), "alpha\nbeta\n");
}

TEST_F(TelnetRun, ErrorsCarryTheTelnetPrefix) {
  // Nothing listens on port 1; an empty host does not resolve.
  EXPECT_EQ(telnet(object({{"host", Value::from_string("127.0.0.1")}, {"port", Value::from_i64(1)}})).error(),
            "Telnet error: io error.");
  EXPECT_EQ(telnet({}).error(), "Telnet error: io error.");
}

TEST_F(TelnetRun, DeadlineOfASilentDevice) {
  Device device("silent");
  ASSERT_NE(device.port(), 0);
  auto out =
      telnet(object({{"host", Value::from_string("127.0.0.1")}, {"port", Value::from_i64(device.port())}}),
             object({{"telnet.timeout", Value::from_i64(1)}}));
  EXPECT_EQ(out.error(), "timeout\n\tdeadline has elapsed");
  // Well before the device's own 10 s silence ends and its 5 s read step.
  EXPECT_LT(out.took, 2s);
}

// Every core busy with spinning threads: a run still ends within a second of
// its deadline, every time, whether it waits in its read step on a silent
// device or starts read after read on a device that sends a byte at a time
// (the deadline then often falls just as a read step begins).
TEST_F(TelnetRun, DeadlineHoldsWithEveryCoreBusy) {
  const std::vector<const char*> modes{"silent", "trickle", "silent", "trickle", "trickle"};
  std::string served;
  for (const char* mode : modes) served += std::string(served.empty() ? "" : " ") + mode;
  Device device(served.c_str());
  ASSERT_NE(device.port(), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) {
    spinners.emplace_back([&stop] {
      volatile uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) n = n + 1;
    });
  }
  for (const char* mode : modes) {
    auto out =
        telnet(object({{"host", Value::from_string("127.0.0.1")}, {"port", Value::from_i64(device.port())}}),
               object({{"telnet.timeout", Value::from_i64(2)}}));
    EXPECT_EQ(out.error(), "timeout\n\tdeadline has elapsed") << mode;
    std::printf("telnet deadline 2 s with %u busy threads (%s): ended after %.3f s\n", cores, mode,
                std::chrono::duration<double>(out.took).count());
    EXPECT_LT(out.took, 3s) << mode;
  }
  stop = true;
  for (auto& t : spinners) t.join();
}

}  // namespace
}  // namespace va
