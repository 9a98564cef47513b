// The wmi table with a fake remote-WMI program placed at its fixed path in
// the test's private mount namespace: the command line it gets, the rows
// read from its output and what they may hold, a failing and a slow program,
// and the local queries this system does not offer.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/src/log/log.hpp"
#include "net/tests/support/peak_memory.hpp"
#include "script/src/device_modules/wmi_output.hpp"
#include "script/tests/device_modules/luajob_rig.hpp"
#include "script/tests/runtime/job_rig.hpp"

namespace va::script::testing {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kArgsFile = "/opt/varnel/args";
const std::filesystem::path kPidFile = "/opt/varnel/pid";

class WmiModule : public ::testing::Test {
 protected:
  void SetUp() override { VA_REQUIRE_NAMESPACES(); }

  // The fake program: records its arguments (one a line), then runs `body`.
  static void place_program(const std::string& body) {
    std::filesystem::remove(kArgsFile);
    std::ofstream(wmi::kWmicPath) << "#!/bin/sh\n"
                                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                                  << kArgsFile.string() << "\n"
                                  << body << "\n";
    std::filesystem::permissions(wmi::kWmicPath, std::filesystem::perms::owner_all);
  }

  static std::vector<std::string> recorded_args() {
    std::ifstream in(kArgsFile);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(WmiModule, TheProgramGetsItsCommandLine) {
  place_program("printf 'CLASS: x\\nName\\n'");
  struct Case {
    std::string call;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"wmi.exec({}, 'select Name from Win32_Service')",
       {"-U", "", "--password=", "//", "select Name from Win32_Service"}},
      // Settings of another kind than text count as absent.
      {"wmi.exec({['net.address'] = 5, ['wmi.username'] = true}, 'q')", {"-U", "", "--password=", "//", "q"}},
      {"wmi.exec({['net.address'] = 'host-a', ['wmi.username'] = 'dom\\\\op', ['wmi.password'] = 'pw; rm -rf "
       "/'}, "
       "[[select * from Win32_Directory where Name = 'C:\\Temp']], 'root\\\\wmi')",
       {"-U", "dom\\op", "--password=pw; rm -rf /", "--namespace=root\\wmi", "//host-a",
        "select * from Win32_Directory where Name = 'C:\\\\Temp'"}},
  };
  for (const auto& c : cases) {
    auto r = luajob("return " + c.call);
    EXPECT_EQ(value_json(r), "{}") << c.call << r.raw;  // no rows: an empty table
    EXPECT_EQ(recorded_args(), c.args) << c.call;
  }
}

TEST_F(WmiModule, OutputBecomesRowsOfTheSelectedColumns) {
  place_program(
      "printf 'CLASS: Win32_Process\\r\\nName|ProcessId|Handle\\r\\nsvchost|4|x\\r\\ninit|1e3| 7\\r\\n'");
  EXPECT_EQ(value_json(luajob("return wmi.exec({}, 'SELECT Name, ProcessId FROM Win32_Process')")),
            "[{\"Name\":\"svchost\",\"ProcessId\":4},{\"Name\":\"init\",\"ProcessId\":1000}]");
  EXPECT_EQ(value_json(luajob("return wmi.exec({}, 'select * from Win32_Process')")),
            "[{\"Handle\":\"x\",\"Name\":\"svchost\",\"ProcessId\":4},"
            "{\"Handle\":\" 7\",\"Name\":\"init\",\"ProcessId\":1000}]");
  EXPECT_EQ(
      value_json(luajob("local rows = wmi.exec({}, 'no query here') return {#rows, next(rows[1]) == nil}")),
      "[2,true]");
}

// The rows are counted against the job's memory as they are read, past its
// room the memory error (the peak resident memory staying near the room),
// and the reading stops at the job's deadline; every charge is given back.
TEST_F(WmiModule, RowsCountAgainstTheJobsMemoryAndStopAtItsDeadline) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string memory_error = "memory error: not enough memory";
  // The program's header and then its rows, up to 16 MiB in all.
  const auto rows_of = [](const std::string& row, const std::string& head) {
    return "printf 'CLASS: Win32_Service\\nName|State|ProcessId\\n'; yes '" + row + "' | head " + head;
  };
  const std::string sixteen_mib = "-c $((16 * 1024 * 1024 - 42))";
  struct Case {
    const char* name;
    std::string program;
    std::size_t memory_total;  // all jobs together; 0: the default
    std::chrono::milliseconds timeout;
    std::string outcome;  // the value's JSON or the error
    long max_growth = 200L << 20;
    std::size_t memory_limit = 0;  // the job's own cap; 0: the default
  };
  const Case cases[] = {
      {"100,000 rows", rows_of("svchost|Running|4", "-n 100000"), 0, 30s, "100000"},
      {"16 MiB of empty rows, 64 MiB in all", rows_of("", sixteen_mib), 64 * kMiB, 30s, memory_error},
      {"16 MiB of rows of three fields, 64 MiB in all", rows_of("svchost|Running|4", sixteen_mib), 64 * kMiB,
       30s, memory_error},
      // Seconds of reading with room for all of it (about 1.5 GB with
      // the rows in the job's state). What is built before the deadline
      // grows with the machine's speed (about 0.9 GB in a second on a fast
      // one), so the deadline is short: the case is that the reading stops
      // there, far short of all of it.
      {"16 MiB of empty rows, 300 ms", rows_of("", sixteen_mib), 4096 * kMiB, 300ms, kTimeoutText, 600L << 20,
       4096 * kMiB},
  };
  for (const auto& c : cases) {
    place_program(c.program);
    va::testing::PeakMemory peak;
    auto [job, rx] = make_job({"return #wmi.exec({}, 'select * from Win32_Service')"});
    // Legitimate work has the time a sanitizer needs; the deadline of the
    // case that must stop is what that case is about.
    const auto timeout = c.outcome == kTimeoutText ? c.timeout : c.timeout * test::kSanitizerSlowdown;
    job.timeout = timeout;
    if (c.memory_total != 0) job.memory_total = c.memory_total;
    if (c.memory_limit != 0) job.memory_limit = c.memory_limit;
    const auto start = std::chrono::steady_clock::now();
    ScriptRunner::instance().submit(std::move(job));
    auto run = collect(rx, start, timeout + 60s);
    ASSERT_TRUE(run.done) << c.name;
    EXPECT_EQ(run.value() != nullptr ? run.value_json() : run.error(), c.outcome) << c.name;
    // The job ends by its time-out, its state closed within the rig's margin.
    EXPECT_LT(run.took, timeout + 2s) << c.name;
    const auto growth = peak.growth_bytes();
    ASSERT_TRUE(growth.has_value());
    EXPECT_LT(*growth, c.max_growth) << c.name;
    EXPECT_EQ(script_memory_in_use(), 0u) << c.name;
    std::printf("[ rows ] %s: %s after %lld ms, peak %ld MiB above the start\n", c.name,
                run.value() != nullptr ? "value" : run.error().substr(0, 30).c_str(),
                static_cast<long long>(run.took.count()), *growth >> 20);
  }
}

// The query is one argument of the program's command line, which the kernel
// takes up to 131071 bytes (with every backslash doubled): a longer one is refused
// before the program starts and before the query is taken apart, so that a
// query of megabytes costs no more than the script's own text. Taking a
// query apart is counted against the job.
TEST_F(WmiModule, AQueryTheProgramCannotTakeIsRefusedBeforeAnyWork) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string too_long = "runtime error: WMI query too long: ";
  const std::string memory_error = "memory error: not enough memory";
  // A query of `bytes` bytes in all: "select " and the filler, " from X".
  const auto query_of = [](const std::string& filler, std::size_t bytes) {
    return "local q = 'select ' .. ('" + filler + "'):rep(" + std::to_string(bytes - 14) + ") .. ' from X' ";
  };
  struct Case {
    const char* name;
    std::string script;
    std::string outcome;  // the value's JSON, or the error's first line
    bool program_runs;
    std::size_t memory_total = 0;  // all jobs together; 0: the default
    std::size_t memory_limit = 0;  // the job's own cap; 0: the default
  };
  const Case cases[] = {
      {"the longest query", query_of("a", 131071) + "return wmi.exec({}, q)", "{}", true},
      {"a byte more", query_of("a", 131072) + "return wmi.exec({}, q)",
       too_long + "131072 bytes, the limit is 131071 bytes", false},
      // The command line doubles each backslash.
      {"backslashes counted twice", query_of("\\\\", 65543) + "return wmi.exec({}, q)",
       too_long + "131072 bytes, the limit is 131071 bytes", false},
      {"12 MiB, 64 MiB in all", query_of("a", 12 * kMiB) + "return wmi.exec({}, q)",
       too_long + "12582912 bytes, the limit is 131071 bytes", false, 64 * kMiB},
      // Taken apart, the longest query of commas needs about 6 MiB.
      {"commas, 4 MiB for the job", query_of(",", 131071) + "return wmi.exec({}, q)", memory_error, false, 0,
       4 * kMiB},
      {"commas", query_of(",", 131071) + "return wmi.exec({}, q)", "{}", true},
  };
  for (const auto& c : cases) {
    place_program("printf 'CLASS: X\\nName\\n'");
    va::testing::PeakMemory peak;
    auto [job, rx] = make_job({c.script});
    job.timeout = 30s * test::kSanitizerSlowdown;
    if (c.memory_total != 0) job.memory_total = c.memory_total;
    if (c.memory_limit != 0) job.memory_limit = c.memory_limit;
    auto run = run_job(std::move(job), std::move(rx));
    ASSERT_TRUE(run.done) << c.name;
    const std::string error = run.error().substr(0, run.error().find('\n'));
    EXPECT_EQ(run.value() != nullptr ? run.value_json() : error, c.outcome) << c.name;
    EXPECT_EQ(std::filesystem::exists(kArgsFile), c.program_runs) << c.name;
    // A query the program takes reaches it whole (the longest, 131071 bytes).
    if (c.program_runs) {
      EXPECT_EQ(recorded_args().back().size(), 131071u) << c.name;
    }
    const auto growth = peak.growth_bytes();
    ASSERT_TRUE(growth.has_value());
    // The scripts' own texts take up to about 50 MiB (12 MiB made twice).
    EXPECT_LT(*growth, 150L << 20) << c.name;
    EXPECT_EQ(script_memory_in_use(), 0u) << c.name;
  }
}

