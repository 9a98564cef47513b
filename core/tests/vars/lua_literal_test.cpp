/*
 * Checks to_lua_literal in three ways: exact output texts for every value kind, a deeply nested
 * value, and a round trip through a real lua5.1 interpreter. For the round trip, each literal is
 * written as "return <literal>" to its own numbered file. A Lua script loads every file in turn
 * and prints a canonical dump of the value it gets back. expected_dump builds the same dump in C++
 * straight from the Value, and the test compares the two line by line, so the test needs lua5.1 on
 * the path and POSIX mkdtemp and popen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/wait.h>

#include "core/src/vars/lua_literal.hpp"

namespace va {
namespace {

Value str(std::string_view s) {
  return Value::from_string(s);
}
Value bytes(std::string_view s) {
  return Value::from_bytes(s);
}
Value arr(Array items) {
  return Value::from_vec(std::move(items));
}

constexpr double inf = std::numeric_limits<double>::infinity();

// The expected texts show how values are written. Integral floats have no fraction ("1", "-0",
// 1e21 in full digits), and infinities become math.huge. Only the quote, the backslash, tab,
// newline and carriage return are escaped, while other bytes, including control bytes and UTF-8,
// pass through raw. Timestamps are written as their RFC 3339 text in quotes. Arrays are separated
// by ", ", and each object entry is written as [key] = value with a trailing comma, in sorted key
// order even when the pairs were given b before a.
TEST(LuaLiteralTest, Texts) {
  struct Case {
    Value value;
    std::string literal;
  } cases[] = {
      {Value(), "nil"},
      {Value::from_bool(true), "true"},
      {Value::from_bool(false), "false"},
      {Value::from_i64(-42), "-42"},
      {Value::from_i64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value::from_f64(1.5), "1.5"},
      {Value::from_f64(1.0), "1"},
      {Value::from_f64(-0.0), "-0"},
      {Value::from_f64(1e21), "1000000000000000000000"},
      {Value::from_f64(inf), "math.huge"},
      {Value::from_f64(-inf), "-math.huge"},
      {str(""), "\"\""},
      {str("a\"b"), "\"a\\\"b\""},
      {str("back\\slash\ttab\nlf\rcr"), "\"back\\\\slash\\ttab\\nlf\\rcr\""},
      {str("é\x01"), "\"é\x01\""},
      {bytes("\xde\xad\"\n"), "\"\xde\xad\\\"\\n\""},
      {Value::from_datetime(DateTime(19844, 43200, 500'000'000)), "\"2024-05-01T12:00:00.500Z\""},
      {arr({}), "{}"},
      {Value::from_pairs({}), "{}"},
      {arr({Value::from_i64(1), str("a"), Value(), arr({})}), "{1, \"a\", nil, {}}"},
      {Value::from_pairs({{"b", str("x")}, {"a", Value::from_i64(1)}}), "{[\"a\"] = 1,[\"b\"] = \"x\",}"},
      {Value::from_pairs({{"k\"\n", arr({Value::from_bool(false)})}}), "{[\"k\\\"\\n\"] = {false},}"},
      {arr({Value::from_pairs({{"x", Value::from_pairs({})}}), arr({Value::from_i64(2)})}),
       "{{[\"x\"] = {},}, {2}}"},
  };
  // debug() names the failing value, because the literal alone may not show which case it came
  // from.
  for (const auto& c : cases) EXPECT_EQ(to_lua_literal(c.value), c.literal) << c.value.debug();
}

TEST(LuaLiteralTest, DeepNestingDoesNotExhaustTheStack) {
  // Even steps wrap the value in a one-key object and odd steps wrap it in a one-item array. Each
  // pair of levels adds "{}" (2 bytes) and {["k"] = ,} (11 bytes) around the 1-byte "7", so 200000
  // levels give 1 + 100000 × 13 = 1300001 bytes.
  constexpr int depth = 200'000;
  Value v = Value::from_i64(7);
  for (int i = 0; i < depth; ++i)
    v = (i % 2) ? arr({std::move(v)}) : Value::from_pairs({{"k", std::move(v)}});
  const std::string text = to_lua_literal(v);
  EXPECT_EQ(text.size(), 1 + depth / 2 * (std::string("{}").size() + std::string("{[\"k\"] = ,}").size()));
}

// What a Lua value looks like, in a form both Lua and this test can produce
// independently: numbers with 17 significant digits, strings as hex bytes,
// tables as their sorted "key=value" items (nil values are absent in Lua).
std::string hex(std::string_view s) {
  // Gives two lowercase hex digits per byte, the same form that the Lua hex helper produces with
  // '%02x', so raw bytes, NULs and newlines never reach the compared lines.
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Lua 5.1 numbers are doubles, so integers go through double here too, and 17 significant digits
// are enough to tell any two doubles apart.
std::string number(double x) {
  std::array<char, 64> buf{};
  std::snprintf(buf.data(), buf.size(), "%.17g", x);
  return std::string("n:") + buf.data();
}

// Predicts what dump.lua prints for the value once Lua has read the literal back. Integers are
// printed as the nearest double. Bytes and timestamps become Lua strings. Null object values and
// null array items are left out, because a Lua table cannot hold nil. Array items are keyed by
// 1-based index, and items are sorted so that table iteration order does not matter.
std::string expected_dump(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "nil";
    case Value::Kind::Boolean: return *v.as_bool() ? "true" : "false";
    case Value::Kind::Integer: return number(static_cast<double>(*v.as_i64()));
    case Value::Kind::Float: return number(*v.as_f64());
    case Value::Kind::String: return "s:" + hex(*v.as_str());
    case Value::Kind::Bytes: return "s:" + hex(*v.as_bytes());
    case Value::Kind::Timestamp: return "s:" + hex(v.as_datetime()->to_rfc3339());
    case Value::Kind::Object:
    case Value::Kind::Array: {
      std::vector<std::string> items;
      if (const Object* o = v.as_object()) {
        for (const auto& e : *o) {
          if (!e.value.is_null()) items.push_back("s:" + hex(e.key.view()) + "=" + expected_dump(e.value));
        }
      } else {
        const Array& a = *v.as_array();
        for (std::size_t i = 0; i < a.size(); ++i) {
          if (!a[i].is_null())
            items.push_back(number(static_cast<double>(i + 1)) + "=" + expected_dump(a[i]));
        }
      }
      // Items contain only hex digits, number text and punctuation, so this byte order matches the
      // order table.sort gives to the same strings.
      std::sort(items.begin(), items.end());
      std::string out = "{";
      for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ";" : "") + items[i];
      return out + "}";
    }
  }
  // Reached only for a kind the switch does not list.
  return "?";
}

// Takes the directory and the case count as arguments and prints exactly one line per case file:
// the dump, or "ERR" and the message when loading or running the file fails. An ERR line never
// equals an expected dump, so it shows up as a mismatch together with the literal.
constexpr const char* kLuaDumper = R"lua(
local function hex(s)
  return (s:gsub('.', function(c) return string.format('%02x', c:byte()) end))
end
local dump
dump = function(v)
  local t = type(v)
  if t == 'nil' then return 'nil'
  elseif t == 'boolean' then return tostring(v)
  elseif t == 'number' then return 'n:' .. string.format('%.17g', v)
  elseif t == 'string' then return 's:' .. hex(v)
  elseif t == 'table' then
    local items = {}
    for k, x in pairs(v) do items[#items + 1] = dump(k) .. '=' .. dump(x) end
    table.sort(items)
    return '{' .. table.concat(items, ';') .. '}'
  end
  return '?' .. t
end
local dir, count = arg[1], tonumber(arg[2])
for i = 1, count do
  local chunk, err = loadfile(dir .. '/case' .. i .. '.lua')
  if not chunk then
    print('ERR ' .. err)
  else
    local ok, v = pcall(chunk)
    if ok then print(dump(v)) else print('ERR ' .. tostring(v)) end
  end
end
)lua";

// Loads every literal in the real Lua 5.1 interpreter and checks that it
// evaluates to the value it was written from.
TEST(LuaLiteralTest, ReadsBackInLua) {
  // All 256 byte values in one string check that every byte survives being written into a Lua
  // string literal.
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  const Value cases[] = {
      Value(),
      Value::from_bool(true),
      Value::from_bool(false),
      Value::from_i64(0),
      Value::from_i64(-42),
      Value::from_i64(9007199254740993),  // 2^53 + 1: Lua keeps the nearest double
      Value::from_i64(std::numeric_limits<int64_t>::max()),
      Value::from_i64(std::numeric_limits<int64_t>::min()),
      Value::from_f64(0.1),
      Value::from_f64(-2.5),
      Value::from_f64(1e21),
      Value::from_f64(1e-7),
      Value::from_f64(5e-324),
      Value::from_f64(std::numeric_limits<double>::max()),
      Value::from_f64(0.0),
      Value::from_f64(-0.0),
      Value::from_f64(inf),
      Value::from_f64(-inf),
      str(""),
      str("plain"),
      str("q\"uote b\\ack t\tab n\nl r\rc ]] [[ ]=] '"),
      str("ctl \x01\x02\x1b\x7f é 日本 \xf0\x9f\x98\x80"),
      str("\\"),
      str("ends with backslash\\"),
      bytes(all_bytes),
      bytes(std::string_view("nul\0inside", 10)),
      Value::from_datetime(DateTime(19844, 43200, 0)),
      Value::from_datetime(DateTime(19844, 43200, 500)),
      arr({}),
      arr({Value::from_i64(1), str("two"), Value::from_f64(3.5)}),
      arr({Value::from_i64(1), Value(), Value::from_i64(3)}),
      Value::from_pairs({}),
      Value::from_pairs({{"a", Value::from_i64(1)}, {"b", str("x")}}),
      Value::from_pairs({{"q\"", str("v")},
                         {"back\\", str("v")},
                         {"nl\n", str("v")},
                         {"cr\r", str("v")},
                         {"tab\t", str("v")},
                         {"", str("empty key")},
                         {"é", str("v")},
                         {"]] ..", str("v")}}),
      Value::from_pairs({{"gone", Value()}, {"kept", Value::from_bool(true)}}),
      Value::from_pairs({{"list", arr({Value::from_pairs({{"x", bytes("\xff")}}), arr({arr({})})})},
                         {"when", Value::from_datetime(DateTime(-800000, 1, 1'500'000'000))},
                         {"num", Value::from_f64(-inf)}}),
  };

  // mkdtemp fills in the X's in place, which gives each run its own directory.
  char dir_template[] = "/tmp/va-lua-literal-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  int n = 0;
  for (const Value& v : cases) {
    // Files are numbered from 1 to match the Lua loop "for i = 1, count", and binary mode keeps
    // newline and other bytes in the literal unchanged.
    std::ofstream(dir / fmt::format("case{}.lua", ++n), std::ios::binary) << "return " << to_lua_literal(v);
  }
  std::ofstream(dir / "dump.lua", std::ios::binary) << kLuaDumper;

  // Standard error is merged in, so an interpreter error appears in the failure message.
  const std::string command = fmt::format("lua5.1 {}/dump.lua {} {} 2>&1", dir.string(), dir.string(), n);
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buf{};
  while (std::size_t got = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), got);
  const int status = pclose(pipe);
  // The directory is removed before the assertions below, which return early on failure.
  std::filesystem::remove_all(dir);
  // pclose gives a wait status, so both a normal exit and a zero exit code are checked.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "lua5.1 (Debian package lua5.1) failed or is missing:\n"
      << output;

  std::vector<std::string> lines;
  // Splits the output on '\n'. The last print ends with a newline, so no empty line follows it.
  // Output without a final newline keeps its last piece through the npos case.
  for (std::size_t start = 0; start < output.size();) {
    const std::size_t end = output.find('\n', start);
    lines.push_back(output.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Dumps hex-encode every string, so a line can break only between cases, and the counts must
  // agree.
  ASSERT_EQ(lines.size(), std::size(cases)) << output;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], expected_dump(cases[i]))
        << cases[i].debug() << "\nliteral: " << to_lua_literal(cases[i]);
  }
}

}  // namespace
}  // namespace va
