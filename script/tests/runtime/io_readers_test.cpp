// The readers of files and streams a script reaches (loadfile, dofile,
// require, the io library's read and lines, os.date's formats): over a
// stream that never ends or a file larger than the job's room each call ends
// with the memory error, the time-out or Lua 5.1's own error, within the
// job's room; over ordinary files they give the library's own results. The
// io that waits (on a pipe slow to deliver or to take, a named pipe without
// its other end) ends at the deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/src/async/runtime.hpp"
#include "net/tests/support/peak_memory.hpp"
#include "platform/src/os/thread_signal.hpp"
#include "platform/tests/support/child.hpp"
#include "script/tests/runtime/job_rig.hpp"
#include "script/tests/runtime/library_cases.hpp"

namespace va::script {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr const char* kMemoryError = "memory error: not enough memory";

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// `prefix`, then `unit` until the file holds `size` bytes.
void write_large_file(const std::filesystem::path& path, const std::string& prefix, char unit,
                      std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out << prefix;
  const std::string block(kMiB, unit);
  for (std::size_t written = prefix.size(); written < size; written += block.size()) out << block;
}

// Where a case's script finds its files: DIR, the fixture's folder, and
// PIPE, an endless stream when the case has one.
std::string with_paths(const std::filesystem::path& dir, const std::string& pipe, const std::string& body) {
  return "local DIR, PIPE = [[" + dir.string() + "]], [[" + pipe + "]]\n" + body;
}

// The readers over ordinary files, run by a job and by the library's own
// functions in a plain state: the same lines, results and error texts.
const char* const kReadersAsTheLibrary[] = {
    // loadfile, dofile and require: the chunk, a first line "#..." left out
    // with the numbers of the lines kept, and the library's texts for a
    // missing file, one that cannot be read, a syntax error.
    "return loadfile(DIR .. '/chunk.lua')(3, 4)",
    "return loadfile(DIR .. '/chunk.lua')()",
    "return pcall(loadfile(DIR .. '/error.lua'))",
    "return loadfile(DIR .. '/syntax.lua')",
    "return loadfile(DIR .. '/hash_only.lua')()",
    "return loadfile(DIR .. '/empty.txt')()",
    "return loadfile(DIR .. '/lines.txt')",
    "return loadfile(DIR .. '/missing.lua')",
    "return loadfile(DIR .. '/folder')",
    "return loadfile(DIR .. '/long_line.lua')()",
    "return dofile(DIR .. '/chunk.lua')",
    "return dofile(DIR .. '/error.lua')",
    "return dofile(DIR .. '/syntax.lua')",
    "return dofile(DIR .. '/missing.lua')",
    "return dofile(DIR .. '/folder')",
    "package.path = DIR .. '/?.lua' local m = require('mod') return m.name, m.n, package.loaded.mod == m",
    "package.path = DIR .. '/?.lua' return require('syntax')",
    // The files of package.path tried (the sandbox has no C modules to try).
    "package.path = DIR .. '/?.lua;' .. DIR .. '/?/init.lua'\n"
    "return (select(2, pcall(require, 'not.here')):match('^.-init%.lua\\''))",
    // Numbers: sign, fraction, exponent, hexadecimal, blanks before; where
    // no number starts, nil and the text left to read.
    "return numbers('numbers.txt')",
    "return numbers('words.txt')",
    "return numbers('signs.txt')",
    "return numbers('points.txt')",
    "return numbers('long_number.txt')",
    "return numbers('empty.txt')",
    "local f = io.open(DIR .. '/numbers.txt') return f:read('*n', '*n', '*l', 3, 0, '*a')",
    // An "e" (a "p" after "0x") that starts no exponent: the number before
    // it, the "e" and a sign after it read; nil where only "0x" was read.
    "return number_in('12em'), number_in('3ex'), number_in('1.5e'), number_in('2E-x'), number_in('1e+'), "
    "number_in('1.e'), number_in('1ee'), number_in('5e 7'), number_in('1.5E+7x')",
    "return number_in('0x1p'), number_in('0x.'), number_in('0x1P-z'), number_in('0x1.p'), "
    "number_in('0x1pq'), number_in('0x1.8p1z'), number_in('-0x.')",
    "return number_in('0x'), number_in('-0x'), number_in('0xg'), number_in('.e'), number_in('-e'), "
    "number_in('+')",
    // Lines: the last without its end, empty ones, a carriage return kept.
    "local f = io.open(DIR .. '/lines.txt') return f:read('*l', '*l', '*l', '*l', '*l', '*l')",
    "local f = io.open(DIR .. '/lines.txt') return f:read(), f:read()",
    "local f = io.open(DIR .. '/crlf.txt') return f:read('*l'), #f:read('*l'), f:read('*l')",
    "local f = io.open(DIR .. '/long_line.lua') local l = f:read('*l') return #l, l:sub(-3), f:read('*l')",
    // Counts and the whole file.
    "local f = io.open(DIR .. '/lines.txt')\n"
    "return f:read(5), f:read(0), f:read('*a'), f:read(0), f:read('*a'), f:read('*l'), f:read(1)",
    "local f = io.open(DIR .. '/empty.txt') return f:read(0), f:read(1), f:read('*a'), f:read('*n')",
    // The arguments' checks, a closed file.
    "return io.open(DIR .. '/lines.txt'):read('*x')",
    "return io.open(DIR .. '/lines.txt'):read('l')",
    "return io.open(DIR .. '/lines.txt'):read({})",
    "return io.open(DIR .. '/lines.txt').read(5)",
    "local f = io.open(DIR .. '/lines.txt') f:close() return f:read()",
    // A file open for writing only: the system's error.
    "local f = io.open(DIR .. '/written.txt', 'w') return f:read('*l')",
    "local f = io.open(DIR .. '/written.txt', 'w') return f:read('*a')",
    "local f = io.open(DIR .. '/written.txt', 'w') return f:lines()()",
    "local f = io.open(DIR .. '/lines.txt') f:close() return f:lines()",
    // The default input, set by io.input.
    "io.input(DIR .. '/lines.txt') return io.read('*l', '*l'), io.read(), io.read('*a')",
    "io.input(DIR .. '/numbers.txt') return io.read('*n', '*n')",
    "local f = io.open(DIR .. '/lines.txt') io.input(f) f:close() return io.read()",
    "local f = io.open(DIR .. '/lines.txt') io.input(f) f:close() return io.lines()",
    // lines: io.lines closes its file at the end, f:lines does not.
    "local r = {} for l in io.lines(DIR .. '/lines.txt') do r[#r + 1] = '[' .. l .. ']' end return "
    "table.concat(r)",
    "local r = {} for l in io.open(DIR .. '/crlf.txt'):lines() do r[#r + 1] = #l end return unpack(r)",
    "local it = io.lines(DIR .. '/lines.txt') for _ in it do end return it()",
    "local f = io.open(DIR .. '/lines.txt') for _ in f:lines() do end return io.type(f), f:read('*a'), "
    "f:read()",
    "local f = io.open(DIR .. '/lines.txt') local it = f:lines() f:close() return it()",
    "io.input(DIR .. '/lines.txt') local n = 0 for _ in io.lines() do n = n + 1 end return n, io.read()",
    "return io.lines(DIR .. '/missing.txt')",
    "return io.lines({})",
    "return io.lines(nil)",
    "return io.open(DIR .. '/lines.txt').lines()",
    // os.date: short and long formats (made in pieces), every time the
    // library takes, the tables, a format with a zero byte, a time without
    // a date.
    "return os.date('!%Y-%m-%d %H:%M:%S', 86400 * 365)",
    "return listed(os.date('!*t', 1e9))",
    "return os.date('!%c|%x|%X|%%|%', 0)",
    "return os.date('!' .. ('%Y%%-%j|'):rep(3000) .. '%', 1e9)",
    "return os.date(('%H:%M '):rep(2000) .. '*t', 1e9)",
    "return os.date(('x'):rep(4094) .. '%Y', 0) == os.date(('x'):rep(4094), 0) .. os.date('%Y', 0)",
    "return os.date('!%Y\\0%m', 0), os.date('!' .. ('%Y'):rep(3000) .. '\\0%m', 0) == ('1970'):rep(3000)",
    "return os.date('!%Y', 2^60), os.date(('!%Y'):rep(3000), 2^60), os.date(('%Y'):rep(3000), 2^60)",
    "return os.date('%c', 'x')",
    "return os.date(('%c'):rep(3000), 'x')",
    "return os.date({})",
    "return type(os.date()), type(os.date('*t')), type(os.date(nil, 0))",
    // In a zone other than UTC (see the fixture), only a "!" at the start of
    // a long format means UTC; one where a piece of it begins is a byte of
    // the text, and a piece never splits a conversion.
    "return os.date(('x'):rep(4096) .. '!%H:%M:%S', 1e9):sub(4090)",
    "return os.date('!' .. ('x'):rep(4096) .. '!%H:%M:%S', 1e9):sub(4090)",
    "return os.date(('x'):rep(4094) .. '%H!%H:%M:%S', 1e9):sub(4090)",
    "local s = os.date('x' .. ('!'):rep(9000) .. '%H', 1e9) return #s, s:sub(-4)",
    "return os.date(('x'):rep(4096) .. '!!!!!!!!*t', 0):sub(4090)",
    "return os.date(('x'):rep(4095) .. '%H' .. ('%M|'):rep(3000), 1e9):sub(4090, 4110)",
    "return os.date('!' .. ('x'):rep(4095) .. '%H' .. ('%M|'):rep(3000), 1e9):sub(4090, 4110)",
};

// Where the readers differ from Lua 5.1 on purpose: the job's line for each
// case (the library is not asked).
struct Change {
  const char* body;
  const char* line;
  const char* why;
};
const Change kChanges[] = {
    {"local f = io.open(DIR .. '/nul.txt') return #f:read('*l'), f:read('*l'), f:read('*l')",
     "true\t3\tc\tnil",
     "a zero byte is a byte of the line: Lua 5.1 drops the bytes after it and joins the line to the next"},
    {"local r = {} for l in io.lines(DIR .. '/nul.txt') do r[#r + 1] = #l end return unpack(r)", "true\t3\t1",
     "as above"},
    {"local r = {} for l in io.lines(DIR .. '/nul_long.txt') do r[#r + 1] = #l .. (l:find('[^%z]') or '') "
     "end\n"
     "return unpack(r)",
     "true\t10011001\t1261\t1271\t1281\t8190\t1", "as above"},
    {"return numbers('too_long_number.txt')", "true\tnil[1]",
     "a number of more than 200 characters fails with nil (Lua 5.1 reads on without bound)"},
    {"local p = DIR .. '/dumped.lua' local f = io.open(p, 'wb') f:write(string.dump(function() return 1 "
     "end))\n"
     "f:close() package.path = DIR .. '/?.lua'\n"
     "return select(2, loadfile(p)), select(2, pcall(dofile, p)), select(2, pcall(require, 'dumped'))",
     "true\tbinary chunks are not accepted\tbinary chunks are not accepted\terror loading module 'dumped' "
     "from "
     "file 'DIR/dumped.lua':\\n\tbinary chunks are not accepted",
     "the interpreter does not check compiled code: crafted code crashes it"},
    {"local f = io.open(DIR .. '/written.txt', 'w') return f:read('*n', 4)",
     "true\tnil\tBad file descriptor\t9",
     "a number read from a file open for writing only fails with the system's error, as every other format "
     "does (the C library's number scan refused such a file without marking the error)"},
    {"return numbers('inf.txt')", "true\tnil[inf nan]",
     "only numerals are numbers, as for the bounded reader of later versions (Lua 5.1 reads inf and nan)"},
};

// The helpers the cases share: every number of a file, and the text left
// where the reading stops (at most 20 numbers).
constexpr const char* kNumbers =
    "function numbers(name)\n"
    "  local f = io.open(DIR .. '/' .. name) local r = {}\n"
    "  for i = 1, 20 do\n"
    "    local n = f:read('*n')\n"
    "    if n == nil then r[#r + 1] = 'nil[' .. tostring(f:read('*l')) .. ']' break end\n"
    "    r[#r + 1] = string.format('%.17g', n)\n"
    "  end\n"
    "  return table.concat(r, ' ')\n"
    "end\n"
    // The number read from a file that holds `text`, and the text left.
    "function number_in(text)\n"
    "  local p = DIR .. '/number.txt'\n"
    "  local f = io.open(p, 'w') f:write(text) f:close()\n"
    "  f = io.open(p) local n = f:read('*n') local rest = f:read('*a') f:close()\n"
    "  return text .. '=' .. tostring(n) .. '[' .. rest .. ']'\n"
    "end\n";

class IoReadersFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zone other than UTC, half an hour off, for os.date: where local time
    // is taken for UTC, the hour and the minutes show it.
    if (const char* tz = std::getenv("TZ")) saved_tz = tz;
    ::setenv("TZ", "VAT-5:30", 1);
    ::tzset();
    const auto& d = dir.path();
    write_file(d / "chunk.lua", "#!/usr/bin/env lua\nlocal a, b = ...\nreturn (a or 1) + (b or 2), 'two'\n");
    write_file(d / "error.lua", "#first line\n\nerror('on line three')\n");
    write_file(d / "syntax.lua", "local x = = 1\n");
    write_file(d / "hash_only.lua", "#!only a first line");
    write_file(d / "empty.txt", "");
    write_file(d / "mod.lua", "return {name = ..., n = 7}\n");
    write_file(d / "lines.txt", "first\nsecond line\n\n  spaced  \nlast without end");
    write_file(d / "crlf.txt", "a\r\nbc\r\n");
    // A first line and a line longer than the pieces the readers take.
    write_file(d / "long_line.lua",
               "#" + std::string(20000, '!') + "\nreturn '" + std::string(30000, 'y') + "' .. 'end'\n");
    write_file(d / "numbers.txt",
               "12 -3.5 +4e2 0x1F 1e-3 .5 -.25E+2 0X10 007 3. \n\t 42 1E2 -0x1f 0x1.8p1 "
               "123456789012345678 0.1e-2 5");
    write_file(d / "words.txt", "  abc 5");
    write_file(d / "signs.txt", "+7 -0 --5");
    write_file(d / "points.txt", "1.5.5 . 6");
    // 200 characters: the longest number read.
    write_file(d / "long_number.txt", std::string(199, '0') + "1 7");
    write_file(d / "too_long_number.txt", std::string(200, '0') + "1");
    write_file(d / "inf.txt", "inf nan");
    write_file(d / "nul.txt", std::string("a\0b\nc", 5));
    // Zero bytes across the readers' pieces, and lines that end at them.
    std::string nul_long(1000, '\0');
    nul_long += "z\n";
    nul_long += std::string(126, 'x') + "\n" + std::string(127, 'y') + "\n" + std::string(128, 'w') + "\n";
    nul_long += std::string(8190, '\0') + std::string("\n\0", 2);
    write_file(d / "nul_long.txt", nul_long);
    std::filesystem::create_directory(d / "folder");
  }

  std::string script_of(const std::vector<std::string>& bodies) const {
    return with_paths(dir.path(), "", std::string(kNumbers) + cases_script(bodies, true));
  }

  void TearDown() override {
    if (saved_tz) {
      ::setenv("TZ", saved_tz->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  test::TempDir dir;
  std::optional<std::string> saved_tz;
};

TEST_F(IoReadersFiles, ReadersGiveTheLibrarysResults) {
  const std::vector<std::string> bodies(std::begin(kReadersAsTheLibrary), std::end(kReadersAsTheLibrary));
  const std::string script = script_of(bodies);
  const auto expected = library_lines(script);
  const auto got = lines_of(text_of(run_script(script)));
  ASSERT_EQ(expected.size(), bodies.size());
  ASSERT_EQ(got.size(), bodies.size()) << got[0];
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(got[i], expected[i]) << bodies[i];
}

TEST_F(IoReadersFiles, ChangesFromTheLibrary) {
  std::vector<std::string> bodies;
  for (const auto& c : kChanges) bodies.emplace_back(c.body);
  const auto got = lines_of(text_of(run_script(script_of(bodies))));
  ASSERT_EQ(got.size(), std::size(kChanges)) << got[0];
  for (std::size_t i = 0; i < got.size(); ++i) {
    std::string line = got[i];
    for (std::size_t at; (at = line.find(dir.path().string())) != std::string::npos;) {
      line.replace(at, dir.path().string().size(), "DIR");
    }
    EXPECT_EQ(line, kChanges[i].line) << kChanges[i].why;
  }
}

// A script's standard input is at its end at once, whatever the agent's own
// is: here a pipe that holds a line and is never closed, where a read of
// the agent's would give the line and then wait for good.
TEST(IoReaders, StandardInputIsAtItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "hello\n", 6), 6);
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[0], 0), 0);
  auto [job, rx] = make_job({
      "local n = 0 for _ in io.lines() do n = n + 1 end\n"
      "local r = {io.read(), io.read('*a'), io.read('*n'), io.stdin:read(1), n, io.input() == io.stdin,\n"
      "           io.type(io.stdin), select(2, io.stdin:close()), select(2, io.close(io.stdin)), "
      "io.stdin:read(0)}\n"
      "for i = 1, 10 do r[i] = tostring(r[i]) end return table.concat(r, '|')",
  });
  job.timeout = 1s;
  auto run = run_job(std::move(job), std::move(rx));
  ::dup2(saved, 0);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(run.done);
  EXPECT_EQ(text_of(run),
            "nil||nil|nil|0|true|file|cannot close standard file|cannot close standard file|nil");
  EXPECT_LT(run.took, 1s);
}

