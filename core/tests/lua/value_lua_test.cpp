// Values to Lua and back, checked against a real Lua 5.1 state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "core/src/lua/value_lua.hpp"
#include "core/src/value/utf8.hpp"

namespace va::lua {
namespace {

// Gives each test its own Lua state; state owns it and L is the raw handle used for stack calls.
class LuaValues : public ::testing::Test {
 protected:
  // ASSERT in SetUp stops the test before its body when the state cannot be created.
  void SetUp() override {
    auto s = State::create();
    ASSERT_TRUE(s.has_value());
    state = std::move(*s);
    L = state->get();
  }

  // Converts the result of the Lua expression `expr`.
  std::expected<Value, LuaError> eval(const std::string& expr) {
    // Prefixing return makes the chunk leave the expression's single value on the stack for
    // conversion.
    auto r = run_string(L, "return " + expr, "=expr", 1);
    EXPECT_TRUE(r.has_value()) << expr << ": " << (r ? "" : r.error().message);
    if (!r) return std::unexpected(r.error());
    // Converts the value at the top and pops it; an empty stack afterwards shows the conversion
    // left nothing behind.
    auto v = from_lua(*state, -1);
    lua_pop(L, 1);
    EXPECT_EQ(lua_gettop(L), 0);
    return v;
  }

  // Pushes `value` as the global v and evaluates the Lua predicate `check`.
  bool holds_in_lua(const Value& value, const std::string& check) {
    // to_lua pushes the converted value and lua_setglobal pops it into v, so the check chunk
    // reaches it by name and the stack stays empty.
    auto pushed = to_lua(*state, value);
    EXPECT_TRUE(pushed.has_value()) << value.debug();
    if (!pushed) return false;
    lua_setglobal(L, "v");
    auto r = run_string(L, "return " + check, "=check", 1);
    EXPECT_TRUE(r.has_value()) << check << ": " << (r ? "" : r.error().message);
    if (!r) return false;
    // Any result but false or nil counts as true.
    bool ok = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return ok;
  }

