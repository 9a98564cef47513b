// throttle_proxy: a slow link between two loopback programs (the agent and
// its relay, in tests and measurements). Forwards every connection made to
// its port to --target at --rate bytes per second in each direction and
// prints "127.0.0.1:PORT" on the first line of standard output when ready.
//
//   throttle_proxy --target 127.0.0.1:4000 --rate 150000 [--port 0] [--control FILE]
//
// Changed while it runs: SIGUSR1 stalls the link (both directions hold every
// byte; new connections are accepted and carry nothing), SIGUSR2 lets it
// flow again. With --control, the file is read every 100 ms, and its first
// line, when it changes, sets the link: "flow", "stall", "down" (every
// connection is closed and new ones are closed at once) or "rate N" (bytes
// per second, 0 for no limit). SIGINT or SIGTERM ends it.
#include <CLI/CLI.hpp>

#include <fmt/format.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "tools/throttle_proxy/throttle_proxy.hpp"

namespace {

using va::throttle::LinkMode;
using va::throttle::ThrottleProxy;

// Applies one control line; false when it is not understood.
bool apply_line(ThrottleProxy& proxy, const std::string& line) {
  if (line == "flow") {
    proxy.set_mode(LinkMode::Flow);
  } else if (line == "stall") {
    proxy.set_mode(LinkMode::Stall);
  } else if (line == "down") {
    proxy.set_mode(LinkMode::Down);
  } else if (line.starts_with("rate ")) {
    try {
      proxy.set_rate(std::stoull(line.substr(5)));
    } catch (const std::exception&) {
      return false;
    }
  } else {
    return false;
  }
  return true;
}

void watch_control(asio::steady_timer& timer, ThrottleProxy& proxy, const std::string& path,
                   std::string& last) {
  timer.expires_after(std::chrono::milliseconds(100));
  timer.async_wait([&timer, &proxy, &path, &last](std::error_code ec) {
    if (ec) return;
    std::string line;
    if (std::ifstream in(path); in && std::getline(in, line) && line != last) {
      last = line;
      if (!apply_line(proxy, line))
        fmt::print(stderr, "throttle_proxy: control line not understood: {}\n", line);
    }
    watch_control(timer, proxy, path, last);
  });
}

}  // namespace

int main(int argc, char** argv) {
  va::throttle::ProxyOptions options;
  std::string target;
  std::string control;
  CLI::App app{"A throttled TCP link between loopback programs"};
  app.add_option("--address", options.address, "Address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "Port to listen on (0: any free port)")->capture_default_str();
  app.add_option("--target", target, "Where connections go: a loopback ADDRESS:PORT")->required();
  app.add_option("--rate", options.rate, "Bytes per second in each direction (0: no limit)")
      ->capture_default_str();
  app.add_option("--control", control, "A file whose first line sets the link: flow, stall, down, rate N");
  CLI11_PARSE(app, argc, argv);

  const auto colon = target.rfind(':');
  std::error_code ec;
  std::optional<asio::ip::address> address;
  if (colon != std::string::npos) {
    std::string host = target.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    address = asio::ip::make_address(host, ec);
  }
  unsigned long port = 0;
  try {
    if (colon != std::string::npos) port = std::stoul(target.substr(colon + 1));
  } catch (const std::exception&) {
    port = 0;
  }
  if (!address || ec || port == 0 || port > 65535) {
    fmt::print(stderr, "throttle_proxy: --target must be ADDRESS:PORT, got {}\n", target);
    return 2;
  }
  options.target = asio::ip::tcp::endpoint(*address, static_cast<std::uint16_t>(port));

  asio::io_context io;
  auto proxy = ThrottleProxy::start(io, options);
  if (!proxy) {
    fmt::print(stderr, "throttle_proxy: {}\n", proxy.error());
    return 1;
  }
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](std::error_code, int) {
    (*proxy)->stop();
    io.stop();
  });
  asio::signal_set modes(io, SIGUSR1, SIGUSR2);
  std::function<void()> wait_mode = [&] {
    modes.async_wait([&](std::error_code e, int signal) {
      if (e) return;
      (*proxy)->set_mode(signal == SIGUSR1 ? LinkMode::Stall : LinkMode::Flow);
      wait_mode();
    });
  };
  wait_mode();
  asio::steady_timer control_timer(io);
  std::string last_line;
  if (!control.empty()) watch_control(control_timer, **proxy, control, last_line);

  const auto local = (*proxy)->local_endpoint();
  fmt::print("{}:{}\n", local.address().to_string(), local.port());
  std::fflush(stdout);
  io.run();
  return 0;
}