// How a reader over an endless stream or a large file must end.
enum class End {
  AsTheLibrary,     // with the library's own result, at once
  Value,            // with the value given, at once (the library would not end)
  TimedOut,         // at the deadline
  MemoryError,      // when the job's room is full
  MemoryOrTimeOut,  // a pipe's writer may be slow on a busy machine
  ValueOrTimeOut,   // a long pass that may end before the deadline or not
};

struct Runaway {
  const char* name;
  const char* script;  // with DIR and PIPE (see with_paths)
  End end;
  // The endless stream at PIPE: `prefix`, then `unit` without end.
  const char* prefix = nullptr;
  const char* unit = nullptr;
  const char* value = nullptr;  // for End::Value
};

const Runaway kRunaways[] = {
    {"loadfile of the zero device", "return select(2, loadfile('/dev/zero'))", End::AsTheLibrary},
    {"dofile of the zero device", "return select(2, pcall(dofile, '/dev/zero'))", End::AsTheLibrary},
    {"require of the zero device", "package.path = DIR .. '/?.lua' return select(2, pcall(require, 'zero'))",
     End::AsTheLibrary},
    {"loadfile of an endless comment", "return loadfile(PIPE)", End::TimedOut, "--", "x"},
    {"dofile of an endless comment", "return dofile(PIPE)", End::TimedOut, "--", "x"},
    {"loadfile of a comment larger than the room", "return type(loadfile(DIR .. '/comment.lua'))",
     End::ValueOrTimeOut},
    {"dofile of a comment larger than the room", "dofile(DIR .. '/comment.lua') return 'done'",
     End::ValueOrTimeOut},
    {"require of a comment larger than the room",
     "package.path = DIR .. '/?.lua' return tostring(require('comment'))", End::ValueOrTimeOut},
    {"read('*n') of endless digits",
     "local f = io.open(PIPE) return tostring(f:read('*n')) .. ' ' .. f:read(5)", End::Value, "", "0",
     "nil 00000"},
    {"read('*n') of endless blanks", "return io.open(PIPE):read('*n')", End::TimedOut, "", " "},
    {"read('*n') of a file of digits", "return tostring(io.open(DIR .. '/zeros.txt'):read('*n'))", End::Value,
     nullptr, nullptr, "nil"},
    {"read('*n') of the zero device", "return tostring(io.open('/dev/zero'):read('*n'))", End::AsTheLibrary},
    {"read('*l') of the zero device", "return io.open('/dev/zero'):read('*l')", End::MemoryError},
    {"read('*l') of endless digits", "return io.open(PIPE):read('*l')", End::MemoryOrTimeOut, "", "0"},
    {"read('*l') of a line larger than the room", "return io.open(DIR .. '/zeros.txt'):read('*l')",
     End::MemoryError},
    {"io.lines of the zero device", "for l in io.lines('/dev/zero') do return #l end", End::MemoryError},
    {"lines of the zero device", "for l in io.open('/dev/zero'):lines() do return #l end", End::MemoryError},
    {"io.lines of a line larger than the room", "for l in io.lines(DIR .. '/zeros.txt') do return #l end",
     End::MemoryError},
    {"read('*a') of the zero device", "return #io.open('/dev/zero'):read('*a')", End::MemoryError},
    {"read('*a') of an endless stream", "return #io.open(PIPE):read('*a')", End::MemoryOrTimeOut, "", "0"},
    {"read('*a') of a file larger than the room", "return #io.open(DIR .. '/zeros.txt'):read('*a')",
     End::MemoryError},
    {"read(n) of the zero device", "return #io.open('/dev/zero'):read(2^30)", End::MemoryError},
    {"read(n) of a file larger than the room", "return #io.open(DIR .. '/zeros.txt'):read(2^30)",
     End::MemoryError},
    {"os.date with a long format", "return #os.date(('%c'):rep(2^22))", End::MemoryOrTimeOut},
    {"os.date with a long format of short texts", "return #os.date(('%p'):rep(2^23))", End::MemoryOrTimeOut},
};

