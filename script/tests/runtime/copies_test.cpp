// Host calls given a list (or a table, or many arguments) that names one long
// text many times: each copy the call makes is counted against the job's
// memory before it is made, so the call fails with the memory error (or
// succeeds within the budget) and the process never holds the copies
// beyond the budget of all jobs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "net/tests/support/peak_memory.hpp"
#include "platform/tests/support/child.hpp"
#include "script/src/api/host.hpp"
#include "script/tests/runtime/job_rig.hpp"

namespace va::script {
namespace {

using namespace testing;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr const char* kMemoryError = "memory error: not enough memory";

// `a`, a text of `mib` MiB, and `t`, a list of 16 references to it; `h`, a
// table of 16 keys whose values are all `a`.
std::string references(int mib) {
  return "local a = ('x'):rep(" + std::to_string(mib) +
         " * 2^20) local t, h = {}, {} for i = 1, 16 do t[i] = a h['k' .. i] = a end ";
}

struct Case {
  std::string name;
  std::string call;  // runs after references(): its value is the job's
  bool trace = false;
};

// Every host call that copies the elements of a list, a table's entries or
// its arguments, or joins them (and `port`, a peer that takes bytes, for
// the calls that write to a connection).
std::vector<Case> copying_calls(uint16_t port) {
  const std::string connect = "local s = tcp.connect('127.0.0.1', " + std::to_string(port) + ") ";
  return {
      {"update_source_args key path", "update_source_args(t, 1) return 'done'"},
      {"process.exec arguments", "return process.exec('true', unpack(t))"},
      {"snmp.get_bulk OIDs", "return snmp.get_bulk({}, t)"},
      {"snmp.get_bulk_v1 OIDs", "return snmp.get_bulk_v1({}, t)"},
      {"http headers", "return http.get('127.0.0.1:1', nil, h)"},
      {"http options", "return http.get('127.0.0.1:1', nil, nil, h)"},
      {"print with trace", "print(unpack(t)) return 'done'", true},
      {"wmi.buildwql columns", "return #wmi.buildwql(nil, 'Win32_X', t)"},
      {"log", "log.debug(unpack(t)) return 'done'"},
      {"json.encode", "return #json.encode(t)"},
      {"tcp write_json_packet", connect + "return s:write_json_packet(t)"},
  };
}

// 16 references to a 16 MiB text, all jobs given 64 MiB: the copies would
// take 256 MiB, so each call fails with the memory error at once, and the
// process's peak stays near the budget.
TEST(Copies, ListsOfOneLongTextFailWithTheMemoryErrorWithinTheTotal) {
  const test::SilentListener peer;
  for (const auto& c : copying_calls(peer.port)) {
    va::testing::PeakMemory peak;
    auto [job, rx] = make_job({references(16) + c.call});
    job.memory_total = 64 * kMiB;
    job.enable_trace = c.trace;
    auto run = run_job(std::move(job), std::move(rx));
    ASSERT_TRUE(run.done) << c.name;
    EXPECT_EQ(run.error(), kMemoryError) << c.name << ": " << run.value_json();
    EXPECT_EQ(run.count(Event::Kind::Log), 0u) << c.name;
    const auto growth = peak.growth_bytes();
    ASSERT_TRUE(growth.has_value());
    // The text, its building and what the budget let the copies take.
    EXPECT_LT(*growth, 128L << 20) << c.name;
    std::printf("[ memory ] %s: peak %ld MiB above the start\n", c.name.c_str(), *growth >> 20);
    EXPECT_EQ(script_memory_in_use(), script_memory_kept()) << c.name;
  }
}

// The same calls with a 1 MiB text: what fits in the budget is done as
// before. The calls that would reach a peer go as far as it: the request to
// a closed port, the options an SNMP call lacks (read after the OIDs).
TEST(Copies, ListsWithinTheBudgetStillWork) {
  const struct {
    const char* name;
    const char* call;
    const char* value;  // the value's JSON, or the start of the error's text
    bool trace = false;
  } cases[] = {
      {"update_source_args key path", "update_source_args(t, 1) return 'done'", R"("done")"},
      {"print with trace", "print(unpack(t)) return 'done'", R"("done")", true},
      {"wmi.buildwql columns", "return #wmi.buildwql(nil, 'Win32_X', t)",
       // "select " + 16 columns joined by commas + " from Win32_X"
       "16777251"},
      {"log", "log.debug(unpack(t)) return 'done'", R"("done")"},
      {"snmp.get_bulk OIDs", "return snmp.get_bulk({}, t)",
       "bad argument #1 to 'snmp.get_bulk' (field 'address': expected string or number, got nil)"},
      {"http headers", "return http.get('127.0.0.1:1', nil, h)",
       "error sending request for url (http://127.0.0.1:1/)"},
      {"http options", "return http.get('127.0.0.1:1', nil, nil, h)",
       "error sending request for url (http://127.0.0.1:1/)"},
  };
  for (const auto& c : cases) {
    auto [job, rx] = make_job({references(1) + c.call});
    job.memory_total = 64 * kMiB;
    job.enable_trace = c.trace;
    auto run = run_job(std::move(job), std::move(rx));
    ASSERT_TRUE(run.done) << c.name;
    if (run.value() != nullptr) {
      EXPECT_EQ(run.value_json(), c.value) << c.name;
    } else {
      EXPECT_TRUE(run.error().starts_with(c.value)) << c.name << ": " << run.error();
    }
    if (c.trace) {
      ASSERT_EQ(run.count(Event::Kind::Log), 1u) << c.name;
      for (const auto& e : run.events) {
        if (const auto* log = e.get_if<LogEvent>()) {
          EXPECT_EQ(log->message.size(), 16 * kMiB + 15) << c.name;
        }
      }
    }
    EXPECT_EQ(script_memory_in_use(), script_memory_kept()) << c.name;
  }
}

// A call that waits holds its copy of a text argument until it ends, so
// that copy counts too: with a 16 MiB text and 35 MiB of others held, all
// jobs given 64 MiB, there is no room for it.
TEST(Copies, ATextCopiedForAWaitingCallIsCounted) {
  const test::SilentListener peer;
  const std::string a =
      "local a = ('x'):rep(16 * 2^20) local f = {} for i = 1, 7 do f[i] = ('y'):rep(5 * 2^20 + i) end ";
  const struct {
    const char* name;
    std::string call;
  } cases[] = {
      {"tcp.send", "tcp.connect('127.0.0.1', " + std::to_string(peer.port) + ") return tcp.send(a)"},
      {"ws.send_recv message", "return ws.send_recv('ws://127.0.0.1:1/', a)"},
      {"ssh.exec options", "return ssh.exec({host = a, username = 'u', password = 'p', command = 'c'})"},
      {"snmp options", "return snmp.getex({address = a}, '1.3.6.1')"},
  };
  for (const auto& c : cases) {
    va::testing::PeakMemory peak;
    auto [job, rx] = make_job({a + c.call});
    job.memory_total = 64 * kMiB;
    job.timeout = std::chrono::seconds(10);  // a send the peer does not take waits
    auto run = run_job(std::move(job), std::move(rx));
    ASSERT_TRUE(run.done) << c.name;
    EXPECT_EQ(run.error(), kMemoryError) << c.name << ": " << run.value_json();
    const auto growth = peak.growth_bytes();
    ASSERT_TRUE(growth.has_value());
    EXPECT_LT(*growth, 128L << 20) << c.name;
    EXPECT_EQ(script_memory_in_use(), script_memory_kept()) << c.name;
  }
}

// Caught with pcall, the refusal is the memory error's own text, and the job
// goes on with its memory whole.
TEST(Copies, TheRefusalIsTheMemoryErrorAndTheJobGoesOn) {
  auto [job, rx] = make_job({references(16) +
                             "local r = {} for _, f in ipairs({function() update_source_args(t, 1) end,"
                             " function() print(unpack(t)) end, function() wmi.buildwql(nil, 'X', t) end}) do"
                             "  local ok, e = pcall(f) r[#r + 1] = tostring(e) end"
                             " t = nil h = nil return table.concat(r, '|')"});
  job.memory_total = 64 * kMiB;
  job.enable_trace = true;
  auto run = run_job(std::move(job), std::move(rx));
  ASSERT_TRUE(run.done);
  EXPECT_EQ(run.value_json(), R"("not enough memory|not enough memory|not enough memory")");
}

}  // namespace
}  // namespace va::script
