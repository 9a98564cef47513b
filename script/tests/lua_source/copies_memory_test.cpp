// Host calls given 16 references to one 16 MiB text, measured as a user
// would: the whole luajob process under /usr/bin/time -v, all jobs given
// 64 MiB. The copies the calls make are counted before they are made, so
// each call ends with the memory error and the process's peak stays near the
// budget, not at the 256 MiB and more the copies would take.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "platform/tests/support/child.hpp"
#include "script/tests/support/shell.hpp"

namespace va::script {
namespace {

constexpr const char* kMemoryError = R"("message":"memory error: not enough memory")";

std::string luajob() {
  const char* dir = std::getenv("VA_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tools/luajob/luajob";
}

struct Timed {
  std::string out;    // what luajob printed
  long long peak_kb;  // its maximum resident set, -1 when /usr/bin/time told none
};

// Runs `script` through luajob with `options` under /usr/bin/time -v, the
// shell's `limits` (ulimit commands) applied first.
Timed timed_luajob(const test::TempDir& dir, const std::string& script, const std::string& options,
                   const std::string& limits = "") {
  const auto path = dir.path() / "script.lua";
  const auto report = dir.path() / "time.txt";
  std::ofstream(path, std::ios::binary) << script;
  std::string cmd = "/usr/bin/time -v -o " + report.string() + " " + luajob() + " " + options + " " +
                    path.string() + " </dev/null";
  if (!limits.empty()) cmd = "(" + limits + "; " + cmd + ")";
  Timed t{test_support::shell_output(cmd), -1};
  std::ifstream in(report);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Maximum resident set size \(kbytes\): (\d+))"))) {
    t.peak_kb = std::stoll(m[1]);
  }
  return t;
}

const std::string kReferences =
    "local a = ('x'):rep(16 * 2^20) local t, h = {}, {} for i = 1, 16 do t[i] = a h['k' .. i] = a end ";

TEST(CopiesMemory, SixteenReferencesToOneLongTextPeakUnder200MB) {
  if (::access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/time";
  const struct {
    const char* name;
    const char* call;
  } cases[] = {
      {"update_source_args key path", "update_source_args(t, 1)"},
      {"process.exec arguments", "process.exec('true', unpack(t))"},
      {"snmp.get_bulk OIDs", "snmp.get_bulk({}, t)"},
      {"http headers", "http.get('127.0.0.1:1', nil, h)"},
      {"print with trace", "print(unpack(t))"},
      {"wmi.buildwql columns", "wmi.buildwql(nil, 'Win32_X', t)"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    const auto run = timed_luajob(dir, kReferences + c.call,
                                  "--set lua.memory_total=67108864 --set system.enable_trace=true");
    EXPECT_NE(run.out.find(kMemoryError), std::string::npos) << c.name << ": " << run.out;
    ASSERT_GT(run.peak_kb, 0) << c.name;
    if (test::kSanitizedBuild) continue;  // resident memory says nothing under a sanitizer
    std::printf("[ memory ] %s: peak %lld MB\n", c.name, run.peak_kb * 1024 / 1000000);
    EXPECT_LT(run.peak_kb * 1024, 200'000'000LL) << c.name;
  }
}

// With the job's room above what the process may take (here its address
// space, cut by ulimit), the 192 MiB line print joins fails in the process's
// allocator: the call fails with the memory error (caught: its text; not
// caught: the job's), not with a C++ failure that crossed the interpreter.
TEST(CopiesMemory, PrintFailingInTheProcessAllocatorEndsWithTheMemoryError) {
  if (test::kSanitizedBuild) GTEST_SKIP() << "the sanitizer's allocator reserves its own address space";
  const std::string twelve = "local a = ('x'):rep(16 * 2^20) local t = {} for i = 1, 12 do t[i] = a end ";
  const struct {
    std::string script;
    std::string out;
  } cases[] = {
      {twelve + "local ok, e = pcall(print, unpack(t)) return tostring(ok) .. ' ' .. tostring(e)",
       R"("value":"false not enough memory")"},
      {twelve + "print(unpack(t))", kMemoryError},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    const auto run = timed_luajob(dir, c.script, "--set system.enable_trace=true", "ulimit -v 300000");
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("error object is"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace va::script