// At a total of 64 MiB and a time-out of 1 s: each reader ends as its case
// says, within the deadline and a margin, the process growing by what the
// room lets the job hold, and the library's own results match where they
// are the end (the library, too, ends those at once). A case that ends with
// the memory error has 3 s, so that filling the room (about 0.1 s) ends it
// on a busy machine too; under a sanitizer, where filling it takes seconds,
// it may end with the time-out instead.
TEST(IoReaders, EndlessAndLargeInputsEndWithinTheRoomAndTheDeadline) {
  test::TempDir dir;
  const auto& d = dir.path();
  write_large_file(d / "comment.lua", "--", 'x', 96 * kMiB);
  write_large_file(d / "zeros.txt", "", '0', 96 * kMiB);
  std::filesystem::create_symlink("/dev/zero", d / "zero.lua");
  const auto margin = test::kSanitizedBuild ? 2s * test::kSanitizerSlowdown : 1s;
  int cases = 0;
  for (const auto& c : kRunaways) {
    // A stream of its own for each case: the writer of the last one ends
    // only once the job that read it has closed it.
    const std::string pipe = (d / ("pipe" + std::to_string(++cases))).string();
    const std::string script = with_paths(d, pipe, c.script);
    std::unique_ptr<test::Child> writer;
    if (c.unit != nullptr) {
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
      writer = std::make_unique<test::Child>(
          std::vector<std::string>{"sh", "-c", "exec > \"$0\"; printf %s \"$1\"; yes \"$2\" | tr -d '\\n'",
                                   pipe, c.prefix, c.unit},
          d / "writer.out");
    }
    va::testing::PeakMemory peak;
    auto [job, rx] = make_job({script});
    job.memory_total = 64 * kMiB;
    const auto deadline = c.end == End::MemoryError ? 3s : 1s;
    job.timeout = deadline;
    auto run = run_job(std::move(job), std::move(rx));
    writer.reset();
    ASSERT_TRUE(run.done) << c.name;
    ASSERT_EQ(run.events.size(), 1u) << c.name;
    const bool timed_out = run.error() == kTimeoutText;
    const bool memory = run.error() == kMemoryError;
    switch (c.end) {
      case End::AsTheLibrary: {
        EXPECT_EQ(text_of(run), library_text(script)) << c.name;
        EXPECT_LT(run.took, margin) << c.name;
        break;
      }
      case End::Value:
        EXPECT_EQ(text_of(run), c.value) << c.name;
        EXPECT_LT(run.took, margin) << c.name;
        break;
      case End::TimedOut: EXPECT_TRUE(timed_out) << c.name << ": " << run.value_json(); break;
      case End::MemoryError:
        EXPECT_TRUE(memory || (test::kSanitizedBuild && timed_out)) << c.name << ": " << run.value_json();
        break;
      case End::MemoryOrTimeOut:
        EXPECT_TRUE(memory || timed_out) << c.name << ": " << run.value_json();
        break;
      case End::ValueOrTimeOut:
        EXPECT_TRUE(run.value() != nullptr || timed_out) << c.name << ": " << run.value_json();
        break;
    }
    EXPECT_LT(run.took, deadline + margin) << c.name;
    const auto growth = peak.growth_bytes();
    ASSERT_TRUE(growth.has_value());
    EXPECT_LT(*growth, 128L << 20) << c.name;
    std::printf("[ reader ] %s: %s after %lld ms, peak %ld MiB above the start\n", c.name,
                run.value() != nullptr ? run.value_json().substr(0, 60).c_str() : run.error().c_str(),
                static_cast<long long>(run.took.count()), *growth >> 20);
  }
  EXPECT_EQ(run_script("return 'still here'").value_json(), R"("still here")");
}

