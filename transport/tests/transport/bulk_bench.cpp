// Bulk transfer on loopback beside the reference tools, in one run:
//   direct:      our dialler -> our listener, against
//                openssl s_client -> openssl s_server (TLS 1.3, same default
//                cipher suite, Ed25519 certificate);
//   via a relay: our dialler -> our relay -> our listener, against the same
//                openssl pair spliced by socat.
// Each side of ours runs on an io_context with one thread of its own, as each
// reference program is a process with one thread. The connection is set up
// before the clock starts; each iteration moves `bulk_size` bytes and waits
// for one byte back once the receiver has counted them all. The reference
// client reads a file; the server's output is counted by this program.
//   transport_bench --benchmark_filter=Bulk256   (ratios printed at the end)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "transport/tests/transport/harness.hpp"

extern char** environ;

namespace va::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
const std::string alpn = "varnel/agent/0";
constexpr std::size_t bulk_size = 256u << 20;
constexpr std::size_t write_chunk = 64u << 10;

// The sender writes `bulk_size` bytes in chunks and waits for the receiver's
// one-byte answer. Runs on the connection's strand, as the session does.
asio::awaitable<void> send_bulk(SendStream& send, RecvStream& recv, const std::vector<std::uint8_t>& chunk) {
  for (std::size_t sent = 0; sent < bulk_size; sent += chunk.size()) {
    auto r = co_await send.write(chunk);
    if (!r) throw std::runtime_error("write failed: " + r.error().display());
  }
  auto flushed = co_await send.flush();
  if (!flushed) throw std::runtime_error("flush failed: " + flushed.error().display());
  auto answer = co_await recv.read(1);
  if (!answer || !*answer) throw std::runtime_error("no answer from the receiver");
}

// Counts `bulk_size` bytes per round and answers each round with one byte,
// until the stream ends.
asio::awaitable<void> receive_rounds(Connection conn) {
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return;
  auto& [send, recv] = *stream;
  std::size_t got = 0;
  for (;;) {
    auto chunk = co_await recv.read();
    if (!chunk || !*chunk) break;
    got += (*chunk)->size();
    if (got >= bulk_size) {
      got -= bulk_size;
      co_await send.write(std::string_view("k"));
    }
  }
  co_await conn.closed();
}

asio::awaitable<void> serve_direct(tcp::acceptor& acceptor, Endpoint server) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  auto conn = co_await server.accept_direct(std::move(socket));
  if (!conn) co_return;
  asio::co_spawn(conn->executor(), receive_rounds(*conn), asio::detached);
}

asio::awaitable<void> serve_relayed(Endpoint server) {
  auto conn = co_await server.accept();
  if (!conn) co_return;
  asio::co_spawn(conn->executor(), receive_rounds(*conn), asio::detached);
}

void run_ours(benchmark::State& state, bool via_relay) {
  std::optional<RelayRunner> relay;
  if (via_relay) relay.emplace();
  Loop server_loop(1);
  Loop client_loop(1);
  EndpointConfig server_config;
  server_config.alpns = {alpn};
  if (relay) server_config.relays.push_back(relay->url());
  auto server = *Endpoint::bind(server_loop.executor(), server_config);
  EndpointConfig client_config;
  if (relay) client_config.relays.push_back(relay->url());
  auto client = *Endpoint::bind(client_loop.executor(), client_config);

  tcp::acceptor acceptor(server_loop.io(), {asio::ip::make_address("127.0.0.1"), 0});
  if (relay) {
    server_loop.run(server.wait_registered(5s));
    asio::co_spawn(server_loop.io(), serve_relayed(server), asio::detached);
  } else {
    asio::co_spawn(server_loop.io(), serve_direct(acceptor, server), asio::detached);
  }
  auto conn = relay
                  ? client_loop.run(client.connect(server.node_id(), alpn))
                  : client_loop.run(client.connect_direct(acceptor.local_endpoint(), server.node_id(), alpn));
  if (!conn) {
    state.SkipWithError(conn.error().display().c_str());
    return;
  }
  auto stream = client_loop.run(conn->open_bi());
  auto& [send, recv] = *stream;
  const auto chunk = pattern(write_chunk);
  auto on_strand = [&](auto op) {
    auto done = asio::co_spawn(conn->executor(), std::move(op), asio::use_future);
    if (done.wait_for(120s) != std::future_status::ready) throw std::runtime_error("transfer stalled");
    done.get();
  };
  for (auto _ : state) on_strand(send_bulk(send, recv, chunk));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bulk_size));
  client_loop.run(conn->close(0, ""));
  server_loop.run(server.close());
  client_loop.run(client.close());
}

void BM_Bulk256Direct(benchmark::State& state) {
  run_ours(state, false);
}
void BM_Bulk256ViaRelay(benchmark::State& state) {
  run_ours(state, true);
}