  std::unique_ptr<State> state;
  lua_State* L = nullptr;
};

TEST_F(LuaValues, FromLua) {
  struct Case {
    const char* lua;
    const char* value;  // debug text
  };
  // The debug texts show the number rule: a Lua number without fraction that fits int64 becomes
  // Integer, so -0.0 and even 1e-17 give Integer(0), while 2^63 stays Float and 1/0, 0/0,
  // functions and coroutines become Null. Tables whose keys run 1..n by the length become Arrays
  // with nil entries left out; others become Objects with keys as text, 1e15 written as 1e+15.
  const Case cases[] = {
      {"nil", "Null"},
      {"true", "Boolean(true)"},
      {"3", "Integer(3)"},
      {"-0.0", "Integer(0)"},
      {"1e-17", "Integer(0)"},
      {"3.5", "Float(3.5)"},
      {"-2.5", "Float(-2.5)"},
      {"2^63", "Float(9.223372036854776e18)"},
      {"-2^63", "Integer(-9223372036854775808)"},
      {"2^53 + 2", "Integer(9007199254740994)"},
      {"1/0", "Null"},
      {"-1/0", "Null"},
      {"0/0", "Null"},
      {"'abc'", "String(\"abc\")"},
      {"'a\\255b'",
       "String(\"a\xef\xbf\xbd"
       "b\")"},
      {"'a\\0b'", "String(\"a\\0b\")"},
      {"print", "Null"},
      {"coroutine.create(function() end)", "Null"},
      {"{}", "Object({})"},
      {"{10, 20, 30}", "Array([Integer(10), Integer(20), Integer(30)])"},
      {"{1, nil, 3}", "Array([Integer(1), Integer(3)])"},
      {"{[2] = 5}", "Object({\"2\": Integer(5)})"},
      {"{x = 0/0}", "Object({\"x\": Null})"},
      {"{[1.5] = 'a', [1e15] = 1, [-3] = 2}",
       "Object({\"-3\": Integer(2), \"1.5\": String(\"a\"), \"1e+15\": Integer(1)})"},
      // Numeric strings are array keys; elements follow the key order.
      {"{['10'] = 'ten', ['2'] = 'two', [1] = 'one'}",
       "Array([String(\"one\"), String(\"two\"), String(\"ten\")])"},
      {"{[1] = 'a', [1.5] = 'b'}", "Array([String(\"a\"), String(\"b\")])"},
      {"{a = {1, 2}, b = {c = 'd'}}",
       "Object({\"a\": Array([Integer(1), Integer(2)]), \"b\": Object({\"c\": String(\"d\")})})"},
      {"(function() local s = {1} return {s, s} end)()", "Array([Array([Integer(1)]), Array([Integer(1)])])"},
      // The length honours __len; a failing or non-integral one counts as 0.
      {"setmetatable({}, {__len = function() return 2 end})", "Array([])"},
      {"setmetatable({10, 20}, {__len = function() return 0 end})",
       "Object({\"1\": Integer(10), \"2\": Integer(20)})"},
      {"setmetatable({10}, {__len = function() error('no') end})", "Object({\"1\": Integer(10)})"},
      {"setmetatable({10}, {__len = function() return 1.5 end})", "Object({\"1\": Integer(10)})"},
      {"setmetatable({10}, {__len = 3})", "Object({\"1\": Integer(10)})"},
      {"setmetatable({10}, {})", "Array([Integer(10)])"},
  };
  // Comparing debug texts checks the kind and the value together.
  for (const auto& c : cases) {
    auto v = eval(c.lua);
    ASSERT_TRUE(v.has_value()) << c.lua << ": " << v.error().message;
    EXPECT_EQ(v->debug(), c.value) << c.lua;
  }
}

TEST_F(LuaValues, ArraysComeInIndexOrderWhateverTheTableLayout) {
  // Filled backwards and sparsely grown: the elements live in the hash part,
  // whose traversal order is not the index order.
  for (const char* lua :
       {"(function() local t = {} for i = 64, 1, -1 do t[i] = i end return t end)()",
        "(function() local t = {} for i = 1, 64 do t[65 - i] = 65 - i end t[100] = nil return t end)()",
        "(function() local t = {} for i = 1, 64, 2 do t[i] = i end for i = 64, 2, -2 do t[i] = i end return "
        "t end)()"}) {
    // Each table must come back as 64 elements whose values equal their 1-based positions, so
    // element 0 holds 1 and element 63 holds 64.
    auto v = eval(lua);
    ASSERT_TRUE(v.has_value()) << lua;
    const Array* a = v->as_array();
    ASSERT_NE(a, nullptr) << v->debug();
    ASSERT_EQ(a->size(), 64u);
    for (std::size_t k = 0; k < a->size(); ++k)
      EXPECT_EQ((*a)[k].as_i64(), static_cast<int64_t>(k + 1)) << lua;
  }
}

TEST_F(LuaValues, FromLuaErrors) {
  struct Case {
    const char* lua;
    const char* error;
  };
  // Once a table reads as an array, every key has to convert to an integer, so a string key, a
  // boolean, a table, inf, 2^63 and the out-of-range '1e300' each fail. In an object, keys must be
  // strings or numbers and strings valid UTF-8; the index in the message is the byte offset of the
  // bad sequence, 2 for 'ab\228\189'.
  const Case cases[] = {
      {"{10, 20, n = 2}",
       "error converting Lua string to integer (expected number or string coercible to number)"},
      {"{10, [true] = 1}",
       "error converting Lua boolean to integer (expected number or string coercible to number)"},
      {"{10, [{}] = 1}",
       "error converting Lua table to integer (expected number or string coercible to number)"},
      {"{10, [1/0] = 1}", "error converting Lua number to integer (out of range)"},
      {"{10, [2^63] = 1}", "error converting Lua number to integer (out of range)"},
      {"{10, ['1e300'] = 1}", "error converting Lua string to integer (out of range)"},
      {"{a = 1, [true] = 2}", "error converting Lua boolean to string (expected string or number)"},
      {"{[print] = 1}", "error converting Lua function to string (expected string or number)"},
      {"{['\\255'] = 1}",
       "error converting Lua string to string (invalid utf-8 sequence of 1 bytes from index 0)"},
      {"{['ab\\228\\189'] = 1}",
       "error converting Lua string to string (incomplete utf-8 byte sequence from index 2)"},
      {"{['\\224\\128\\128'] = 1}",
       "error converting Lua string to string (invalid utf-8 sequence of 1 bytes from index 0)"},
      {"{['\\237\\160\\128'] = 1}",
       "error converting Lua string to string (invalid utf-8 sequence of 1 bytes from index 0)"},
      {"{['ok\\240\\144\\128x'] = 1}",
       "error converting Lua string to string (invalid utf-8 sequence of 3 bytes from index 2)"},
      // At any depth the whole conversion fails.
      {"{a = {b = {[true] = 1}}}", "error converting Lua boolean to string (expected string or number)"},
      {"{1, {2, {3, y = 1}}}",
       "error converting Lua string to integer (expected number or string coercible to number)"},
      // Tables that contain themselves, directly or through others.
      {"(function() local t = {} t.self = t return t end)()",
       "error converting Lua table to value (table contains itself)"},
      {"(function() local t = {} t[1] = t return t end)()",
       "error converting Lua table to value (table contains itself)"},
      {"(function() local a, b = {}, {} a.b = b b[1] = a return a end)()",
       "error converting Lua table to value (table contains itself)"},
  };
  for (const auto& c : cases) {
    auto v = eval(c.lua);
    // The message is only built when the assertion fails, which is when v holds a value, so
    // v->debug() is valid there.
    ASSERT_FALSE(v.has_value()) << c.lua << " gave " << v->debug();
    EXPECT_EQ(v.error().kind, LuaError::Kind::Conversion) << c.lua;
    EXPECT_EQ(v.error().display(), c.error) << c.lua;
  }
}

TEST_F(LuaValues, NestingLimit) {
  // nest(n) wraps a table n - 1 times, making n levels: 128 is the deepest accepted, 129 fails
  // with the limit message, and 100000 fails as well.
  ASSERT_TRUE(
      run_string(L, "function nest(n) local t = {} for i = 1, n - 1 do t = {t} end return t end", "=nest"));
  auto ok = eval("nest(128)");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  auto deep = eval("nest(129)");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().display(), "error converting Lua table to value (nested deeper than 128 levels)");
  EXPECT_FALSE(eval("nest(100000)").has_value());