// Fills the pipe whose writing end is `fd` until it takes nothing more.
void fill_pipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string filler(65536, 'f');
  while (::write(fd, filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags), 0);
}

// What stands at the other end of the stream a waiting case uses.
enum class Peer {
  Nobody,      // PIPE has no other end: an open waits
  Trickle,     // a writer of PIPE gives `prefix`, then `unit` every 50 ms without end
  Held,        // PIPE held open for reading and writing, nothing written
  Full,        // as Held, filled until it takes nothing more
  StdinHeld,   // the process's standard input is a pipe whose writer writes nothing
  StdoutFull,  // the process's standard output is a pipe nobody reads, full
};

struct Waiting {
  const char* name;
  const char* script;  // with DIR and PIPE (see with_paths)
  Peer peer;
  const char* prefix = "";
  const char* unit = "";
};

const Waiting kWaiting[] = {
    {"read('*l') of a trickle", "return io.open(PIPE):read('*l')", Peer::Trickle, "", "x"},
    {"read('*a') of a trickle", "return io.open(PIPE):read('*a')", Peer::Trickle, "", "x"},
    {"read(4096) of a trickle", "return io.open(PIPE):read(4096)", Peer::Trickle, "", "x"},
    {"read('*n') over trickling blanks", "return io.open(PIPE):read('*n')", Peer::Trickle, "", " "},
    {"read('*n') of trickling digits", "return io.open(PIPE):read('*n')", Peer::Trickle, "", "1"},
    {"io.lines of a trickle", "for l in io.lines(PIPE) do return l end", Peer::Trickle, "", "x"},
    {"read('*l') of a trickle in a coroutine",
     "return coroutine.wrap(function() return io.open(PIPE):read('*l') end)()", Peer::Trickle, "", "x"},
    {"loadfile of a trickle", "return loadfile(PIPE)", Peer::Trickle, "--", "x"},
    {"dofile of a trickle", "return dofile(PIPE)", Peer::Trickle, "--", "x"},
    {"require of a trickle", "package.path = PIPE return require('m')", Peer::Trickle, "--", "x"},
    {"io.open of a named pipe without a writer", "return io.open(PIPE)", Peer::Nobody},
    {"io.open for writing of a named pipe without a reader", "return io.open(PIPE, 'w')", Peer::Nobody},
    {"io.input of a named pipe without a writer", "return io.input(PIPE)", Peer::Nobody},
    {"io.output of a named pipe without a reader", "return io.output(PIPE)", Peer::Nobody},
    {"io.lines of a named pipe without a writer", "return io.lines(PIPE)", Peer::Nobody},
    {"loadfile of a named pipe without a writer", "return loadfile(PIPE)", Peer::Nobody},
    {"io.open of a named pipe without a writer, caught",
     "local ok, f, why = pcall(io.open, PIPE) return tostring(why)", Peer::Nobody},
    {"read('*l') of a silent pipe", "return io.open(PIPE):read('*l')", Peer::Held},
    {"read(1) of a silent pipe", "return io.open(PIPE):read(1)", Peer::Held},
    {"read(0) of a silent pipe", "return io.open(PIPE):read(0)", Peer::Held},
    {"read('*l') of /dev/stdin, a silent pipe", "return io.open('/dev/stdin'):read('*l')", Peer::StdinHeld},
    {"read('*a') of /proc/self/fd/0, a silent pipe", "return io.open('/proc/self/fd/0'):read('*a')",
     Peer::StdinHeld},
    {"a write of 1 MiB nobody reads", "return io.open(PIPE, 'w'):write(('x'):rep(2^20))", Peer::Full},
    {"a write of 1 MiB nobody reads, caught",
     "local ok, a, why = pcall(function() return io.open(PIPE, 'w'):write(('x'):rep(2^20)) end) "
     "return tostring(why)",
     Peer::Full},
    {"io.write of 1 MiB to an output nobody reads", "io.output(PIPE) return io.write(('x'):rep(2^20))",
     Peer::Full},
    {"a flush nobody reads", "local f = io.open(PIPE, 'w') f:write('y') return f:flush()", Peer::Full},
    {"a close nobody reads", "local f = io.open(PIPE, 'w') f:write('y') return f:close()", Peer::Full},
    {"a seek nobody reads", "local f = io.open(PIPE, 'w') f:write('y') return f:seek('cur')", Peer::Full},
    {"a setvbuf nobody reads", "local f = io.open(PIPE, 'w') f:write('y') return f:setvbuf('no')",
     Peer::Full},
    // Closed with the state after the job, or by the collector: what waits in
    // the buffer holds nothing.
    {"a file left open with output nobody reads",
     "local f = io.open(PIPE, 'w') f:write('y') while true do end", Peer::Full},
    {"a file collected with output nobody reads",
     "io.open(PIPE, 'w'):write('y') collectgarbage() while true do end", Peer::Full},
    {"a print into a full standard output", "while true do print(('x'):rep(100)) end", Peer::StdoutFull},
    {"io.write of 1 MiB into a full standard output", "return io.write(('x'):rep(2^20))", Peer::StdoutFull},
};

