// varrelay: the relay program. Listens on the given address (plain TCP, or TLS
// with --tls-cert/--tls-key), prints its URL on the first line of standard
// output when ready, and runs until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>

#include <fmt/format.h>
#include <cstdio>

#include "tools/varrelay/relay_server.hpp"

int main(int argc, char** argv) {
  va::relay::RelayOptions options;
  CLI::App app{"Relay between nodes of the agent protocol"};
  app.add_option("--address", options.address, "Address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "Port to listen on (0: any free port)")->capture_default_str();
  app.add_option("--tls-cert", options.tls_cert_file, "PEM certificate chain: serve https");
  app.add_option("--tls-key", options.tls_key_file, "PEM private key of the certificate");
  CLI11_PARSE(app, argc, argv);

  asio::io_context io;
  auto relay = va::relay::RelayServer::start(io, options);
  if (!relay) {
    fmt::print(stderr, "varrelay: {}\n", relay.error());
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code, int) {
    (*relay)->stop();
    io.stop();
  });
  fmt::print("{}\n", (*relay)->url());
  std::fflush(stdout);
  io.run();
  return 0;
}