  // The other way: a value nested deeper than Lua tables may be.
  Value v = Value::from_i64(1);
  // 200 wraps around the integer give a value 201 levels deep, past the 128 limit.
  for (int k = 0; k < 200; ++k) v = Value::from_vec(Array{v});
  // A value pushed before the failing conversion shows that to_lua removes whatever it had pushed,
  // leaving the top at 1.
  lua_pushinteger(L, 9);
  auto r = to_lua(*state, v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LuaError::Kind::Conversion);
  EXPECT_EQ(r.error().display(), "error converting value to Lua (nested deeper than 128 levels)");
  EXPECT_EQ(lua_gettop(L), 1) << "nothing is left behind";
}

// A budget of a fixed number of bytes, which counts what it gave out.
struct FixedBudget final : ConversionBudget {
  // limit is the total it allows; held is the running sum taken and not yet given back.
  std::size_t limit = 0;
  std::size_t held = 0;
  bool take(lua_State*, std::size_t bytes) override {
    // Written as bytes > limit - held so the sum cannot overflow; held stays at or below limit as
    // long as limit is not lowered below it, so the subtraction stays non-negative.
    if (bytes > limit - held) return false;
    held += bytes;
    return true;
  }
  // Returns bytes that a conversion or a dropped counted value released.
  void give_back(lua_State*, std::size_t bytes) noexcept override { held -= bytes; }
  // Never asks a conversion to stop.
  void check_stop(lua_State*) override {}
};

TEST_F(LuaValues, ConversionsCountAgainstTheStatesBudget) {
  FixedBudget budget;
  // 4 MiB has room for one shared 1 MiB text but not for a hundred separate texts of about 1 MiB
  // each.
  budget.limit = std::size_t{4} << 20;
  // Installing the budget runs inside protect; the comma expression makes the body return 0
  // results.
  ASSERT_TRUE(protect(L, 0, 0, [&](lua_State* S) { return set_conversion_budget(S, &budget), 0; }));
  // One long text in many slots is built once and shared; a copy per slot
  // would not fit.
  auto shared = eval(
      "(function() local s = ('x'):rep(2^20) local t = {} for i = 1, 100 do t[i] = s end "
      "return t end)()");
  ASSERT_TRUE(shared.has_value()) << shared.error().message;
  // Both slots point at the same buffer, showing the text was converted once and shared.
  EXPECT_EQ((*shared->as_array())[0].as_text()->data(), (*shared->as_array())[99].as_text()->data());
  auto many = eval(
      "(function() local t = {} for i = 1, 100 do t[i] = ('x'):rep(2^20 - 1) .. i end "
      "return t end)()");
  ASSERT_FALSE(many.has_value());
  // Running out of budget is a Memory error carrying Lua's out-of-memory message, not a Conversion
  // error.
  EXPECT_EQ(many.error(), (LuaError{LuaError::Kind::Memory, "not enough memory"}));
  EXPECT_EQ(budget.held, 0u) << "a value returned, or a conversion that failed, holds nothing";

  // A counted value holds its bytes until it goes.
  ASSERT_TRUE(run_string(L, "return ('y'):rep(2^20)", "=text", 1));
  // Held in an optional so the counted value can be dropped at a chosen point with reset.
  std::optional<CountedValue> counted;
  ASSERT_TRUE(protect(L, 1, 0, [&](lua_State* S) {
    // read_counted_value takes its bytes from the budget and keeps them while the value lives.
    auto v = read_counted_value(S, 1);
    if (v) counted.emplace(std::move(*v));
    return 0;
  }));
  ASSERT_TRUE(counted.has_value());
  EXPECT_GT(budget.held, std::size_t{1} << 20);
  // held equals the value's own byte count, which is more than the 2^20 bytes of text alone.
  EXPECT_EQ(budget.held, counted->bytes());
  counted.reset();
  EXPECT_EQ(budget.held, 0u);
  // Detaches the local budget so the state keeps no pointer to it once the test returns.
  ASSERT_TRUE(protect(L, 0, 0, [&](lua_State* S) { return set_conversion_budget(S, nullptr), 0; }));
}

TEST_F(LuaValues, IntoLua) {
  // A timestamp has no Lua form and arrives as nil.
  const auto ts = DateTime::from_unix(1'700'000'000);
  ASSERT_TRUE(ts.has_value());
  struct Case {
    Value value;
    const char* check;  // Lua predicate over the global v
  };
  // Integers reach Lua as doubles, so 2^53 + 1 becomes 2^53, and math.type is absent in Lua 5.1,
  // which has one number type; null entries are left out of tables, so pairs over [1, null, 3]
  // counts 2.
  const Case cases[] = {
      // Bytes that happen to be valid UTF-8 (DE AD is U+07AD) pass unchanged;
      // other bytes arrive as hex text.
      {Value::from_bytes(std::string_view("\xDE\xAD")), "v == '\\222\\173'"},
      {Value::from_bytes(std::string_view("\xDE\xAD\xFF")), "v == 'DE:AD:FF'"},
      {Value::from_bytes(std::string_view("abc")), "v == 'abc'"},
      {Value::from_bytes(std::string_view("")), "v == ''"},
      {Value::from_string("caf\xc3\xa9"), "v == 'caf\\195\\169'"},
      {Value::from_string(std::string_view("a\0b", 3)), "v == 'a\\0b' and #v == 3"},
      {Value::from_i64(-7), "v == -7 and math.type == nil"},
      {Value::from_i64((int64_t{1} << 53) + 1), "v == 2^53"},
      {Value::from_f64(2.5), "v == 2.5"},
      {Value::from_f64(std::numeric_limits<double>::infinity()), "v == 1/0"},
      {Value::from_bool(false), "v == false"},
      {Value::from_datetime(*ts), "v == nil"},
      {Value::null(), "v == nil"},
      {Value::from_pairs({{"a", Value::null()}, {"b", Value::from_i64(1)}}),
       "type(v) == 'table' and v.a == nil and v.b == 1 and next(v, 'b') == nil and next(v) == 'b'"},
      {Value::from_vec(Array{Value::from_i64(1), Value::null(), Value::from_i64(3)}),
       "v[1] == 1 and v[2] == nil and v[3] == 3 and (function() local n = 0 for _ in pairs(v) do n = n + 1 "
       "end return n end)() == 2"},
      {Value::from_vec(Array{}), "type(v) == 'table' and next(v) == nil"},
      {Value::from_pairs({{"x", Value::from_vec(Array{Value::from_string("y")})}}), "v.x[1] == 'y'"},
      // Keys are set raw: a metatable on the table would not be consulted anyway,
      // and a key named like a metamethod is just a key.
      {Value::from_pairs({{"__index", Value::from_i64(1)}}), "v.__index == 1 and getmetatable(v) == nil"},
  };
  for (const auto& c : cases) {
    // Each check must leave the stack empty, since holds_in_lua pops both the value and the
    // check's result.
    EXPECT_TRUE(holds_in_lua(c.value, c.check)) << c.value.debug() << " / " << c.check;
    EXPECT_EQ(lua_gettop(L), 0);
  }
}

TEST_F(LuaValues, RoundTripsForEveryKind) {
  const auto ts = DateTime::from_unix(1'700'000'000, 5);
  struct Case {
    Value value;
    const char* lua_type;
    Value back;
  };
  // nested holds only values that pass through Lua unchanged, so it must come back equal to
  // itself.
  Value nested = Value::from_pairs(
      {{"list", Value::from_vec(Array{Value::from_i64(1), Value::from_f64(0.5), Value::from_string("s")})},
       {"obj", Value::from_pairs({{"t", Value::from_bool(true)}})}});
  // back is what Lua returns: bytes as text, hex when not UTF-8; int64 max rounded to 2^63 and so
  // a Float; 4.0 as Integer 4; infinity and timestamps as null; an empty array as an empty object;
  // nulls dropped from arrays and objects.
  const Case cases[] = {
      {Value::from_bytes(std::string_view("abc")), "string", Value::from_string("abc")},
      {Value::from_bytes(std::string_view("\x0A\xFF")), "string", Value::from_string("0A:FF")},
      {Value::from_string("\xe2\x82\xac"), "string", Value::from_string("\xe2\x82\xac")},
      {Value::from_i64(-42), "number", Value::from_i64(-42)},
      {Value::from_i64(std::numeric_limits<int64_t>::min()), "number",
       Value::from_i64(std::numeric_limits<int64_t>::min())},
      {Value::from_i64((int64_t{1} << 53) + 1), "number", Value::from_i64(int64_t{1} << 53)},
      {Value::from_i64(std::numeric_limits<int64_t>::max()), "number",
       Value::from_f64(9223372036854775808.0)},
      {Value::from_f64(2.5), "number", Value::from_f64(2.5)},
      {Value::from_f64(4.0), "number", Value::from_i64(4)},
      {Value::from_f64(-std::numeric_limits<double>::infinity()), "number", Value::null()},
      {Value::from_bool(true), "boolean", Value::from_bool(true)},
      {Value::from_datetime(*ts), "nil", Value::null()},
      {Value::null(), "nil", Value::null()},
      {nested, "table", nested},
      {Value::from_pairs({}), "table", Value::from_pairs({})},
      {Value::from_vec(Array{}), "table", Value::from_pairs({})},
      {Value::from_vec(Array{Value::from_i64(1), Value::null(), Value::from_i64(3)}), "table",
       Value::from_vec(Array{Value::from_i64(1), Value::from_i64(3)})},
      {Value::from_pairs({{"gone", Value::null()}, {"kept", Value::from_i64(1)}}), "table",
       Value::from_pairs({{"kept", Value::from_i64(1)}})},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(holds_in_lua(c.value, std::string("type(v) == '") + c.lua_type + "'")) << c.value.debug();
    lua_getglobal(L, "v");
    auto back = from_lua(*state, -1);
    lua_pop(L, 1);
    ASSERT_TRUE(back.has_value()) << c.value.debug();
    // Compares digests and shows both debug texts on a mismatch.
    EXPECT_EQ(back->digest(), c.back.digest()) << c.value.debug() << " came back as " << back->debug();
  }
}

TEST_F(LuaValues, LuaBytesBecomeBytesSharingTheBuffer) {
  // The 0xFF byte makes the buffer invalid UTF-8.
  Text bytes(std::string_view("\x00\x01\xFF", 3));
  auto r = protect(L, 0, 1, [&](lua_State* S) {
    // push_bytes hands the buffer to Lua in a form from_lua reads back as bytes pointing at the
    // same data, as the pointer comparison below shows.
    push_bytes(S, bytes);
    return 1;
  });
  ASSERT_TRUE(r);
  auto v = from_lua(*state, -1);
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(v->as_bytes_text(), nullptr);
  EXPECT_EQ(v->as_bytes_text()->data(), bytes.data());
  lua_setglobal(L, "b");
  // Inside a table the bytes convert the same way, matching an array holding the original bytes.
  ASSERT_TRUE(run_string(L, "return {b}", "=wrap", 1));
  auto wrapped = from_lua(*state, -1);
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->debug(), Value::from_vec(Array{Value::from_bytes(bytes)}).debug());
}

TEST_F(LuaValues, ScriptFacingFunctionsRaiseConversionErrorsInTheScript) {
  // A function as the script API will offer them: converts its argument,
  // hands a value back.
  lua_pushcfunction(L, [](lua_State* S) -> int {
    // check_value raises a Lua error on a failed conversion instead of returning one, so a script
    // can catch it with pcall.
    Value v = check_value(S, 1);
    // Hands back the kind as its enum number next to the argument itself.
    push_value(S, Value::from_pairs({{"kind", Value::from_i64(static_cast<int64_t>(v.kind()))}, {"arg", v}}));
    return 1;
  });
  lua_setglobal(L, "echo");
  auto ok = eval("echo({1, 2}).arg[2]");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->as_i64(), 2);
  // select(2, ...) picks the message that pcall returns after false, so the conversion error
  // arrives as a string value.
  auto caught = eval("select(2, pcall(echo, {[true] = 1}))");
  ASSERT_TRUE(caught.has_value());
  EXPECT_EQ(caught->debug(),
            "String(\"error converting Lua boolean to string (expected string or number)\")");
}

TEST_F(LuaValues, ConversionsReenterTheLockOfTheirOwnThread) {
  // The lock is already held by this thread; both conversions take it again and must not block.
  auto held = state->lock();
  ASSERT_TRUE(to_lua(*state, Value::from_i64(1)).has_value());
  auto v = from_lua(*state, -1);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_i64(), 1);
}

