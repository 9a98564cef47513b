// The CPU of a lookup the answer cache serves beside one the name servers
// are asked for (median of 5 runs), through the resolver every caller
// shares, with a name server on loopback (shaped_dns_server.py; or the one
// VA_BENCH_DNS names as "127.0.0.1:port", so that `/usr/bin/time -v` of this
// program counts the lookups' CPU alone). `LookupCpu.Asked` is the same
// measure for lookups that are all asked, to compare builds.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/src/async/runtime.hpp"
#include "net/src/dns/resolver.hpp"
#include "platform/tests/support/child.hpp"

namespace va::net {
namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class LookupCpu : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string server;
    if (const char* given = std::getenv("VA_BENCH_DNS")) {
      server = given;
    } else {
      if (!test::have_program("python3")) GTEST_SKIP() << "python3 missing";
      const char* source = std::getenv("VA_SOURCE_DIR");
      child_ = std::make_unique<test::Child>(
          std::vector<std::string>{test::python(),
                                   std::string(source ? source : ".") + "/net/tests/dns/shaped_dns_server.py",
                                   (dir_.path() / "queries.log").string(), "kept.test=127.0.0.1,::1",
                                   "fresh.test=127.0.0.1,::1,ttl=0"},
          dir_.path() / "server.out", test::Child::Options{.err = "/dev/null"});
      auto port = child_->first_line();
      ASSERT_TRUE(port) << "test DNS server did not start";
      server = "127.0.0.1:" + *port;
    }
    auto made = Resolver::create({.servers = {server}});
    ASSERT_TRUE(made) << made.error();
    resolver_ = *made;
  }

  // The CPU of one lookup of `host`, over `count` lookups.
  double per_lookup(const std::string& host, int count) {
    const double start = test::process_cpu_seconds();
    for (int i = 0; i < count; ++i) {
      auto found = rt_.block_on(resolve_host(resolver_, host));
      EXPECT_TRUE(found) << host << ": " << found.error().display();
    }
    return (test::process_cpu_seconds() - start) / count;
  }

  test::TempDir dir_;
  std::unique_ptr<test::Child> child_;
  std::shared_ptr<Resolver> resolver_;
  async::Runtime rt_{2};
};

TEST_F(LookupCpu, CachedBesideAsked) {
  constexpr int kLookups = 300;
  (void)per_lookup("kept.test", 1);
  std::vector<double> cached;
  std::vector<double> asked;
  for (int run = 0; run < 5; ++run) {
    cached.push_back(per_lookup("kept.test", kLookups));
    asked.push_back(per_lookup("fresh.test", kLookups));
  }
  const double c = median(cached);
  const double a = median(asked);
  std::printf("a lookup's CPU, median of 5 runs of %d: cached %.1f us, asked %.1f us, ratio %.2f\n", kLookups,
              c * 1e6, a * 1e6, c / a);
  EXPECT_LT(c, a);
}

TEST_F(LookupCpu, Asked) {
  constexpr int kLookups = 1000;
  std::printf("asked: %.1f us a lookup over %d\n", per_lookup("fresh.test", kLookups) * 1e6, kLookups);
}

}  // namespace
}  // namespace va::net
