// The files scripts hold open, bounded for the process: past the bound every
// way of opening a file fails as the system fails it when no descriptor is
// left, each close, collection and job end gives its file back once, each
// open file counts in its job's memory, and the agent keeps the descriptors
// it needs while scripts hold all theirs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/tests/support/peak_memory.hpp"
#include "platform/src/cache_file/cache_file.hpp"
#include "platform/src/files/unique_fd.hpp"
#include "platform/tests/support/child.hpp"
#include "script/src/runtime/open_files.hpp"
#include "script/tests/runtime/job_rig.hpp"
#include "script/tests/runtime/library_cases.hpp"

namespace va::script {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Opens the zero device until it is refused, reading a byte of each file and
// keeping every one: HELD holds the files, FULL the refusal's results.
constexpr const char* kFill =
    "HELD = {}\n"
    "while true do\n"
    "  local f, message, number = io.open('/dev/zero')\n"
    "  if not f then FULL = {message, number} break end\n"
    "  f:read(1) HELD[#HELD + 1] = f\n"
    "end\n";

std::string with_dir(const std::filesystem::path& dir, const std::string& body) {
  return "local DIR = [[" + dir.string() + "]]\n" + body;
}

int descriptors_open() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Sets this process's soft limit of descriptors while it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    set_ = soft <= saved_.rlim_max && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

// What a script gets from every way of opening a file while it holds all it
// may, next to what a plain Lua 5.1 state gets once the system has no
// descriptor left for it.
const char* const kAtTheBound[] = {
    "return unpack(FULL)",
    "return io.open('/dev/zero', 'r')",
    "return io.open(DIR .. '/missing.txt')",
    "return io.open(DIR .. '/written.txt', 'w')",
    "return io.tmpfile()",
    "return io.lines(DIR .. '/mod.lua')",
    "return io.input(DIR .. '/mod.lua')",
    "return io.output(DIR .. '/written.txt')",
    "return io.input() == io.stdin, io.output() == io.stdout",
    "return loadfile(DIR .. '/mod.lua')",
    "return dofile(DIR .. '/mod.lua')",
    "package.path = DIR .. '/?.lua' return (select(2, pcall(require, 'mod')):match('^.-mod%.lua\\''))",
    // A file given back (closed, or dropped and collected) makes room for one.
    "HELD[#HELD]:close() local f = io.open('/dev/zero') HELD[#HELD] = f return io.type(f), "
    "io.open('/dev/zero')",
    "HELD[#HELD] = nil collectgarbage() local f = io.open(DIR .. '/mod.lua') HELD[#HELD + 1] = f\n"
    "return f:read('*a')",
    "HELD[#HELD], HELD[#HELD - 1] = nil, nil collectgarbage() return require('mod'), io.open('/dev/zero')",
};

TEST(OpenFiles, PastTheBoundOpeningFailsAsWithoutDescriptors) {
  test::TempDir dir;
  std::ofstream(dir.path() / "mod.lua") << "return 'module'\n";
  const std::vector<std::string> bodies(std::begin(kAtTheBound), std::end(kAtTheBound));
  const std::string script = with_dir(dir.path(), std::string(kFill) + cases_script(bodies, true));
  std::vector<std::string> expected;
  {
    // The library's state opens a few files before the system refuses.
    DescriptorLimit limit(static_cast<rlim_t>(descriptors_open() + 8));
    ASSERT_TRUE(limit.set());
    expected = library_lines(script);
  }
  auto [job, rx] = make_job({script});
  job.timeout = 30s;
  const auto got = lines_of(text_of(run_job(std::move(job), std::move(rx))));
  ASSERT_EQ(expected.size(), bodies.size());
  ASSERT_EQ(got.size(), bodies.size()) << got[0];
  EXPECT_EQ(got[0], "true\t/dev/zero: Too many open files\t24");
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(got[i], expected[i]) << bodies[i];
  EXPECT_EQ(script_files_open(), 0);
}

// Every way a file goes back (its close, io.close, the collector, the end of
// io.lines, the default files replaced, loadfile's end, the job's end) gives
// its slot back once: after each the script opens exactly the bound's worth
// again, neither fewer (a slot kept) nor more (one given back twice).
TEST(OpenFiles, EveryCloseGivesItsSlotBackOnce) {
  test::TempDir dir;
  std::ofstream(dir.path() / "mod.lua") << "return 'module'\n";
  std::ofstream(dir.path() / "lines.txt") << "a\nb\n";
  const std::string script = with_dir(dir.path(), R"lua(
    local function fill()
      local t = {}
      while true do
        local f = io.open('/dev/zero')
        if not f then return t end
        t[#t + 1] = f
      end
    end
    local counts = {}
    local function count(t) counts[#counts + 1] = #t return t end
    for _, f in ipairs(count(fill())) do f:close() end
    for _, f in ipairs(count(fill())) do io.close(f) end
    count(fill())
    collectgarbage()
    -- Dropped files the collector has not reached yet: the bound collects
    -- them when it is met.
    local t = count(fill())
    t = nil
    for i = 1, 3 * 256 do io.open('/dev/zero'):read(1) end
    for _ in io.lines(DIR .. '/lines.txt') do end
    io.output(DIR .. '/out.txt') io.write('x') io.close()
    io.input(DIR .. '/lines.txt') io.input(DIR .. '/lines.txt') io.input(io.stdin)
    io.output(DIR .. '/out.txt') io.output(io.stdout)
    local f = io.tmpfile() f:write('x') f:close()
    io.tmpfile()
    loadfile(DIR .. '/mod.lua')
    dofile(DIR .. '/mod.lua')
    package.path = DIR .. '/?.lua' require('mod')
    pcall(io.open, '/dev/zero', {})
    collectgarbage()
    -- Left open: the job's end closes them.
    HELD = count(fill())
    return table.concat(counts, ' ')
  )lua");
  auto [job, rx] = make_job({script});
  job.timeout = 30s;
  EXPECT_EQ(text_of(run_job(std::move(job), std::move(rx))), "256 256 256 256 256");
  EXPECT_EQ(script_files_open(), 0);
  auto again = run_script(with_dir(dir.path(), std::string(kFill) + "return #HELD"));
  EXPECT_EQ(again.value_json(), "256");
  EXPECT_EQ(script_files_open(), 0);
}

// Each open file counts in its job's memory: a cap that the job's state fits
// with room for a few files refuses the bound's worth with the memory error.
TEST(OpenFiles, OpenFilesCountInTheJobsMemory) {
  constexpr std::size_t kCap = 2 * kMiB;
  static_assert(kScriptFilesLimit * kOpenFileBytes > kCap);
  const char* const few =
      "local t = {} for i = 1, 16 do t[i] = io.open('/dev/zero') t[i]:read(1) end return #t";
  const char* const all =
      "local t = {} for i = 1, 256 do t[i] = io.open('/dev/zero') t[i]:read(1) end return #t";
  for (const char* script : {few, all}) {
    auto [job, rx] = make_job({script});
    job.memory_limit = kCap;
    auto run = run_job(std::move(job), std::move(rx));
    if (script == few) {
      EXPECT_EQ(run.value_json(), "16");
    } else {
      EXPECT_EQ(run.error(), "memory error: not enough memory");
    }
    EXPECT_EQ(script_files_open(), 0);
  }
}

// Under systemd's default limit of 1,024 descriptors, while two jobs hold
// every file scripts may, the agent goes on with its own files: the event
// cache appends, and hundreds more descriptors (the sockets of the items
// that run) open. The jobs hold their files, counted in memory, until the
// test lets them go.
TEST(OpenFiles, TheAgentKeepsItsDescriptorsWhileScriptsHoldTheirs) {
  DescriptorLimit limit(1024);
  if (!limit.set()) GTEST_SKIP() << "the hard limit of descriptors is below 1,024";
  test::TempDir dir;
  // Each job waits for its own file to appear.
  const auto script = [&](const char* go) {
    return with_dir(dir.path(), std::string(kFill) + "local GO = DIR .. '/" + go + "'\n" + R"lua(
      while not os.rename(GO, GO .. '.taken') do sleep(1) end
      return #HELD .. ' ' .. table.concat(FULL, ' ')
    )lua");
  };
  auto [job1, rx1] = make_job({script("go1")}, ItemId::item(1));
  auto [job2, rx2] = make_job({script("go2")}, ItemId::item(2));
  job1.timeout = job2.timeout = 60s;
  const auto start = std::chrono::steady_clock::now();
  ScriptRunner::instance().submit(std::move(job1));
  ScriptRunner::instance().submit(std::move(job2));
  while (script_files_open() < kScriptFilesLimit && std::chrono::steady_clock::now() < start + 30s) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(script_files_open(), kScriptFilesLimit);
  EXPECT_GE(script_memory_in_use(), kScriptFilesLimit * kOpenFileBytes);

  auto cache = platform::cache_file::AppendFile::open(dir.path() / "events.cache");
  ASSERT_TRUE(cache.has_value()) << cache.error().message();
  EXPECT_FALSE(cache->append("ZXZlbnQ=\n"));
  std::vector<platform::UniqueFd> sockets;
  for (int i = 0; i < 512; ++i) {
    platform::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << "descriptor " << i << ": " << std::strerror(errno);
    sockets.push_back(std::move(fd));
  }
  EXPECT_EQ(script_files_open(), kScriptFilesLimit);  // still held meanwhile

  std::ofstream(dir.path() / "go1") << "";
  std::ofstream(dir.path() / "go2") << "";
  // One job took every file, the other none: which one is the runner's.
  std::vector<std::string> results{text_of(collect(rx1, start, 60s + kReportMargin)),
                                   text_of(collect(rx2, start, 60s + kReportMargin))};
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"0 /dev/zero: Too many open files 24",
                                               "256 /dev/zero: Too many open files 24"}));
  EXPECT_EQ(script_files_open(), 0);
  std::ifstream in(dir.path() / "events.cache");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ZXZlbnQ=\n");
}