TEST_F(LuaValues, CoroutinesExchangeValuesThroughTheMainState) {
  // The pattern of a script runner: anchor the coroutine, resume it, move
  // what it yields to the main state and convert it there.
  lua_State* co = nullptr;
  // Keeps the new thread referenced so the collector leaves it alone while it is resumed.
  Ref anchor;
  auto r = protect(L, 0, 0, [&](lua_State* S) {
    co = lua_newthread(S);
    // lua_newthread's raw pointer stays usable only while the thread is referenced, which anchor
    // now does.
    anchor = Ref::take(S);
    return 0;
  });
  ASSERT_TRUE(r);
  ASSERT_TRUE(run_string(
      L, "return function(a) local reply = coroutine.yield({a, a * 2}) return reply.n + 1 end", "=co", 1));
  // Moves the function onto the coroutine, then converts 21 on the main state and moves it across
  // as the argument.
  lua_xmove(L, co, 1);
  ASSERT_TRUE(to_lua(*state, Value::from_i64(21)));
  lua_xmove(L, co, 1);
  // Resuming with one argument runs to the yield, which leaves {21, 42} on the coroutine's stack.
  ASSERT_EQ(lua_resume(co, 1), LUA_YIELD);
  // Conversion runs on the main state, so the yielded table is moved there first.
  lua_xmove(co, L, 1);
  auto yielded = from_lua(*state, -1);
  lua_pop(L, 1);
  ASSERT_TRUE(yielded.has_value());
  EXPECT_EQ(yielded->debug(), "Array([Integer(21), Integer(42)])");

  ASSERT_TRUE(to_lua(*state, Value::from_pairs({{"n", Value::from_i64(99)}})));
  lua_xmove(L, co, 1);
  // The reply {n = 99} makes the function return 99 + 1; status 0 means it finished.
  ASSERT_EQ(lua_resume(co, 1), 0);
  lua_xmove(co, L, 1);
  auto result = from_lua(*state, -1);
  lua_pop(L, 1);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->as_i64(), 100);

  // Once the anchor is dropped the collector may take the coroutine.
  anchor.reset();
  // A full collection after the anchor is dropped; the main stack stays empty throughout.
  lua_gc(L, LUA_GCCOLLECT, 0);
  EXPECT_EQ(lua_gettop(L), 0);
}

