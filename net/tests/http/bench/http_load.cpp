// Load program of the HTTP benchmark: fetches URL `count` times with at most
// `parallel` requests in flight through the shared HTTP client, `rounds`
// times over, and prints the failures and the resident memory after each
// round (which must stay flat).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/async/runtime.hpp"
#include "net/src/http/client.hpp"

namespace {

long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct Counter {
  int next = 0;
  int failed = 0;
};

asio::awaitable<void> worker(va::net::http::HttpClient client, std::string url, int count, Counter* counter) {
  while (counter->next < count) {
    ++counter->next;
    auto request = client.prepare(va::net::http::Method::Get, url, {}, std::nullopt);
    auto response = co_await client.send(std::move(*request));
    if (!response || response->status != 200) ++counter->failed;
  }
}

// Runs `parallel` workers at once (co_await in sequence would serialise
// them): each is spawned and the round waits for all to end.
asio::awaitable<int> round_parallel(va::net::http::HttpClient client, std::string url, int count,
                                    int parallel) {
  auto ex = co_await asio::this_coro::executor;
  auto counter = std::make_shared<Counter>();
  auto remaining = std::make_shared<int>(parallel);
  asio::steady_timer done(ex, std::chrono::steady_clock::time_point::max());
  for (int i = 0; i < parallel; ++i) {
    asio::co_spawn(ex, worker(client, url, count, counter.get()), [remaining, &done](std::exception_ptr) {
      if (--*remaining == 0) done.cancel();
    });
  }
  std::error_code ec;
  co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return counter->failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: http_load URL COUNT PARALLEL ROUNDS\n");
    return 2;
  }
  std::string url = argv[1];
  int count = std::atoi(argv[2]);
  int parallel = std::atoi(argv[3]);
  int rounds = std::atoi(argv[4]);
  auto client = va::net::http::HttpClient::create();
  if (!client) return 1;
  va::async::Runtime runtime(1);
  int failed = 0;
  for (int r = 0; r < rounds; ++r) {
    failed += runtime.block_on(round_parallel(*client, url, count, parallel));
    std::printf("round %d rss_kib %ld\n", r + 1, resident_kib());
  }
  std::printf("failed %d\n", failed);
  return failed == 0 ? 0 : 1;
}