TEST_F(WmiModule, AFailingProgramIsReportedWithItsExitCode) {
  place_program("echo 'NTSTATUS: NT_STATUS_LOGON_FAILURE'; exit 3");
  EXPECT_EQ(luajob("return wmi.exec({['wmi.password'] = 'S3cret-pw'}, 'select a from b')").error,
            "runtime error: wmic failed: exit code: 3");

  // The record names the output; nothing of the command line, which holds
  // the password, reaches the log.
  log::ScopedCapture capture;
  auto run = run_script("return wmi.exec({['wmi.password'] = 'S3cret-pw'}, 'select a from b')");
  EXPECT_TRUE(run.error().starts_with("runtime error: wmic failed: exit code: 3")) << run.error();
  EXPECT_EQ(capture.sink().count("wmic failed: NTSTATUS: NT_STATUS_LOGON_FAILURE\n", "lua.wmi"), 1u);
  EXPECT_EQ(capture.sink().count_containing("S3cret-pw"), 0u);
}

TEST_F(WmiModule, ASlowProgramIsKilledAtTheTimeLimit) {
  place_program("echo $$ > " + kPidFile.string() + "; exec sleep 30");
  auto r = luajob("return wmi.exec({['wmi.timeout'] = 1}, 'select a from b')");
  EXPECT_EQ(r.error, "runtime error: Timeout");
  EXPECT_LT(r.took, 10s);
  std::ifstream in(kPidFile);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // Gone, not left running nor waiting to be reaped (once the reaper has
  // seen it end).
  for (int i = 0; i < 250 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(WmiModule, MissingProgramAndLocalQueries) {
  std::filesystem::remove(wmi::kWmicPath);
  EXPECT_EQ(luajob("return wmi.exec({}, 'select a from b')").error, "No such file or directory");
  EXPECT_EQ(luajob("return wmi.exec_native({}, 'select Name from Win32_Service')").error,
            "not supported on this platform");
  EXPECT_EQ(luajob("return wmi.exec_native('x', 'q')").error,
            "bad argument #1 to 'wmi.exec_native' (expected table, got string)");
}

TEST(WmiBuildWql, QueriesForTablesAndInstances) {
  struct Case {
    std::string call;
    std::string out;  // JSON of the value, or the error text
  };
  const Case cases[] = {
      {"wmi.buildwql(nil, 'Win32_Service', {'Name', 'State'})", "\"select Name,State from Win32_Service\""},
      {"wmi.buildwql(nil, 'Win32_Service', {})", "\"select  from Win32_Service\""},
      {"wmi.buildwql('Win32_Service|Name|Spooler', 'ignored', {'State'})",
       "\"select State from Win32_Service where Name = \\\"Spooler\\\"\""},
      {"wmi.buildwql('C|K|a\\\\b\"c', nil, {'X'})",
       "\"select X from C where K = \\\"a\\\\\\\\b\\\\\\\"c\\\"\""},
      {"wmi.buildwql('C|K', nil, {})", "runtime error: WMI: invalid instance id 'C|K'"},
      {"wmi.buildwql('C|K|V|W', nil, {})", "runtime error: WMI: invalid instance id 'C|K|V|W'"},
      // A long id shows its start and its length.
      {"wmi.buildwql(('x'):rep(2^20), nil, {})",
       "runtime error: WMI: invalid instance id '" + std::string(1024, 'x') + "... (1048576 bytes)'"},
      {"wmi.buildwql(nil, nil, {})", "buildwql: no instance or table specified"},
      {"wmi.buildwql(nil, 'T')", "bad argument #3 to 'wmi.buildwql' (expected table, got no value)"},
  };
  for (const auto& c : cases) {
    auto r = luajob("return " + c.call);
    EXPECT_EQ(r.value ? r.value->to_json() : r.error, c.out) << c.call;
  }
}

}  // namespace
}  // namespace va::script::testing