// Random values through Lua and back. What comes back is the value as Lua
// can hold it: bytes become text, numbers follow the number rule, nil
// entries vanish from objects; arrays hold no nil here, since holes make the
// length depend on the table layout.
class ValueGen {
 public:
  explicit ValueGen(uint64_t seed) : rng_(seed) {}

  // Depth 0 draws from 8 kinds, leaving out the two containers, so recursion ends there.
  Value gen(int depth, bool in_array = false) {
    int kinds = depth > 0 ? 10 : 8;
    switch (pick(kinds)) {
      case 0: return Value::from_bytes(bytes());
      case 1: return Value::from_string(text());
      // Shifting the random 64 bits right by 0..63 spreads magnitudes from the full range down to
      // 0 or -1.
      case 2: return Value::from_i64(static_cast<int64_t>(rng_()) >> pick(64));
      case 3: return Value::from_f64(number());
      case 4: return Value::from_bool(pick(2) == 0);
      case 5:
        // A null or timestamp comes back as nil, which inside an array would leave a hole, so
        // arrays get an integer here.
        if (in_array) return Value::from_i64(5);
        return pick(2) ? Value::null()
                       : Value::from_datetime(*DateTime::from_unix(static_cast<int64_t>(pick(1u << 30))));
      case 6: return Value::from_string("");
      // Multiples of 1/8 from 0 to 124.875 are exact in binary and mix whole and fractional
      // values.
      case 7: return Value::from_f64(static_cast<double>(pick(1000)) / 8);
      case 8: {
        std::vector<std::pair<Text, Value>> pairs;
        // Up to three pairs with random text keys, each value one level shallower.
        for (std::size_t k = pick(4); k > 0; --k) pairs.emplace_back(Text(text()), gen(depth - 1));
        return Value::from_pairs(std::move(pairs));
      }
      default: {
        Array items;
        // Up to four elements, each drawn with in_array set.
        for (std::size_t k = pick(5); k > 0; --k) items.push_back(gen(depth - 1, true));
        return Value::from_vec(std::move(items));
      }
    }
  }