// At a time-out of 1 s: every call that waits ends with the time-out within
// 0.6 s of the deadline (the watch's signal ends the wait), and the next
// job runs at once.
TEST(IoReaders, WaitingIoEndsAtTheDeadline) {
  test::TempDir dir;
  const auto& d = dir.path();
  const auto margin = 600ms * test::kSanitizerSlowdown;
  int cases = 0;
  for (const auto& c : kWaiting) {
    SCOPED_TRACE(c.name);
    const std::string pipe = (d / ("pipe" + std::to_string(++cases))).string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::unique_ptr<test::Child> writer;
    if (c.peer == Peer::Trickle) {
      writer = std::make_unique<test::Child>(
          std::vector<std::string>{
              // Writes on while no reader has the pipe open (require opens
              // it twice, as Lua 5.1 does: to find it, then to load it).
              "sh", "-c",
              "trap '' PIPE; exec > \"$0\"; printf %s \"$1\"; while :; do printf %s \"$2\"; sleep 0.05; done",
              pipe, c.prefix, c.unit},
          d / "writer.out");
    }
    int held = -1;
    if (c.peer == Peer::Held || c.peer == Peer::Full) {
      held = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(held, 0);
      if (c.peer == Peer::Full) fill_pipe(held);
    }
    // The process's own standard stream, put back after the case.
    int fds[2] = {-1, -1};
    int saved = -1;
    const int standard = c.peer == Peer::StdinHeld ? 0 : 1;
    if (c.peer == Peer::StdinHeld || c.peer == Peer::StdoutFull) {
      std::fflush(stdout);
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      if (c.peer == Peer::StdoutFull) fill_pipe(fds[1]);
      saved = ::dup(standard);
      ASSERT_GE(saved, 0);
      ASSERT_EQ(::dup2(fds[standard == 0 ? 0 : 1], standard), standard);
    }

    auto [job, rx] = make_job({with_paths(d, pipe, c.script)});
    job.timeout = 1s;
    auto run = run_job(std::move(job), std::move(rx));
    // The next job runs at once.
    const auto next_start = std::chrono::steady_clock::now();
    const auto next = run_script("return 'next'");
    const auto next_took = std::chrono::steady_clock::now() - next_start;

    if (saved >= 0) {
      if (standard == 1) {
        // What the script left in the buffer of standard output goes.
        __fpurge(stdout);
        std::clearerr(stdout);
      }
      ::dup2(saved, standard);
      ::close(saved);
      ::close(fds[0]);
      ::close(fds[1]);
    }
    if (held >= 0) ::close(held);
    writer.reset();
    ASSERT_TRUE(run.done);
    ASSERT_EQ(run.events.size(), 1u) << run.value_json();
    EXPECT_EQ(run.error(), kTimeoutText) << run.value_json();
    EXPECT_LT(run.took, 1s + margin);
    EXPECT_EQ(next.value_json(), R"("next")");
    EXPECT_LT(next_took, margin);
    std::printf("[ waiting ] %s: %s after %lld ms\n", c.name, run.error().c_str(),
                static_cast<long long>(run.took.count()));
  }
}