// The reference programs.

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Waits until something listens on `port` (binding it then fails), without
// connecting, which would use up a one-connection listener.
// Reads `size` bytes; the clock starts at the first of them.
std::optional<std::chrono::steady_clock::duration> time_arrival(int fd, std::size_t size) {
  std::vector<char> buffer(1u << 20);
  std::optional<std::chrono::steady_clock::time_point> first;
  while (size > 0) {
    ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), size));
    if (n <= 0) return std::nullopt;
    if (!first) first = std::chrono::steady_clock::now();
    size -= static_cast<std::size_t>(n);
  }
  return std::chrono::steady_clock::now() - *first;
}

bool wait_listening(std::uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    ::close(fd);
    if (taken) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// A child process whose standard input and output may be pipes to us;
// whatever is not piped goes to /dev/null. Killed when dropped.
class Child {
 public:
  // `input`: a file for standard input instead of a pipe or /dev/null.
  Child(std::vector<std::string> argv, bool pipe_in, bool pipe_out, const std::string& input = {}) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipe_in && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe_out && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipe_in) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
    }
    if (pipe_out) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Deep pipes, so that draining does not hold the reference back.
    if (pipe_in) {
      ::close(in[0]);
      in_ = in[1];
      ::fcntl(in_, F_SETPIPE_SZ, 1 << 20);
    }
    if (pipe_out) {
      ::close(out[1]);
      out_ = out[0];
      ::fcntl(out_, F_SETPIPE_SZ, 1 << 20);
    }
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int in() const { return in_; }
  int out() const { return out_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

void run_reference(benchmark::State& state, bool via_socat) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0 ||
      (via_socat && std::system("command -v socat >/dev/null 2>&1") != 0)) {
    state.SkipWithError("needs openssl (and socat)");
    return;
  }
  auto dir = std::filesystem::temp_directory_path() / fmt::format("va-bulk-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto key = (dir / "key.pem").string();
  const auto cert = (dir / "cert.pem").string();
  if (std::system(fmt::format("openssl genpkey -algorithm ed25519 -out '{}' 2>/dev/null && openssl req -new "
                              "-x509 -key '{}' -out '{}' -subj /CN=peer -days 1 2>/dev/null",
                              key, key, cert)
                      .c_str()) != 0) {
    state.SkipWithError("cannot make a certificate");
    return;
  }
  // Zeros: the interactive client takes lines starting with certain letters
  // as commands, and this input has no lines.
  const auto input = (dir / "input.bin").string();
  if (std::system(fmt::format("head -c {} /dev/zero >'{}'", bulk_size, input).c_str()) != 0) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  {
    const auto server_port = free_port();
    // s_server's input stays an open pipe that never delivers: at its end
    // the server would stop or spin.
    Child server({"openssl", "s_server", "-quiet", "-tls1_3", "-accept",
                  fmt::format("127.0.0.1:{}", server_port), "-cert", cert, "-key", key},
                 true, true);
    if (!wait_listening(server_port)) {
      state.SkipWithError("s_server did not start");
      return;
    }
    std::optional<Child> splicer;
    auto client_port = server_port;
    if (via_socat) {
      client_port = free_port();
      splicer.emplace(
          std::vector<std::string>{"socat",
                                   fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", client_port),
                                   fmt::format("TCP:127.0.0.1:{}", server_port)},
          false, false);
      if (!wait_listening(client_port)) {
        state.SkipWithError("socat did not start");
        return;
      }
    }
    // The client reads a file (always ready, unlike a pipe) and ends the
    // session at its end; it is started afresh for every iteration. The
    // clock runs from the first byte out of the server to the last.
    for (auto _ : state) {
      Child client({"openssl", "s_client", "-tls1_3", "-connect", fmt::format("127.0.0.1:{}", client_port)},
                   false, false, input);
      auto took = time_arrival(server.out(), bulk_size);
      if (!took) {
        state.SkipWithError("the reference pair broke off");
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(*took).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bulk_size));
  }
  std::filesystem::remove_all(dir);
}

void BM_Bulk256DirectOpenssl(benchmark::State& state) {
  run_reference(state, false);
}
void BM_Bulk256ViaSocat(benchmark::State& state) {
  run_reference(state, true);
}

BENCHMARK(BM_Bulk256Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_Bulk256DirectOpenssl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
BENCHMARK(BM_Bulk256ViaRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_Bulk256ViaSocat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

// Prints each pair's ratio (ours / reference throughput) after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_Bulk256Direct", "BM_Bulk256DirectOpenssl"},
        {"BM_Bulk256ViaRelay", "BM_Bulk256ViaSocat"},
    };
    for (auto [ours, reference] : pairs) {
      auto a = find(ours), b = find(reference);
      if (a > 0 && b > 0) std::printf("%s / %s: %.2fx\n", ours, reference, a / b);
    }
  }

 private:
  double find(const std::string& prefix) const {
    for (const auto& [name, rate] : rates_) {
      if (name.rfind(prefix + "/", 0) == 0) return rate;
    }
    return 0;
  }
  std::map<std::string, double> rates_;
};

}  // namespace
}  // namespace va::transport

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  va::transport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