  // Models Lua's single number type: non-finite gives null; a value in [-2^63, 2^63) whose
  // fraction is under 2^-52 gives that integer, so 4.0 gives 4 and 1e-17 gives 0, while 2.5 and
  // 2^63 stay Float.
  static Value lua_number(double x) {
    if (!std::isfinite(x)) return Value::null();
    double t = std::trunc(x);
    if (x >= -0x1p63 && x < 0x1p63 && std::fabs(x - t) < 0x1p-52)
      return Value::from_i64(static_cast<int64_t>(t));
    return Value::from_f64(x);
  }

  // Predicts what from_lua returns after to_lua: bytes become text, hex when not valid UTF-8;
  // integers pass through a double; timestamps become null; objects lose entries that become null;
  // an empty array becomes an empty object.
  static Value expected(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Bytes: {
        std::string_view b = *v.as_bytes();
        return Value::from_string(is_valid_utf8(b) ? std::string(b) : bytes_to_hex_text(b));
      }
      // The integer goes through a double first, so 2^53 + 1 becomes 2^53 and int64 max becomes
      // 2^63, which lua_number keeps as Float.
      case Value::Kind::Integer: return lua_number(static_cast<double>(*v.as_i64()));
      case Value::Kind::Float: return lua_number(*v.as_f64());
      case Value::Kind::Timestamp: return Value::null();
      case Value::Kind::Object: {
        std::vector<std::pair<Text, Value>> pairs;
        for (const auto& e : *v.as_object()) {
          Value x = expected(e.value);
          // Entries expected as null disappear, since a nil field is absent from the Lua table.
          if (!x.is_null()) pairs.emplace_back(e.key, std::move(x));
        }
        return Value::from_pairs(std::move(pairs));
      }
      case Value::Kind::Array: {
        // An empty Lua table reads back as an object.
        if (v.as_array()->empty()) return Value::from_pairs({});
        Array items;
        for (const auto& e : *v.as_array()) items.push_back(expected(e));
        return Value::from_vec(std::move(items));
      }
      default: return v;
    }
  }

 private:
  // Draws 0..n-1 by remainder of the raw generator.
  uint64_t pick(uint64_t n) { return rng_() % n; }

  std::string bytes() {
    std::string s;
    // Each byte is a lowercase letter or any byte value with equal odds, so some strings are valid
    // UTF-8 and some are not.
    for (std::size_t k = pick(6); k > 0; --k) s += static_cast<char>(pick(2) ? 'a' + pick(26) : pick(256));
    return s;
  }

  std::string text() {
    // Pieces include an empty one, multibyte UTF-8, digit strings and __len, a metamethod name
    // used as a plain key.
    static const char* kPieces[] = {"a",  "key",  "1", "1.5", "", " ", "\xc3\xa9", "\xf0\x9f\x98\x80",
                                    "\n", "__len"};
    std::string s;
    for (std::size_t k = pick(4); k > 0; --k) s += kPieces[pick(std::size(kPieces))];
    return s;
  }

  // Reinterprets random bits as a double, reaching subnormals, infinities and huge magnitudes; NaN
  // is replaced by 0.5.
  double number() {
    uint64_t bits = rng_();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return std::isnan(d) ? 0.5 : d;
  }

  std::mt19937_64 rng_;
};

