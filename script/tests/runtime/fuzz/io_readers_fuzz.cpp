// libFuzzer target for the readers a script reaches over a file: the io
// library's read (lines, counts, numbers, the rest) and lines, and
// loadfile's chunk reader. The input is the file. A job of the runtime's own
// (run_scripts, on this thread's event loop) reads it in several passes and
// writes what it got, with the file's position after each read, to a record
// file through the library's write; the records are then held against the
// input:
// - lines (f:lines, io.lines, io.read) joined by line feeds rebuild the
//   input, zero bytes kept, a last line without its end given too;
// - a count, a line or the rest is the input's bytes at the position, and
//   moves the position by what it gave;
// - a number is read from blanks and at most 200 characters of a numeral
//   (no more is taken from the file), is the value of the longest numeral
//   those characters begin with where it is given, and is nil where they
//   begin none; what is left to read after it, given or not, is the input
//   from the position the file tells;
// - a call of read with several formats gives what the same formats one by
//   one give, up to the first that fails;
// - loadfile gives the function (its dump) or the message that the Lua
//   library's loader gives for the text the file holds: a first line
//   starting with "#" left out but for its end, a binary signature refused.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <unistd.h>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/src/events/emitter.hpp"
#include "core/src/async/channel.hpp"
#include "core/src/async/runtime.hpp"
#include "core/tests/support/fuzz_check.hpp"
#include "script/src/runtime/runner.hpp"