// A writer that gives its text a byte at a time, every 20 ms: slow, but done
// well within the deadline.
struct Slow {
  const char* script;  // with PIPE
  const char* text;    // what the writer gives
  const char* value;
};

const Slow kSlow[] = {
    {"local r = {} for l in io.lines(PIPE) do r[#r + 1] = l end return table.concat(r, '|')",
     "one\ntwo\n\nfour\nfive", "one|two||four|five"},
    {"local f = io.open(PIPE) local r = {} for l in f:lines() do r[#r + 1] = l end return table.concat(r, "
     "'|')",
     "one\ntwo\n", "one|two"},
    {"local f = io.open(PIPE) return f:read('*l') .. '|' .. f:read('*a')", "one\ntwo\nthree",
     "one|two\nthree"},
    {"local f = io.open(PIPE) return f:read(3) .. '|' .. f:read(100)", "abcdefgh", "abc|defgh"},
    {"local f = io.open(PIPE) return f:read('*n') + f:read('*n') .. '|' .. tostring(f:read('*n'))",
     "  12\n 0x1F  x", "43|nil"},
    {"return tostring(loadfile(PIPE)())", "#!first\nreturn 1 +\n 2", "3"},
};

// A pipe that delivers slowly but within the deadline gives what a plain
// Lua 5.1 state reads from it: every line, every byte.
TEST(IoReaders, SlowPipesWithinTheDeadlineGiveEverything) {
  test::TempDir dir;
  const auto& d = dir.path();
  int cases = 0;
  for (const auto& c : kSlow) {
    SCOPED_TRACE(c.script);
    const std::string pipe = (d / ("pipe" + std::to_string(++cases))).string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    test::Child writer({"sh", "-c",
                        "exec > \"$0\"; t=$1; while [ -n \"$t\" ]; do r=${t#?}; printf %s \"${t%\"$r\"}\"; "
                        "t=$r; sleep 0.02; done",
                        pipe, c.text},
                       d / "writer.out");
    auto [job, rx] = make_job({with_paths(d, pipe, c.script)});
    job.timeout = 30s;
    auto run = run_job(std::move(job), std::move(rx));
    ASSERT_TRUE(run.done);
    EXPECT_EQ(text_of(run), c.value) << run.value_json();
  }
}

// --- writes into a reader that drains ------------------------------------------------

// The descriptor a write case writes to, read by the test a page at a time.
enum class Sink {
  Fifo,    // PIPE, a named pipe the test holds open for reading and writing
  Output,  // the process's standard output, a pipe
  Error,   // the process's standard error, a pipe
};

// Reads what the script writes to its sink, `kPage` bytes every `pause`,
// on a thread of its own, from the moment it is made; the process's
// standard stream is put back when it goes.
class SlowReader {
 public:
  static constexpr std::size_t kPage = 4096;

