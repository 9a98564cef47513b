// The notify-socket status reporter against a real socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/src/service/service_status.hpp"

namespace va::platform {
namespace {

// The pid in the name keeps parallel runs of this test on one machine from sharing a socket path.
TEST(NotifySocket, ReportsReachTheSocketNamedByTheEnvironment) {
  auto path = std::filesystem::temp_directory_path() / ("va-notify-" + std::to_string(::getpid()));
  // A file left by an earlier run would make bind fail with the address in use.
  std::filesystem::remove(path);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  auto reporter = notify_socket_reporter();
  for (auto state : {ServiceState::Running, ServiceState::StopPending, ServiceState::Stopped}) {
    ASSERT_TRUE(reporter->report(state).has_value());
    char buf[256];
    // On a datagram socket each report arrives as one datagram, so one recv returns exactly one
    // whole message.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), notify_message(state));
  }
  // One message is pinned to its exact text, because the loop only compares notify_message with
  // itself.
  EXPECT_EQ(notify_message(ServiceState::Running), "READY=1\nSTATUS=Running");
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(reporter->report(ServiceState::Running).has_value()) << "no socket: nothing to report to";
  ::close(fd);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace va::platform
