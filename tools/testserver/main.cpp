// testserver: a server node for end-to-end tests and the demo. Registers with
// the relay, prints "node <id>" and "relay <url>" when ready, answers Ping
// with Pong, prints every packet it receives ("received <session> <packet>"),
// and takes commands on standard input:
//   send <hex>            send the packet whose binary encoding is <hex>
//   close <code> <reason> close the newest session's connection
//   quit                  stop
// With --update-file it offers that file (its SHA-256 and size, then its
// bytes) to the next --update-times update requests; other requests get
// NoUpdateAvailable.
// Runs until "quit", SIGINT or SIGTERM.
#include <CLI/CLI.hpp>

#include <fmt/format.h>
#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

#include "tools/testserver/test_server.hpp"

int main(int argc, char** argv) {
  using va::testserver::ReplyMode;
  va::testserver::Options options;
  if (const char* env = std::getenv("VARAGENT_RELAY_URL")) options.relay_url = env;
  std::string seed_hex;
  std::string mode = "pong";
  CLI::App app{"Server node of the agent protocol for tests"};
  app.add_option("--relay", options.relay_url, "Relay URL (default: VARAGENT_RELAY_URL)");
  app.add_option("--key-seed", seed_hex, "Fixed identity: 64 hex digits of an Ed25519 seed");
  app.add_option("--mode", mode, "Reply to the first frame: pong, silent, end, oversized")
      ->check(CLI::IsMember({"pong", "silent", "end", "oversized"}));
  std::string update_file;
  std::size_t update_times = 1;
  app.add_option("--update-file", update_file, "Offer this file to update clients");
  app.add_option("--update-times", update_times, "How many requests get the offer (default 1)");
  CLI11_PARSE(app, argc, argv);
  if (options.relay_url.empty()) {
    fmt::print(stderr, "testserver: no relay URL (--relay or VARAGENT_RELAY_URL)\n");
    return 2;
  }
  if (!seed_hex.empty()) {
    auto seed = va::transport::decode_hex(seed_hex);
    if (!seed || seed->size() != 32) {
      fmt::print(stderr, "testserver: --key-seed needs 64 hex digits\n");
      return 2;
    }
    std::array<std::uint8_t, 32> bytes;
    std::memcpy(bytes.data(), seed->data(), 32);
    options.key = va::transport::SecretKey::from_seed(bytes);
  }
  options.reply = mode == "silent"      ? ReplyMode::Silent
                  : mode == "end"       ? ReplyMode::EndStream
                  : mode == "oversized" ? ReplyMode::OversizedFrame
                                        : ReplyMode::Pong;

  // Signals go to the main thread only, which waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = va::testserver::TestServer::start(options);
  if (!server) {
    fmt::print(stderr, "testserver: {}\n", server.error());
    return 1;
  }
  if (!update_file.empty()) {
    std::ifstream in(update_file, std::ios::binary);
    if (!in) {
      fmt::print(stderr, "testserver: cannot read {}\n", update_file);
      return 2;
    }
    va::testserver::UpdateOffer offer;
    offer.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    (*server)->offer_update(std::move(offer), update_times);
  }
  (*server)->on_receive([](const va::testserver::Received& r) {
    va::testserver::print_line(fmt::format("received {} {}", r.session, va::testserver::describe(r)));
  });
  va::testserver::print_line(fmt::format("node {}", (*server)->node_id().to_hex()));
  va::testserver::print_line(fmt::format("relay {}", (*server)->relay_url()));

  std::thread([&server] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") {
        kill(getpid(), SIGTERM);
        return;
      }
      if (line.starts_with("send ")) {
        auto bytes = va::transport::decode_hex(line.substr(5));
        bool ok = bytes && (*server)->send_frame(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
        va::testserver::print_line(ok ? "sent" : "send failed");
      } else if (line.starts_with("close ")) {
        auto rest = line.substr(6);
        auto space = rest.find(' ');
        std::uint64_t code = std::strtoull(rest.substr(0, space).c_str(), nullptr, 10);
        std::string reason = space == std::string::npos ? "" : rest.substr(space + 1);
        va::testserver::print_line((*server)->close_session(code, reason) ? "closed" : "close failed");
      } else if (!line.empty()) {
        va::testserver::print_line("unknown command");
      }
    }
  }).detach();

  int signal = 0;
  sigwait(&signals, &signal);
  (*server)->stop();
  std::fflush(stdout);
  std::_Exit(0);
}