TEST_F(LuaValues, RandomValuesRoundTrip) {
  // A fixed seed makes a failure repeat with the same values.
  ValueGen gen(99);
  for (int n = 0; n < 3000; ++n) {
    Value v = gen.gen(4);
    // Each value is pushed, read back from the top and popped, so the stack must be empty after
    // all rounds.
    ASSERT_TRUE(to_lua(*state, v).has_value()) << v.debug();
    auto back = from_lua(*state, -1);
    lua_pop(L, 1);
    ASSERT_TRUE(back.has_value()) << v.debug() << ": " << back.error().message;
    Value want = ValueGen::expected(v);
    ASSERT_EQ(back->digest(), want.digest())
        << v.debug() << "\ncame back as " << back->debug() << "\nexpected " << want.debug();
  }
  EXPECT_EQ(lua_gettop(L), 0);
}

// Each byte becomes two uppercase hex digits, bytes are joined by colons, a zero byte included,
// and empty input gives empty text.
TEST(HexText, Bytes) {
  EXPECT_EQ(bytes_to_hex_text(std::string_view("\x0A\xFF")), "0A:FF");
  EXPECT_EQ(bytes_to_hex_text(std::string_view("\x00", 1)), "00");
  EXPECT_EQ(bytes_to_hex_text(""), "");
}

}  // namespace
}  // namespace va::lua