// A script that opens files without end, keeping every one and trying on
// past the bound until its time-out: the process stays small at a total of
// 64 MiB for all jobs.
TEST(OpenFiles, OpeningWithoutEndKeepsTheProcessSmall) {
  va::testing::PeakMemory peak;
  auto [job, rx] = make_job({
      "local t = {}\n"
      "while true do\n"
      "  local f = io.open('/dev/zero')\n"
      "  if f then f:read(1) t[#t + 1] = f end\n"
      "end\n",
  });
  job.memory_total = 64 * kMiB;
  job.timeout = 1s;
  auto run = run_job(std::move(job), std::move(rx));
  EXPECT_EQ(run.error(), kTimeoutText);
  EXPECT_EQ(script_files_open(), 0);
  const auto growth = peak.growth_bytes();
  ASSERT_TRUE(growth.has_value());
  EXPECT_LT(*growth, 16L << 20);
  const auto whole = test::status_kb("VmHWM");
  ASSERT_TRUE(whole.has_value());
  if (!test::kSanitizedBuild) {
    EXPECT_LT(*whole, 100L * 1000);  // kB: under 100 MB
  }
  std::printf("[ files ] peak %ld KiB above the start, %ld KiB in all\n", *growth >> 10, *whole);
}

}  // namespace
}  // namespace va::script