  SlowReader(Sink sink, const std::string& fifo, std::chrono::milliseconds pause) : sink_(sink) {
    if (sink == Sink::Fifo) {
      // Held for writing too: the script's open finds a reader at once, and
      // the reader never sees the end.
      EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      read_end_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      EXPECT_GE(read_end_, 0);
    } else {
      const int standard = sink == Sink::Output ? 1 : 2;
      int fds[2];
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      read_end_ = fds[0];
      write_end_ = fds[1];
      EXPECT_EQ(::fcntl(read_end_, F_SETFL, O_NONBLOCK), 0);
      std::fflush(standard == 1 ? stdout : stderr);
      saved_ = ::dup(standard);
      EXPECT_EQ(::dup2(write_end_, standard), standard);
    }
    thread_ = std::thread([this, pause] {
      char page[kPage];
      while (!stop_.load()) {
        const ssize_t n = ::read(read_end_, page, sizeof page);
        if (n > 0) got_.append(page, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(pause);
      }
    });
  }

  // Stops the pace and takes what the pipe still holds: every byte the
  // script wrote.
  std::string rest() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    char page[kPage];
    for (ssize_t n; (n = ::read(read_end_, page, sizeof page)) > 0;)
      got_.append(page, static_cast<std::size_t>(n));
    return got_;
  }

  ~SlowReader() {
    rest();
    if (saved_ >= 0) {
      ::dup2(saved_, sink_ == Sink::Output ? 1 : 2);
      ::close(saved_);
    }
    if (write_end_ >= 0) ::close(write_end_);
    if (read_end_ >= 0) ::close(read_end_);
  }

 private:
  Sink sink_;
  int read_end_ = -1;
  int write_end_ = -1;
  int saved_ = -1;
  std::atomic<bool> stop_{false};
  std::string got_;
  std::thread thread_;
};

struct LargeWrite {
  const char* name;
  const char* script;  // with PIPE (see with_paths) and BIG, 3 MiB of text
  Sink sink;
};

const LargeWrite kLargeWrites[] = {
    {"a file's write", "local f = io.open(PIPE, 'w') return f:write(BIG)", Sink::Fifo},
    {"io.write to an output file", "io.output(PIPE) return io.write(BIG)", Sink::Fifo},
    {"a write of a file opened for appending", "return io.open(PIPE, 'a+'):write(BIG)", Sink::Fifo},
    {"a write caught by pcall", "local f = io.open(PIPE, 'w') pcall(f.write, f, BIG) while true do end",
     Sink::Fifo},
    {"print", "print(BIG)", Sink::Output},
    {"io.write to the standard output", "return io.write(BIG)", Sink::Output},
    {"io.stdout's write", "return io.stdout:write(BIG)", Sink::Output},
    {"io.stderr's write", "return io.stderr:write(BIG)", Sink::Error},
    {"short prints without end", "local s = ('x'):rep(1023) while true do print(s) end", Sink::Output},
};

constexpr const char* kBig = "local BIG = ('0123456789abcdef'):rep(3 * 2^16)\n";

// At a time-out of 1 s, a single write of 3 MiB into a reader that takes a
// page every 10 ms (it is still writing at the deadline, and every wait of
// it makes progress) ends with the time-out just after the deadline, and the
// next job runs at once.
TEST(IoWrites, LargeWritesIntoASlowReaderEndAtTheDeadline) {
  test::TempDir dir;
  const auto margin = 250ms * test::kSanitizerSlowdown;
  int cases = 0;
  for (const auto& c : kLargeWrites) {
    SCOPED_TRACE(c.name);
    const std::string pipe = (dir.path() / ("pipe" + std::to_string(++cases))).string();
    JobRun run;
    std::string got;
    {
      SlowReader reader(c.sink, pipe, 10ms);
      auto [job, rx] = make_job({with_paths(dir.path(), pipe, std::string(kBig) + c.script)});
      job.timeout = 1s;
      run = run_job(std::move(job), std::move(rx));
      got = reader.rest();
    }
    const auto next_start = std::chrono::steady_clock::now();
    const auto next = run_script("return 'next'");
    const auto next_took = std::chrono::steady_clock::now() - next_start;
    ASSERT_TRUE(run.done);
    ASSERT_EQ(run.events.size(), 1u) << run.value_json();
    EXPECT_EQ(run.error(), kTimeoutText) << run.value_json();
    EXPECT_LT(run.took, 1s + margin);
    // The reader took part of it: the write was going on.
    EXPECT_GT(got.size(), 64u << 10);
    EXPECT_LT(got.size(), 3u << 20);
    EXPECT_EQ(next.value_json(), R"("next")");
    EXPECT_LT(next_took, margin);
    std::printf("[ write ] %s: %s after %lld ms, %zu bytes taken\n", c.name,
                run.error() == kTimeoutText ? "time-out" : run.error().c_str(),
                static_cast<long long>(run.took.count()), got.size());
  }
}

struct WholeWrite {
  const char* name;
  const char* script;  // with PIPE, TEXT (512 KiB) and LINE (1,023 bytes)
  Sink sink;
  const char* value;    // the job's value
  const char* written;  // what the reader gets: "TEXT", "TEXT\n" or "LINE\n" 512 times
};

const WholeWrite kWholeWrites[] = {
    {"a file's write and close",
     "local f = io.open(PIPE, 'w') local r = f:write(TEXT) return tostring(r) .. ' ' .. "
     "tostring(f:close())",
     Sink::Fifo, "true true", "TEXT"},
    {"io.write and io.close of an output file",
     "io.output(PIPE) local r = io.write(TEXT) return tostring(r) .. ' ' .. "
     "tostring(io.close())",
     Sink::Fifo, "true true", "TEXT"},
    {"a file's writes and flushes of lines",
     "local f = io.open(PIPE, 'w') for i = 1, 512 do assert(f:write(LINE, '\\n')) assert(f:flush()) end "
     "return tostring(f:close())",
     Sink::Fifo, "true", "LINES"},
    {"print", "print(TEXT) return 'done'", Sink::Output, "done", "TEXT\n"},
    {"prints of lines", "for i = 1, 512 do print(LINE) end return 'done'", Sink::Output, "done", "LINES"},
    {"io.write to the standard output", "return tostring(io.write(TEXT))", Sink::Output, "true", "TEXT"},
    {"io.stderr's write", "return tostring(io.stderr:write(TEXT))", Sink::Error, "true", "TEXT"},
};

