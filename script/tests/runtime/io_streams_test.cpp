// The scripts' own streams against Lua 5.1: a file's position and bytes
// where seeks, reads and writes mix, the standard output that the jobs
// running at once share (each call's text whole between the others'), and
// the buffered text of a stream the collector closes while its job runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/support/child.hpp"
#include "script/tests/runtime/job_rig.hpp"
#include "script/tests/runtime/library_cases.hpp"
#include "script/tests/support/shell.hpp"

namespace va::script {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// --- seeks, reads and writes ----------------------------------------------------------

// Runs call sequences on a file of 300 bytes (ten lines of 29 dots) opened
// in each mode and buffered in each way, and gives one line per sequence:
// every call's results, then the file's bytes. The fixed sequences come
// first, then ones drawn by a generator of the harness's own (the same in
// every interpreter). A harness for DIR, with `sequence(mode, vbuf, calls)`
// and `drawn(mode, vbuf, count, seed)`.
constexpr const char* kSeekHarness = R"lua(
local function show(...)
  local parts = {}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    parts[i] = (type(v) == 'userdata' and 'file' or tostring(v)):gsub('\n', '\\n')
  end
  return table.concat(parts, '|')
end
local INITIAL = (('.'):rep(29) .. '\n'):rep(10)
local PATH = DIR .. '/seeks.txt'
-- One call: {name, arguments...}; gives its results as text.
local function call(f, c)
  local name = c[1]
  return name .. '(' .. table.concat(c, ',', 2) .. ')=' .. show(f[name](f, unpack(c, 2)))
end
function sequence(mode, vbuf, calls)
  local init = io.open(PATH, 'wb') init:write(INITIAL) init:close()
  local f = assert(io.open(PATH, mode))
  if vbuf then f:setvbuf(vbuf[1], vbuf[2]) end
  local r = {mode, vbuf and table.concat(vbuf, ',') or 'default'}
  for _, c in ipairs(calls) do r[#r + 1] = call(f, c) end
  f:close()
  local check = io.open(PATH, 'rb') local bytes = check:read('*a') check:close()
  r[#r + 1] = '[' .. bytes:gsub('\n', '\\n') .. ']'
  return table.concat(r, ' ')
end
local TEXTS = {'A', 'BC', 'DEF\n', 'ghij', 'KLMNOPQ', 'rs\ntu', ('W'):rep(20)}
-- Drawn sequences switch between reading and writing as C allows it: a
-- flush or a seek between a write and a read, a seek between a read and a
-- write (elsewhere the C library's own streams give results that depend on
-- the size of their buffer). No seek goes past the end of the file: a
-- write there would leave zero bytes, which the lines read here keep and
-- Lua 5.1's drop.
function drawn(mode, vbuf, count, seed)
  local function rand(n) seed = seed * 16807 % 2147483647 return seed % n end
  local lines = {}
  for s = 1, count do
    local calls, last = {}, nil
    while #calls < 14 do
      local k, c = rand(10), nil
      if k == 0 then c = {'read', rand(12) + 1}
      elseif k == 1 then c = {'read', '*l'}
      elseif k == 2 then c = {'read', '*a'}
      elseif k <= 4 then c = {'write', TEXTS[rand(#TEXTS) + 1]}
      elseif k == 5 then c = {'seek', 'set', mode == 'w+' and 0 or rand(40)}
      elseif k == 6 then c = {'seek', 'cur', -rand(11)}
      elseif k == 7 then c = {'seek', 'end', -rand(12)}
      elseif k == 8 then c = {'seek'}
      else c = {'flush'} end
      if c[1] == 'read' and last == 'write' then
        calls[#calls + 1] = rand(2) == 0 and {'flush'} or {'seek', 'cur', 0}
      elseif c[1] == 'write' and last == 'read' then
        calls[#calls + 1] = {'seek', 'cur', -rand(4)}
      end
      calls[#calls + 1] = c
      if c[1] == 'read' or c[1] == 'write' then
        last = c[1]
      elseif c[1] == 'seek' or last == 'write' then
        last = nil
      end
    end
    lines[s] = sequence(mode, vbuf, calls)
  end
  return table.concat(lines, '\n')
end
-- Calls on a file the harness does not make (a /proc file, a device): each
-- call's results, a read's text as its length.
function on_file(path, mode, vbuf, calls)
  local f = assert(io.open(path, mode))
  if vbuf then f:setvbuf(vbuf[1], vbuf[2]) end
  local r = {path, mode, vbuf and table.concat(vbuf, ',') or 'default'}
  for _, c in ipairs(calls) do
    local function results(first, ...)
      if c[1] == 'read' and type(first) == 'string' then first = #first .. ' bytes' end
      return show(first, ...)
    end
    r[#r + 1] = c[1] .. '(' .. table.concat(c, ',', 2) .. ')=' .. results(f[c[1]](f, unpack(c, 2)))
  end
  f:close()
  return table.concat(r, ' ')
end
-- Drawn sequences on such a file, as drawn() draws them, with reads of at
-- most `most` bytes (and the formats in `formats`) and seeks up to `far`
-- from the start; writes where the mode lets.
function drawn_on(path, mode, vbuf, count, seed, most, far, formats)
  local function rand(n) seed = seed * 16807 % 2147483647 return seed % n end
  local writes = mode ~= 'r'
  local reads = mode:find('[r+]') ~= nil
  local out = {}
  for s = 1, count do
    local calls, last = {}, nil
    while #calls < 12 do
      local k, c = rand(10), nil
      if k <= 1 and reads and most > 0 then c = {'read', rand(most) + 1}
      elseif k == 2 and reads and #formats > 0 then c = {'read', formats[rand(#formats) + 1]}
      elseif k == 3 and writes then c = {'write', TEXTS[rand(#TEXTS) + 1]}
      elseif k == 4 then c = {'seek', 'set', rand(far)}
      elseif k == 5 then c = {'seek', 'cur', rand(far) - math.floor(far / 2)}
      elseif k == 6 then c = {'seek', 'end', rand(far) - math.floor(far / 2)}
      elseif k == 7 then c = {'seek'}
      elseif k == 8 then c = {'seek', 'cur', -rand(20)}
      else c = {'flush'} end
      if c[1] == 'read' and last == 'write' then
        calls[#calls + 1] = rand(2) == 0 and {'flush'} or {'seek', 'cur', 0}
      elseif c[1] == 'write' and last == 'read' then
        calls[#calls + 1] = {'seek', 'cur', -rand(4)}
      end
      calls[#calls + 1] = c
      if c[1] == 'read' or c[1] == 'write' then
        last = c[1]
      elseif c[1] == 'seek' or last == 'write' then
        last = nil
      end
    end
    out[s] = on_file(path, mode, vbuf, calls)
  end
  return table.concat(out, '\n')
end
)lua";

// The sequences: where Lua 5.1 answered the position before a write that a
// relative seek followed (and the next write overwrote it), each mode and
// buffering, then the drawn ones.
constexpr const char* kSeekCases = R"lua(
local out = {}
local fixed = {
  {{'read', 10}, {'seek', 'set', 50}, {'write', 'ABCDE'}, {'seek', 'cur'}, {'write', 'xyz'}},
  {{'seek', 'set', 50}, {'write', 'ABCDE'}, {'seek'}, {'write', 'xyz'}, {'seek', 'cur', -4}, {'read', 5}},
  {{'read', '*l'}, {'seek', 'cur', 0}, {'write', 'line\n'}, {'seek', 'cur', 2}, {'write', 'Z'},
   {'seek', 'cur', -10}, {'read', '*l'}},
  {{'write', 'head'}, {'seek', 'cur', 3}, {'write', 'tail'}, {'seek', 'set', 0}, {'read', 12}},
  {{'read', 5}, {'seek', 'cur', 1}, {'write', ('W'):rep(20)}, {'seek', 'end', -3}, {'write', 'END'},
   {'seek'}},
}
local vbufs = {false, {'no'}, {'full', 16}, {'line'}}
for _, mode in ipairs({'r+', 'w+', 'a+', 'r', 'w', 'a'}) do
  for _, vbuf in ipairs(vbufs) do
    for _, calls in ipairs(fixed) do out[#out + 1] = sequence(mode, vbuf or nil, calls) end
  end
end
local seed = 1
for _, mode in ipairs({'r+', 'w+', 'a+'}) do
  for _, vbuf in ipairs(vbufs) do
    seed = seed + 7919
    out[#out + 1] = drawn(mode, vbuf or nil, 60, seed)
  end
end
return table.concat(out, '\n')
)lua";

// The lines `cases` gives (with the harness, in a folder of its own) in the
// lua5.1 interpreter and in a job: every line the same, or the first ten
// that differ reported. Gives the job's lines.
std::vector<std::string> expect_as_the_interpreter(const char* cases) {
  test::TempDir dir;
  const std::string body =
      "local DIR = [[" + dir.path().string() + "]]\n" + kSeekHarness + "\n" + "do\n" + cases + "\nend\n";
  const auto path = dir.path() / "seeks.lua";
  std::ofstream(path, std::ios::binary) << body;
  std::ofstream(path.string() + ".main", std::ios::binary)
      << "io.write(assert(loadfile('" << path.string() << "'))())";
  const std::string expected = test_support::shell_output("lua5.1 " + path.string() + ".main");
  EXPECT_FALSE(expected.empty());

  const auto run = run_script(body);
  EXPECT_TRUE(run.done);
  const auto want = lines_of(expected);
  const auto got = lines_of(text_of(run));
  EXPECT_EQ(got.size(), want.size()) << run.value_json();
  if (got.size() != want.size()) return got;
  int differ = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << "sequence " << i;
    if (got[i] != want[i] && ++differ == 10) break;
  }
  return got;
}

// Every sequence gives in a job what it gives in the lua5.1 interpreter:
// each call's results (the position a seek answers above all) and the
// file's bytes after it.
TEST(IoSeeks, PositionsAndBytesAsTheInterpreter) {
  if (!test::have_program("lua5.1")) GTEST_SKIP() << "lua5.1 missing";
  const auto got = expect_as_the_interpreter(kSeekCases);
  ASSERT_FALSE(got.empty());
  // The case as it was seen: the position after the write, and the next
  // write after it.
  EXPECT_NE(got[0].find("seek(cur)=55 write(xyz)=true"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find(".ABCDExyz."), std::string::npos) << got[0];
}

// Files whose descriptor does not answer seeks as a regular file's does.
// Files of /proc have no end a seek reaches (the system refuses it) and a
// size of 0, bar a few; the zero and null devices answer every seek with 0.
// The fixed cases are those where the positions were the system's
// answers; the drawn ones mix reads, writes and seeks. On the zero device
// they stay within its first block: past it, Lua 5.1's answers depend on
// what its buffer holds (see DevicePositionsPastTheFirstBlock).
constexpr const char* kDeviceCases = R"lua(
local out = {}
local fixed = {
  {'/proc/version', 'r', {{'seek', 'end'}, {'seek', 'set'}, {'read', 5}, {'seek'}, {'seek', 'end', -3},
                          {'seek', 'cur', 2}, {'read', '*l'}, {'seek'}, {'seek', 'end', 10}, {'read', 1}}},
  {'/proc/cmdline', 'r', {{'seek', 'end'}, {'seek', 'end', 10}, {'seek', 'end', -3}, {'read', 2}, {'seek'},
                          {'seek', 'set'}}},
  {'/proc/crypto', 'r', {{'read', 3000}, {'seek'}, {'seek', 'cur', -2500}, {'read', '*l'}, {'seek'},
                         {'seek', 'set', 9000}, {'read', 10}, {'seek', 'cur', -20}, {'read', '*a'}, {'seek'},
                         {'seek', 'end'}}},
  {'/dev/zero', 'r', {{'read', 5}, {'seek', 'set', 5}, {'seek', 'cur', -2}, {'read', 9000}, {'seek', 'cur'},
                      {'seek', 'end'}, {'seek', 'end', 7}, {'seek'}}},
  {'/dev/zero', 'r', {{'read', 9000}, {'seek', 'cur'}, {'seek', 'cur', -2}, {'read', 10}, {'seek'}}},
  {'/dev/zero', 'r', {{'seek'}, {'seek', 'set', 10}, {'seek'}, {'read', 1}, {'seek'}}},
  {'/dev/zero', 'w', {{'write', 'abc'}, {'seek'}, {'seek', 'set', 5000}, {'write', 'x'}, {'seek'}, {'flush'},
                      {'seek', 'cur', -2}}},
  {'/dev/null', 'r', {{'seek', 'cur', -2}, {'read', 5}, {'seek'}, {'seek', 'set', 7}, {'seek', 'cur', -2},
                      {'seek', 'end', 3}, {'read', '*a'}, {'seek', 'cur', 50}, {'seek', 'cur', -60}}},
  {'/dev/null', 'w', {{'write', 'abc'}, {'seek'}, {'write', 'defgh'}, {'seek', 'cur', -2}, {'flush'},
                      {'seek'}, {'seek', 'set', 5000}, {'write', 'x'}, {'seek'}, {'seek', 'cur', -2}}},
}
for _, case in ipairs(fixed) do out[#out + 1] = on_file(case[1], case[2], nil, case[3]) end
local vbufs = {false, {'no'}, {'full', 16}}
local seed = 3
for _, vbuf in ipairs(vbufs) do
  for _, path in ipairs({'/proc/version', '/proc/crypto'}) do
    seed = seed + 7919
    out[#out + 1] = drawn_on(path, 'r', vbuf or nil, 20, seed, 3000, 20000, {'*l', '*a'})
  end
  for _, mode in ipairs({'r', 'r+', 'w', 'a', 'w+', 'a+'}) do
    seed = seed + 7919
    out[#out + 1] = drawn_on('/dev/zero', mode, vbuf or nil, 20, seed, 300, 200, {})
    seed = seed + 7919
    -- Not the reads of an unbuffered stream (see DevicePositionsPastTheFirstBlock).
    local reads = vbuf and vbuf[1] == 'no' and 0 or 4000
    out[#out + 1] = drawn_on('/dev/null', mode, vbuf or nil, 20, seed, reads, 20000, reads > 0 and {'*l'} or {})
  end
end
return table.concat(out, '\n')
)lua";

TEST(IoSeeks, ProcFilesAndDevicesAsTheInterpreter) {
  if (!test::have_program("lua5.1")) GTEST_SKIP() << "lua5.1 missing";
  const auto got = expect_as_the_interpreter(kDeviceCases);
  ASSERT_GE(got.size(), 5u);
  // As they were seen: the end of a /proc file, and positions on the zero
  // device that were the system's 0.
  EXPECT_NE(got[0].find("seek(end)=0 "), std::string::npos) << got[0];
  EXPECT_NE(got[3].find("seek(set,5)=5 seek(cur,-2)=3 read(9000)=9000 bytes seek(cur)=9003"),
            std::string::npos)
      << got[3];
  EXPECT_NE(got[4].find("seek(cur,-2)=nil|Invalid argument|22"), std::string::npos) << got[4];
}

// Where a job's positions on a device differ from Lua 5.1's. Past its
// buffer's first block, Lua 5.1's stream over the zero device asks the
// device (which answers 0) where it is and steps into the block it reads,
// so its positions wrap within a block: 904 1004 4004 12994 for the first
// four here; a job's count every byte read and every seek. On the null
// device, a seek back after a read at its end gives the device's 0, where
// Lua 5.1 refuses it after a read of a block or more, or any read of an
// unbuffered stream.
TEST(IoSeeks, DevicePositionsPastTheFirstBlock) {
  const auto run = run_script(R"lua(
    local f = io.open('/dev/zero')
    local r = {f:read(5) and f:seek('set', 5000)}
    r[#r + 1] = f:read(100) and f:seek()
    r[#r + 1] = f:seek('cur', 3000)
    r[#r + 1] = f:read(9000) and f:seek('cur', -10)
    r[#r + 1] = f:seek('set', 3) and f:read(8192) and f:seek()
    f:close()
    local n = io.open('/dev/null')
    r[#r + 1] = n:seek('set') and n:read(5000) == nil and n:seek('cur', -2)
    n:close()
    n = io.open('/dev/null')
    n:setvbuf('no')
    r[#r + 1] = n:seek('set') and n:read(1) == nil and n:seek('cur', -2)
    n:close()
    return table.concat(r, ' ')
  )lua");
  ASSERT_TRUE(run.done);
  EXPECT_EQ(text_of(run), "5000 5100 8100 17090 8195 0 0");
}

// --- the standard output of jobs running at once ------------------------------------

// The process's standard output, for as long as it lives: a pipe the test
// drains a page at a time (pausing `pause` between reads, so that writes
// wait for room now and then), or a file; put back when it goes.
class CapturedOutput {
 public:
  static constexpr std::size_t kPage = 4096;

  // A pipe drained from the start, or from `start_after` on.
  CapturedOutput(std::chrono::milliseconds pause, std::chrono::milliseconds start_after = 0ms) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_ = fds[0];
    EXPECT_EQ(::fcntl(read_end_, F_SETFL, O_NONBLOCK), 0);
    redirect(fds[1]);
    thread_ = std::thread([this, pause, start_after] {
      const auto start = std::chrono::steady_clock::now() + start_after;
      while (!stop_.load() && std::chrono::steady_clock::now() < start) std::this_thread::sleep_for(1ms);
      char page[kPage];
      while (!stop_.load()) {
        const ssize_t n = ::read(read_end_, page, sizeof page);
        if (n > 0) got_.append(page, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(n > 0 ? pause : 1ms);
      }
    });
  }
  // A file.
  explicit CapturedOutput(const std::filesystem::path& file) : file_(file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    redirect(fd);
  }

  // Everything written so far, once the writers are done.
  std::string rest() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (read_end_ >= 0) {
      char page[kPage];
      for (ssize_t n; (n = ::read(read_end_, page, sizeof page)) > 0;)
        got_.append(page, static_cast<std::size_t>(n));
      return got_;
    }
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  ~CapturedOutput() {
    rest();
    ::dup2(saved_, 1);
    ::close(saved_);
    if (read_end_ >= 0) ::close(read_end_);
  }

 private:
  void redirect(int fd) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    EXPECT_EQ(::dup2(fd, 1), 1);
    ::close(fd);
  }

  int read_end_ = -1;
  int saved_ = -1;
  std::filesystem::path file_;
  std::atomic<bool> stop_{false};
  std::string got_;
  std::thread thread_;
};

// How a job writes its numbered lines: TAG the job's letter, N the line's
// number, LINE(n) the line's text (the tag, the number, filler) without its
// end; it lets the others run (sleep(0)) every few lines.
struct Printer {
  const char* name;
  const char* write;  // the call that writes LINE(n) and its end
  int lines;
  int length;  // of a line, its end included
};

const Printer kPrinters[] = {
    {"print", "print(LINE(n))", 600, 100},
    {"io.write of the text and its end", "io.write(LINE(n), '\\n')", 600, 100},
    {"io.stdout's write in pieces", "io.stdout:write(LINE(n):sub(1, 50), LINE(n):sub(51), '\\n')", 600, 100},
    {"print of long lines", "print(LINE(n))", 240, 20000},
    {"print of lines of the buffer's size", "print(LINE(n))", 300, 8192},
    {"io.write with a small buffer",
     "if n == 1 then io.stdout:setvbuf('full', 300) end io.write(LINE(n), '\\n')", 600, 100},
};

std::string job_script(const Printer& p, char tag) {
  return std::string("local TAG, LENGTH = '") + tag + "', " + std::to_string(p.length) +
         "\n"
         "local function LINE(n) local s = TAG .. string.format('%05d', n) .. ' ' "
         "return s .. ('.'):rep(LENGTH - 1 - #s) end\n"
         "for n = 1, " +
         std::to_string(p.lines) + " do\n  " + p.write +
         "\n  if n % 7 == 0 then sleep(0) end\nend\nreturn 'done'";
}

// Every line of every job must be in `text` once and whole, each job's in
// its order; a few of the broken lines are shown.
void expect_whole_lines(const std::string& text, const Printer& p, const std::string& tags) {
  std::map<char, int> last;
  std::map<char, int> whole_lines;
  int broken = 0;
  int out_of_order = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const bool whole = line.size() + 1 == static_cast<std::size_t>(p.length) &&
                       tags.find(line[0]) != std::string::npos &&
                       line.find_first_not_of('.', 7) == std::string::npos;
    if (!whole) {
      if (++broken <= 3)
        ADD_FAILURE() << "broken line: " << line.substr(0, 40) << "... (" << line.size() << ")";
      continue;
    }
    const int number = std::stoi(line.substr(1, 5));
    if (number != last[line[0]] + 1) ++out_of_order;
    last[line[0]] = number;
    ++whole_lines[line[0]];
  }
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(out_of_order, 0);
  for (const char tag : tags) EXPECT_EQ(whole_lines[tag], p.lines) << "job " << tag;
}

// Three jobs print at once into one standard output, a pipe read slowly
// and a file: every line arrives whole and once, each job's in its order.
TEST(IoStandardOutput, JobsPrintingAtOnceKeepTheirLinesWhole) {
  test::TempDir dir;
  const std::string tags = "ABC";
  for (const bool to_file : {false, true}) {
    for (const auto& p : kPrinters) {
      SCOPED_TRACE(std::string(p.name) + (to_file ? ", to a file" : ", to a pipe"));
      std::string text;
      {
        auto output = to_file ? std::make_unique<CapturedOutput>(dir.path() / "out.txt")
                              : std::make_unique<CapturedOutput>(1ms);
        std::vector<async::Receiver<SchedulerMessage>> receivers;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t j = 0; j < tags.size(); ++j) {
          auto [job, rx] = make_job({job_script(p, tags[j])}, ItemId::item(static_cast<std::int64_t>(j + 1)));
          job.timeout = 60s;
          ScriptRunner::instance().submit(std::move(job));
          receivers.push_back(std::move(rx));
        }
        for (auto& rx : receivers) {
          const auto run = collect(rx, start, 60s + kReportMargin);
          ASSERT_TRUE(run.done);
          EXPECT_EQ(text_of(run), "done") << run.value_json();
        }
        text = output->rest();
      }
      expect_whole_lines(text, p, tags);
      EXPECT_EQ(text.size(), tags.size() * static_cast<std::size_t>(p.lines * p.length));
    }
  }
}

// print's line as the interpreter writes it: no argument, more arguments
// than it keeps the texts of at once, values of every kind, a text cut at a
// zero byte, a __tostring, a tostring of the script's own and one that
// gives no text (the error). A __tostring that fails leaves nothing
// written here, where Lua 5.1 wrote the texts before it.
TEST(IoStandardOutput, PrintsLinesAsTheInterpreter) {
  if (!test::have_program("lua5.1")) GTEST_SKIP() << "lua5.1 missing";
  constexpr const char* kPrints = R"lua(
    print()
    print('a', nil, true, false, 1, -0, 1.5, 1e100, 2^53, 'x\0y', 'end')
    local many = {}
    for i = 1, 40 do many[i] = i % 3 == 0 and ('t' .. i) or i * 1.25 end
    print(unpack(many))
    print(setmetatable({}, {__tostring = function() return 'shown' end}), 'after')
    print(pcall(print, setmetatable({}, {__tostring = function() return {} end})))
    local saved = tostring
    tostring = function(v) return '<' .. saved(v) .. '>' end
    print(1, 'two', nil)
    tostring = saved
    print(('long'):rep(5000), 'tail')
  )lua";
  test::TempDir dir;
  const auto path = dir.path() / "prints.lua";
  std::ofstream(path, std::ios::binary) << kPrints;
  const std::string expected = test_support::shell_output("lua5.1 " + path.string());
  std::string got;
  JobRun run;
  {
    CapturedOutput output(dir.path() / "out.txt");
    run = run_script(std::string(kPrints) + " return 'done'");
    got = output.rest();
  }
  ASSERT_TRUE(run.done);
  EXPECT_EQ(text_of(run), "done") << run.value_json();
  EXPECT_EQ(got, expected);

  {
    CapturedOutput output(dir.path() / "failed.txt");
    run = run_script(
        "return tostring(pcall(print, 'a', setmetatable({}, {__tostring = function() error('no') end})))");
    got = output.rest();
  }
  EXPECT_EQ(text_of(run), "false");
  EXPECT_EQ(got, "");
}

// print writes its arguments' texts one after the other, with no copy of
// its line: a text of half the job's memory budget prints whole, between
// other arguments, where a line joined in the job's memory (the text, a
// buffer and the line: three times the text) ran out of memory.
TEST(IoStandardOutput, PrintsATextOfHalfTheMemoryBudget) {
  test::TempDir dir;
  const std::size_t half = kDefaultMemoryLimit / 2;
  std::string text(half, '.');
  for (std::size_t i = 0; i < half; i += 4096) text[i] = static_cast<char>('a' + i / 4096 % 26);
  std::string got;
  JobRun run;
  {
    CapturedOutput output(dir.path() / "out.txt");
    auto [job, rx] = make_job({"print('head', TEXT, 7) return 'done'"});
    job.globals = Object::from_pairs({{"TEXT", Value::from_string(text)}});
    job.timeout = 60s;
    run = run_job(std::move(job), std::move(rx));
    got = output.rest();
  }
  ASSERT_TRUE(run.done);
  EXPECT_EQ(text_of(run), "done") << run.value_json();
  ASSERT_EQ(got.size(), half + 8);
  EXPECT_EQ(got.substr(0, 5), "head\t");
  EXPECT_TRUE(got.compare(5, half, text) == 0);
  EXPECT_EQ(got.substr(5 + half), "\t7\n");
}

// --- a stream the collector closes while its job runs ---------------------------

struct Collected {
  const char* name;
  const char* script;  // with PIPE; fills the pipe, then leaves 4,000 bytes in a buffer
  bool standard;       // the standard output, else PIPE, a named pipe
};

const Collected kCollected[] = {
    {"io.stdout dropped",
     "print(('p'):rep(65535)) io.write(('w'):rep(4000))\n"
     "io.stdout = nil io.output('/dev/null') collectgarbage() collectgarbage() return 'done'",
     true},
    {"a file dropped",
     "local f = io.open(PIPE, 'w') f:write(('p'):rep(65536)) f:flush() f:write(('w'):rep(4000))\n"
     "f = nil collectgarbage() collectgarbage() return 'done'",
     false},
};

// The reader takes nothing for 2 s: the buffered text is written at the
// job's end (the standard output) or at the collection (the file), under
// the job's deadline, and every byte arrives.
TEST(IoCollectedStreams, WriteWhatTheyHoldUnderTheDeadline) {
  test::TempDir dir;
  int cases = 0;
  for (const auto& c : kCollected) {
    SCOPED_TRACE(c.name);
    const std::string pipe = (dir.path() / ("pipe" + std::to_string(++cases))).string();
    std::string got;
    JobRun run;
    if (c.standard) {
      CapturedOutput output(0ms, 2s);
      auto [job, rx] = make_job({c.script});
      job.timeout = 30s;
      run = run_job(std::move(job), std::move(rx));
      got = output.rest();
    } else {
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
      // Held for writing too: the script's open finds a reader at once.
      const int reader = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      std::atomic<bool> ended{false};
      std::thread late([&] {
        std::this_thread::sleep_for(2s);
        char page[CapturedOutput::kPage];
        for (;;) {
          const bool last = ended.load();
          const ssize_t n = ::read(reader, page, sizeof page);
          if (n > 0) {
            got.append(page, static_cast<std::size_t>(n));
          } else if (last) {
            break;
          } else {
            std::this_thread::sleep_for(1ms);
          }
        }
      });
      auto [job, rx] = make_job({"local PIPE = [[" + pipe + "]]\n" + c.script});
      job.timeout = 30s;
      run = run_job(std::move(job), std::move(rx));
      ended.store(true);
      late.join();
      ::close(reader);
    }
    ASSERT_TRUE(run.done);
    EXPECT_EQ(text_of(run), "done") << run.value_json();
    const std::string want = c.standard ? std::string(65535, 'p') + "\n" + std::string(4000, 'w')
                                        : std::string(65536, 'p') + std::string(4000, 'w');
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

}  // namespace
}  // namespace va::script