namespace {

using va::fuzz::fail;

// The passes. Records: a tag, the length of the text in decimal, ":" and
// the text. P starts a pass; o names the format of the read that follows,
// p is the position after a read; s a text, n a number (%.17g), z nil; f
// the dump of loadfile's function, e its message; X a difference the
// script found itself.
constexpr const char* kScript = R"lua(
local out = assert(io.open(OUT, 'wb'))
local function put(tag, s) s = tostring(s) out:write(tag, #s, ':', s) end
local function val(v)
  if v == nil then put('z', '')
  elseif type(v) == 'number' then put('n', string.format('%.17g', v))
  else put('s', v) end
end
local size = SIZE

put('P', 'lines')
local f = assert(io.open(PATH, 'rb'))
for l in f:lines() do put('s', l) end
put('p', f:seek())
f:close()

put('P', 'io.lines')
for l in io.lines(PATH) do put('s', l) end

put('P', 'io.read')
io.input(PATH)
for i = 1, size + 2 do
  local l = io.read()
  if l == nil then break end
  put('s', l)
end
put('P', 'io.read end')
val(io.read(0)) val(io.read('*a')) val(io.read('*l')) val(io.read('*n'))
io.input():close()

put('P', 'numbers')
f = assert(io.open(PATH, 'rb'))
for i = 1, size + 2 do
  local n = f:read('*n')
  put('p', f:seek())
  val(n)
  if n == nil then break end
end
put('P', 'numbers rest')
val(f:read('*a'))
f:close()

-- Numbers, lines and counts after one another (8192 is the pieces' size).
local cycles = {
  {'*n', '*l'},
  {'*n', 1, '*n', 0, '*l', 3},
  {'*n', '*n', 7, '*l', '*n', 0},
  {8191, '*n', '*l', 8193, '*n', '*a'},
}
for _, ops in ipairs(cycles) do
  put('P', 'cycle')
  f = assert(io.open(PATH, 'rb'))
  for round = 1, size + 2 do
    for _, op in ipairs(ops) do
      put('o', op)
      local v = f:read(op)
      put('p', f:seek())
      val(v)
    end
    if f:read(0) == nil then break end
  end
  f:close()
end

-- Several formats in one call, against the same one by one.
local ops = {'*n', '*l', 2, '*n', 0, '*l', '*n'}
local g, h = assert(io.open(PATH, 'rb')), assert(io.open(PATH, 'rb'))
local function pack(...) return {n = select('#', ...), ...} end
for round = 1, size + 2 do
  local got = pack(h:read(unpack(ops)))
  local want = {n = 0}
  for i, op in ipairs(ops) do
    want[i] = g:read(op)
    want.n = i
    if want[i] == nil then break end
  end
  if got.n ~= want.n then put('X', 'round ' .. round .. ': ' .. got.n .. ' results, one by one ' .. want.n) end
  for i = 1, math.max(got.n, want.n) do
    if got[i] ~= want[i] then put('X', 'round ' .. round .. ', result ' .. i .. ' differs') end
  end
  if h:seek() ~= g:seek() then put('X', 'round ' .. round .. ': at ' .. h:seek() .. ', one by one ' .. g:seek()) end
  if g:read(0) == nil then break end
end
g:close() h:close()

put('P', 'loadfile')
local fn, message = loadfile(PATH)
if type(fn) == 'function' then
  put('f', string.dump(fn))
elseif fn == nil and type(message) == 'string' then
  put('e', message)
else
  put('X', 'loadfile gave ' .. type(fn) .. ' and ' .. type(message))
end
out:close()
return 'done'
)lua";

// The folder of the input and record files, for the process.
struct Files {
  std::filesystem::path dir;
  std::string input;
  std::string records;
  Files() {
    char tmpl[] = "/tmp/io-readers-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("no temporary folder");
    dir = tmpl;
    input = (dir / "input.lua").string();
    records = (dir / "records").string();
  }
  ~Files() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Files& files() {
  static Files f;
  return f;
}

struct Record {
  char tag;
  std::string text;
};

std::vector<Record> parse_records(const std::string& all) {
  std::vector<Record> records;
  std::size_t at = 0;
  while (at < all.size()) {
    const char tag = all[at++];
    const std::size_t colon = all.find(':', at);
    if (colon == std::string::npos) fail("a record without its length");
    const std::size_t length = std::strtoull(all.substr(at, colon - at).c_str(), nullptr, 10);
    if (colon + 1 + length > all.size()) fail("a record past the end of the records");
    records.push_back({tag, all.substr(colon + 1, length)});
    at = colon + 1 + length;
  }
  return records;
}

// Walks the records, failing where one is not what the model says.
struct Reader {
  const std::vector<Record>& records;
  std::size_t at = 0;

  const Record& next(const char* context) {
    if (at >= records.size()) fail("the records end early", context);
    return records[at++];
  }
  const Record& expect(char tag, const char* context) {
    const Record& r = next(context);
    if (r.tag == 'X') fail("the script found a difference", r.text);
    if (r.tag != tag) {
      std::fprintf(stderr, "record %zu: tag %c, expected %c\n", at - 1, r.tag, tag);
      fail("an unexpected record", context);
    }
    return r;
  }
  void pass(const char* name) {
    const Record& r = expect('P', name);
    if (r.text != name) fail("passes out of order", r.text);
  }
  std::size_t position(const char* context) {
    return static_cast<std::size_t>(std::strtoull(expect('p', context).text.c_str(), nullptr, 10));
  }
  // A text value, or nullopt for nil.
  std::optional<std::string> text_or_nil(const char* context) {
    const Record& r = next(context);
    if (r.tag == 'z') return std::nullopt;
    if (r.tag != 's') fail("neither a text nor nil", context);
    return r.text;
  }
  bool at_tag(char tag) const { return at < records.size() && records[at].tag == tag; }
};

// The input's lines: split at line feeds, a last empty piece dropped (the
// end of the line before it, or an empty input).
std::vector<std::string_view> lines_of(std::string_view input) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < input.size()) {
    const std::size_t lf = input.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(input.substr(start));
      break;
    }
    lines.push_back(input.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

void expect_lines(Reader& r, std::string_view input, const char* context) {
  std::string joined;
  std::size_t count = 0;
  while (r.at_tag('s')) {
    if (count++ > 0) joined += '\n';
    joined += r.next(context).text;
  }
  const auto lines = lines_of(input);
  std::string_view rebuilt = input;
  if (rebuilt.ends_with('\n')) rebuilt.remove_suffix(1);
  if (joined != rebuilt) fail("the lines joined are not the input", context);
  if (count != lines.size()) fail("not one line per line of the input", context);
}

// The number Lua 5.1 gives for the characters a read took: the library's
// tonumber of the longest numeral they begin with (strtod, or a hexadecimal
// integer where that reads further than strtod), so that an "e" (a "p"
// after "0x") and a sign that begin no exponent count for nothing; none
// where no numeral begins them or they are only "0x" after a sign.
std::optional<double> number_of(const std::string& text) {
  const char* s = text.c_str();
  char* end = nullptr;
  double d = std::strtod(s, &end);
  if (end == s) return std::nullopt;
  if (*end == 'x' || *end == 'X') {
    char* hex_end = nullptr;
    const auto h = std::strtoul(s, &hex_end, 16);
    if (hex_end > end) d = static_cast<double>(h);
  }
  const std::size_t sign = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (text.size() == sign + 2 && (s[sign + 1] == 'x' || s[sign + 1] == 'X')) return std::nullopt;
  return d;
}

bool is_blank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool in_numeral(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == 'x' || c == 'X' || c == 'p' || c == 'P' ||
         c == '.' || c == '+' || c == '-';
}

constexpr std::size_t kMaxNumberLength = 200;

// One read("*n") from `before`: the position after it and its value (a
// number or nil) are the next records. Gives the position after it.
std::size_t check_number(Reader& r, std::string_view input, std::size_t before, const char* context) {
  const std::size_t after = r.position(context);
  const Record& v = r.next(context);
  if (v.tag != 'n' && v.tag != 'z') fail("a number read gave neither a number nor nil", context);
  if (after < before || after > input.size()) fail("a number read moved the position back or past the end");
  std::size_t start = before;
  while (start < after && is_blank(input[start])) ++start;
  const std::string numeral(input.substr(start, after - start));
  if (numeral.size() > kMaxNumberLength) fail("a number read took more than 200 characters", numeral);
  for (char c : numeral) {
    if (!in_numeral(c)) fail("a number read took a character no numeral has", numeral);
  }
  // Blanks are skipped up to the first character that is none: it is taken
  // or left to read.
  if (numeral.empty() && after < input.size() && is_blank(input[after]))
    fail("a number read stopped at a blank");
  const auto expected = number_of(numeral);
  if (v.tag == 'n') {
    if (!expected) fail("a number read gave a number for no numeral", numeral);
    const double got = std::strtod(v.text.c_str(), nullptr);
    if (!(got == *expected)) fail("a number read gave another value than its numeral's", numeral);
    // The numeral was taken whole: no digit follows it.
    if (after < input.size() && std::isdigit(static_cast<unsigned char>(input[after])))
      fail("a number read left a digit of its numeral", numeral);
  } else if (expected && numeral.size() < kMaxNumberLength) {
    fail("a number read gave nil for a numeral", numeral);
  }
  return after;
}

void check_numbers(Reader& r, std::string_view input) {
  r.pass("numbers");
  std::size_t at = 0;
  for (;;) {
    at = check_number(r, input, at, "numbers");
    if (r.records[r.at - 1].tag == 'z') break;
  }
  r.pass("numbers rest");
  const auto rest = r.text_or_nil("numbers rest");
  if (!rest || *rest != input.substr(at)) fail("after the numbers, the rest is not the input's from there");
}

void check_cycle(Reader& r, std::string_view input) {
  r.pass("cycle");
  std::size_t at = 0;
  while (r.at_tag('o')) {
    const std::string op = r.next("cycle").text;
    const char* context = "cycle";
    if (op == "*n") {
      at = check_number(r, input, at, context);
      continue;
    }
    const std::size_t after = r.position(context);
    const auto v = r.text_or_nil(context);
    std::optional<std::string_view> want;
    std::size_t want_after = at;
    if (op == "*l") {
      if (at < input.size()) {
        const std::size_t lf = input.find('\n', at);
        want = input.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
        want_after = lf == std::string_view::npos ? input.size() : lf + 1;
      }
    } else if (op == "*a") {
      want = input.substr(at);
      want_after = input.size();
    } else {
      const std::size_t count = std::strtoull(op.c_str(), nullptr, 10);
      if (count == 0) {
        if (at < input.size()) want = std::string_view();
      } else if (at < input.size()) {
        want = input.substr(at, count);
        want_after = at + want->size();
      }
    }
    if (v.has_value() != want.has_value())
      fail("a read gave nil where the model has a text, or the reverse", op);
    if (v && *v != *want) fail("a read gave other bytes than the input's at the position", op);
    if (after != want_after) fail("a read left the position elsewhere than after what it gave", op);
    at = after;
  }
}

// The Lua library's own loader, over the text loadfile must give the parser.
struct Reference {
  lua_State* L = luaL_newstate();
  ~Reference() { lua_close(L); }
};

int dump_writer(lua_State*, const void* p, std::size_t size, void* ud) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(p), size);
  return 0;
}

void check_loadfile(Reader& r, std::string_view input, const std::string& path) {
  r.pass("loadfile");
  const Record& got = r.next("loadfile");
  if (got.tag == 'X') fail("loadfile", got.text);
  static Reference ref;
  lua_State* L = ref.L;
  lua_settop(L, 0);
  std::string expected_tag(1, 'e');
  std::string expected;
  if (!input.empty() && input[0] == '\033') {
    expected = "binary chunks are not accepted";
  } else {
    std::string_view text = input;
    if (!text.empty() && text[0] == '#') {
      const std::size_t lf = text.find('\n');
      text = lf == std::string_view::npos ? std::string_view() : text.substr(lf);
    }
    const std::string name = "@" + path;
    if (luaL_loadbuffer(L, text.data(), text.size(), name.c_str()) == 0) {
      expected_tag = "f";
      lua_dump(L, dump_writer, &expected);
    } else {
      std::size_t length = 0;
      const char* message = lua_tolstring(L, -1, &length);
      expected.assign(message, length);
    }
    lua_settop(L, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
  }
  if (got.tag != expected_tag[0]) {
    fail(got.tag == 'f' ? "loadfile gave a function where the library's loader fails"
                        : "loadfile failed where the library's loader gives a function",
         got.text);
  }
  if (got.text != expected) {
    fail(got.tag == 'f' ? "loadfile's function differs from the library loader's"
                        : "loadfile's message differs",
         got.text + "\n" + expected);
  }
}

va::script::JobOutcome run_here(va::script::ScriptJob job) {
  static asio::io_context io;
  static va::async::ScopedExecutor current(io.get_executor());
  std::optional<va::script::JobOutcome> outcome;
  // Far away: a hung read is the fuzzer's time-out to find.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome = co_await va::script::run_scripts(std::move(job), deadline);
      },
      asio::detached);
  // The loop keeps tasks of the process's first job (the scripts' cache
  // purges on it): it runs until this job has ended, not until it is idle.
  io.restart();
  while (!outcome) io.run_one();
  if (!outcome) fail("the job did not end");
  return std::move(*outcome);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Files& f = files();
  {
    std::ofstream out(f.input, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    if (!out) fail("the input was not written");
  }
  std::filesystem::remove(f.records);

  auto [tx, rx] = va::async::channel<va::SchedulerMessage>();
  va::script::ScriptJob job{va::MessageEmitter(va::ItemId::item(1), std::nullopt, std::move(tx))};
  job.scripts.emplace_back(std::string(kScript));
  job.globals = va::Object::from_pairs({{"PATH", va::Value::from_string(f.input)},
                                        {"OUT", va::Value::from_string(f.records)},
                                        {"SIZE", va::Value::from_f64(static_cast<double>(size))}});
  const va::script::JobOutcome outcome = run_here(std::move(job));
  if (outcome.kind != va::script::JobOutcome::Kind::Value) fail("the job failed", outcome.text);

  std::string all;
  {
    std::ifstream in(f.records, std::ios::binary);
    all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto records = parse_records(all);
  Reader r{records};

  r.pass("lines");
  expect_lines(r, input, "f:lines");
  if (r.position("f:lines") != size) fail("f:lines did not end at the end of the file");
  r.pass("io.lines");
  expect_lines(r, input, "io.lines");
  r.pass("io.read");
  expect_lines(r, input, "io.read");
  r.pass("io.read end");
  for (const char* format : {"0", "*a", "*l", "*n"}) {
    const auto v = r.text_or_nil(format);
    const bool want_empty = std::strcmp(format, "*a") == 0;
    if (v.has_value() != want_empty || (v && !v->empty())) fail("a read at the end of the file", format);
  }
  check_numbers(r, input);
  for (int cycle = 0; cycle < 4; ++cycle) check_cycle(r, input);
  check_loadfile(r, input, f.input);
  if (r.at != records.size()) fail("records after the last pass");
  return 0;
}