// A reader slow but done well within the deadline (512 KiB at a page every
// 10 ms: about 1.3 s of 30) gets every byte, the job Lua 5.1's results; the
// standard output's buffer is written before the job reports.
TEST(IoWrites, AReaderThatTakesEverythingGetsEveryByte) {
  test::TempDir dir;
  const std::string text = [] {
    std::string t;
    for (int i = 0; i < (1 << 15); ++i) t += "0123456789abcde\n";
    return t;
  }();
  const std::string line(1023, 'y');
  std::string lines;
  for (int i = 0; i < 512; ++i) lines += line + "\n";
  int cases = 0;
  for (const auto& c : kWholeWrites) {
    SCOPED_TRACE(c.name);
    const std::string pipe = (dir.path() / ("pipe" + std::to_string(++cases))).string();
    JobRun run;
    std::string got;
    {
      SlowReader reader(c.sink, pipe, 10ms);
      auto [job, rx] = make_job({with_paths(dir.path(), pipe,
                                            "local TEXT = ('0123456789abcde\\n'):rep(2^15)\n"
                                            "local LINE = ('y'):rep(1023)\n" +
                                                std::string(c.script))});
      job.timeout = 30s;
      run = run_job(std::move(job), std::move(rx));
      got = reader.rest();
    }
    ASSERT_TRUE(run.done);
    EXPECT_EQ(text_of(run), c.value) << run.value_json();
    const std::string written = c.written == std::string("LINES")  ? lines
                                : c.written == std::string("TEXT") ? text
                                                                   : text + "\n";
    EXPECT_EQ(got.size(), written.size());
    EXPECT_TRUE(got == written);
  }
}

// Runs `job` on a thread of the test's own, its script thread, and sends
// that thread the watch's wake signal every millisecond while the job runs,
// as a signal that comes late (meant for a job that has just ended) would
// come. Gives the outcome and the number of signals sent.
std::pair<JobOutcome, int> run_under_late_signals(ScriptJob job) {
  std::optional<JobOutcome> outcome;
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  platform::ThreadId id{};
  std::thread script_thread([&] {
    id = platform::current_thread_id();
    started.store(true);
    asio::io_context io;
    async::ScopedExecutor current(io.get_executor());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { outcome = co_await run_scripts(std::move(job), deadline); },
        asio::detached);
    io.run();
    ended.store(true);
  });
  while (!started.load()) std::this_thread::sleep_for(1ms);
  int sent = 0;
  while (!ended.load()) {
    if (platform::wake_thread(id)) ++sent;
    std::this_thread::sleep_for(1ms);
  }
  script_thread.join();
  return {std::move(*outcome), sent};
}

struct SignalledWrite {
  const char* name;
  const char* script;  // with PIPE and LINE (1,023 bytes); returns 'ok' or what failed
  Sink sink;
};

const SignalledWrite kSignalledWrites[] = {
    {"a file's writes, flushes and close",
     "local f = io.open(PIPE, 'w')\n"
     "for i = 1, 256 do\n"
     "  local r, why, n = f:write(LINE, '\\n') if not r then return 'write: ' .. tostring(why) .. n end\n"
     "  if i % 16 == 0 then r, why = f:flush() if not r then return 'flush: ' .. why end end\n"
     "end\n"
     "local r, why = f:close() return r and 'ok' or 'close: ' .. why",
     Sink::Fifo},
    {"one large write of a file",
     "local f = io.open(PIPE, 'w') local r, why = f:write((LINE .. '\\n'):rep(256)) f:close()\n"
     "return r and 'ok' or why",
     Sink::Fifo},
    {"io.write to an output file",
     "io.output(PIPE) for i = 1, 256 do local r, why = io.write(LINE, '\\n') if not r then return why end "
     "end\n"
     "local r, why = io.close() return r and 'ok' or why",
     Sink::Fifo},
    {"prints", "for i = 1, 256 do print(LINE) end return 'ok'", Sink::Output},
    {"io.write to the standard output",
     "for i = 1, 256 do local r, why = io.write(LINE, '\\n') if not r then return why end end\n"
     "local r, why = io.stdout:flush() return r and 'ok' or why",
     Sink::Output},
    {"io.stderr's writes",
     "for i = 1, 256 do local r, why = io.stderr:write(LINE, '\\n') if not r then return why end end "
     "return 'ok'",
     Sink::Error},
};

// A job that need not stop, its script thread signalled every millisecond
// while it writes 256 lines of 1 KiB to a reader that takes a page every
// 10 ms (its writes wait, and the signals end those waits): no call fails,
// and the reader gets every byte.
TEST(IoWrites, LateSignalsCutNoWrite) {
  ASSERT_EQ(run_script("return 1").value_json(), "1");  // the cache's task goes to the runner's loop
  test::TempDir dir;
  const std::string line(1023, 'z');
  std::string lines;
  for (int i = 0; i < 256; ++i) lines += line + "\n";
  int cases = 0;
  for (const auto& c : kSignalledWrites) {
    SCOPED_TRACE(c.name);
    const std::string pipe = (dir.path() / ("pipe" + std::to_string(++cases))).string();
    std::pair<JobOutcome, int> result;
    std::string got;
    {
      SlowReader reader(c.sink, pipe, 10ms);
      auto [job, rx] =
          make_job({with_paths(dir.path(), pipe, "local LINE = ('z'):rep(1023)\n" + std::string(c.script))});
      job.timeout = std::nullopt;
      result = run_under_late_signals(std::move(job));
      got = reader.rest();
    }
    const JobOutcome& outcome = result.first;
    ASSERT_EQ(outcome.kind, JobOutcome::Kind::Value) << outcome.text;
    EXPECT_EQ(outcome.value.to_json(), R"("ok")");
    EXPECT_EQ(got.size(), lines.size());
    EXPECT_TRUE(got == lines);
    EXPECT_GT(result.second, 100);
    std::printf("[ signalled ] %s: %s, %zu bytes, %d signals\n", c.name, outcome.value.to_json().c_str(),
                got.size(), result.second);
  }
}

}  // namespace
}  // namespace va::script
