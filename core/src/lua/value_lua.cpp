#include "core/src/lua/value_lua.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/codec/hex.hpp"
#include "core/src/value/utf8.hpp"

namespace va::lua {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;

// Lua's type names, with light userdata told apart from full userdata.
const char* type_name(lua_State* L, int index) {
  int t = lua_type(L, index);
  if (t == LUA_TLIGHTUSERDATA) return "lightuserdata";
  return lua_typename(L, t);
}

LuaError conversion_error(std::string_view from, std::string_view to, std::string_view message) {
  std::string text = "error converting Lua ";
  text += from;
  text += " to ";
  text += to;
  text += " (";
  text += message;
  text += ")";
  return LuaError{LuaError::Kind::Conversion, std::move(text)};
}

// The UTF-8 error of `bytes`, which is known to be invalid, in the usual
// wording: the byte index where the valid prefix ends and either the length
// of the invalid sequence or that the text ends inside one.
std::string utf8_error_text(std::string_view bytes) {
  const std::size_t index = utf8_valid_prefix(bytes);
  const auto len = utf8_error_length(bytes, index);
  if (!len) return "incomplete utf-8 byte sequence from index " + std::to_string(index);
  return "invalid utf-8 sequence of " + std::to_string(*len) + " bytes from index " + std::to_string(index);
}

// What every conversion of one state shares: the tables open across all of
// them (a conversion started from a metamethod goes on from there) and the
// budget its owner set. One per state, kept in the registry as a userdata
// with nothing to destroy.
struct Conversions {
  int depth = 0;
  ConversionBudget* budget = nullptr;
};

const char kConversionsKey = 0;

// Raises on memory failure (only when the record is first made).
Conversions& conversions_of(lua_State* L) {
  luaL_checkstack(L, 3, "value conversion");
  lua_pushlightuserdata(L, const_cast<char*>(&kConversionsKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* found = static_cast<Conversions*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (found != nullptr) return *found;
  lua_pushlightuserdata(L, const_cast<char*>(&kConversionsKey));
  auto* made = new (lua_newuserdata(L, sizeof(Conversions))) Conversions{};
  lua_rawset(L, LUA_REGISTRYINDEX);
  return *made;
}

// One more table open, for as long as it lives (also when an error unwinds).
class OpenTable {
 public:
  explicit OpenTable(Conversions& c) : c_(c) { ++c_.depth; }
  OpenTable(const OpenTable&) = delete;
  OpenTable& operator=(const OpenTable&) = delete;
  ~OpenTable() { --c_.depth; }

 private:
  Conversions& c_;
};

// Elements converted between two looks at the budget and the time.
constexpr unsigned kCheckEvery = 1024;
// Bytes counted beyond which the budget is asked at once: a long string is
// refused before it is copied.
constexpr std::size_t kAskFrom = std::size_t{64} << 10;
// Strings from this length on convert once per conversion and are shared by
// every place that holds them (a long string put in many slots).
constexpr std::size_t kShareFrom = 1024;
// The fixed part of a text's or a container's allocation.
constexpr std::size_t kBlockBytes = 32;

// Length as the length operator gives it, with a "__len" metamethod honoured
// (Lua 5.1 itself ignores it for tables). A failing metamethod, or one that
// gives something other than an integral number, counts as 0. `ran_code` is
// set when a metamethod ran.
double table_length(lua_State* L, int index, bool& ran_code) {
  if (!lua_getmetatable(L, index)) return static_cast<double>(lua_objlen(L, index));
  lua_getfield(L, -1, "__len");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 2);
    return static_cast<double>(lua_objlen(L, index));
  }
  ran_code = true;
  lua_pushvalue(L, index);
  double len = 0;
  if (lua_pcall(L, 1, 1, 0) == 0 && lua_isnumber(L, -1)) {
    double x = lua_tonumber(L, -1);
    if (std::isfinite(x) && std::trunc(x) == x) len = x;
  }
  lua_pop(L, 2);  // result or error, metatable
  return len;
}

LuaError memory_error() {
  return LuaError{LuaError::Kind::Memory, "not enough memory"};
}

class Reader {
 public:
  Reader(lua_State* L, Conversions& conversions)
      : L_(L), conversions_(conversions), budget_(conversions.budget) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // What was counted for a conversion that did not finish goes back.
  ~Reader() {
    if (budget_ != nullptr && charged_ != 0) budget_->give_back(L_, charged_);
  }

  std::expected<Value, LuaError> read(int index) {
    switch (lua_type(L_, index)) {
      case LUA_TNONE:
      case LUA_TNIL: return Value::null();
      case LUA_TBOOLEAN: return Value::from_bool(lua_toboolean(L_, index) != 0);
      case LUA_TNUMBER: return number(lua_tonumber(L_, index));
      case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(L_, index, &len);
        std::string_view bytes(s, len);
        if (len >= kShareFrom) {
          if (const Text* shared = find_shared(s)) return Value::from_string(*shared);
        }
        // Replacement characters make an invalid text up to three times
        // longer: counted at the length it will have, before it is made.
        const bool valid = is_valid_utf8(bytes);
        if (!count((valid ? len : utf8_lossy_size(bytes)) + kBlockBytes))
          return std::unexpected(memory_error());
        Value v = valid ? Value::from_string(bytes) : Value::from_utf8_lossy(bytes);
        if (len >= kShareFrom) shared_.emplace(s, *v.as_text());
        return v;
      }
      case LUA_TTABLE: return table(index);
      case LUA_TUSERDATA:
        if (auto* b = test_userdata<LuaBytes>(L_, index, kLuaBytesType)) return Value::from_bytes(b->bytes);
        return Value::null();
      default: return Value::null();  // functions, threads, light userdata
    }
  }

  // Everything counted so far; the caller holds it from now on.
  std::expected<std::size_t, LuaError> hand_over() {
    if (!settle(false)) return std::unexpected(memory_error());
    return std::exchange(charged_, 0);
  }

 private:
  static Value number(double x) {
    if (!std::isfinite(x)) return Value::null();
    double t = std::trunc(x);
    if (x >= -kTwo63 && x < kTwo63 && std::fabs(x - t) < 0x1p-52)
      return Value::from_i64(static_cast<int64_t>(t));
    return Value::from_f64(x);
  }

  // Counts `bytes` built; every kCheckEvery elements, and at once for a long
  // text, the budget is asked and the time looked at (which may raise).
  // False: the budget refused.
  bool count(std::size_t bytes) {
    pending_ += bytes;
    if (++elements_ % kCheckEvery != 0 && pending_ < kAskFrom) return true;
    return settle();
  }
  // A conversion that finishes between two looks at the time wins, as a
  // script does between two looks of the instruction hook.
  bool settle(bool look_at_time = true) {
    if (budget_ == nullptr) {
      pending_ = 0;
      return true;
    }
    if (look_at_time) budget_->check_stop(L_);
    if (pending_ == 0) return true;
    if (!budget_->take(L_, pending_)) {
      pending_ = 0;
      return false;
    }
    charged_ += std::exchange(pending_, 0);
    return true;
  }

  // A long string met before in this conversion. Strings stay alive while
  // the tables holding them are read, unless a metamethod changed them,
  // which forgets them all (see table()).
  const Text* find_shared(const char* s) const {
    auto it = shared_.find(s);
    return it == shared_.end() ? nullptr : &it->second;
  }

  // An Array key: an integral number, a number truncated toward zero, or a
  // string Lua reads as a number.
  std::expected<int64_t, LuaError> array_key(int index) {
    int t = lua_type(L_, index);
    if (t == LUA_TNUMBER || (t == LUA_TSTRING && lua_isnumber(L_, index))) {
      double x = lua_tonumber(L_, index);  // never converts the key in place
      if (!(x >= -kTwo63 && x < kTwo63))
        return std::unexpected(conversion_error(type_name(L_, index), "integer", "out of range"));
      return static_cast<int64_t>(std::trunc(x));
    }
    return std::unexpected(
        conversion_error(type_name(L_, index), "integer", "expected number or string coercible to number"));
  }

  std::expected<Text, LuaError> object_key(int index) {
    switch (lua_type(L_, index)) {
      case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(L_, index, &len);
        std::string_view key(s, len);
        if (!is_valid_utf8(key))
          return std::unexpected(conversion_error("string", "string", utf8_error_text(key)));
        if (len >= kShareFrom) {
          if (const Text* shared = find_shared(s)) return *shared;
        }
        if (!count(len + kBlockBytes)) return std::unexpected(memory_error());
        Text text(key);
        if (len >= kShareFrom) shared_.emplace(s, text);
        return text;
      }
      case LUA_TNUMBER: {
        // Lua's own number text (14 significant digits), made from a copy:
        // converting the key in place would break the traversal.
        lua_pushvalue(L_, index);
        size_t len = 0;
        const char* s = lua_tolstring(L_, -1, &len);
        Text key(std::string_view(s, len));
        lua_pop(L_, 1);
        return key;
      }
      default:
        return std::unexpected(conversion_error(type_name(L_, index), "string", "expected string or number"));
    }
  }

  std::expected<Value, LuaError> table(int index) {
    const void* self = lua_topointer(L_, index);
    if (std::find(path_.begin(), path_.end(), self) != path_.end()) {
      return std::unexpected(conversion_error("table", "value", "table contains itself"));
    }
    if (conversions_.depth >= kMaxNesting) {
      return std::unexpected(conversion_error("table", "value", "nested deeper than 128 levels"));
    }
    luaL_checkstack(L_, 8, "value conversion");
    if (!count(kBlockBytes)) return std::unexpected(memory_error());
    OpenTable open(conversions_);
    path_.push_back(self);
    bool ran_code = false;
    const bool is_array = table_length(L_, index, ran_code) >= 1;
    // Script code may have dropped strings met so far; their addresses may
    // now belong to others.
    if (ran_code) shared_.clear();
    auto result = is_array ? array(index) : object(index);
    path_.pop_back();
    return result;
  }

  // Every key (read with `key_of`) and value of the table at `index`, in
  // visiting order; the first that cannot be read ends the walk.
  template <typename Key, typename KeyOf>
  std::expected<std::vector<std::pair<Key, Value>>, LuaError> pairs(int index, KeyOf key_of,
                                                                    std::size_t slot_bytes) {
    std::vector<std::pair<Key, Value>> out;
    std::optional<LuaError> error;
    for_each_pair(L_, index, [&](int key, int value) {
      if (!count(slot_bytes)) {
        error = memory_error();
        return false;
      }
      auto k = key_of(key);
      if (!k) {
        error = std::move(k.error());
        return false;
      }
      auto v = read(value);
      if (!v) {
        error = std::move(v.error());
        return false;
      }
      out.emplace_back(std::move(*k), std::move(*v));
      return true;
    });
    if (error) return std::unexpected(std::move(*error));
    return out;
  }

  std::expected<Value, LuaError> array(int index) {
    auto read_items = pairs<int64_t>(
        index, [&](int key) { return array_key(key); }, sizeof(Value));
    if (!read_items) return std::unexpected(std::move(read_items.error()));
    auto& items = *read_items;
    // Index order, whatever mix of array part and hash part holds the elements.
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Array out;
    out.reserve(items.size());
    for (auto& item : items) out.push_back(std::move(item.second));
    return Value::from_vec(std::move(out));
  }

  std::expected<Value, LuaError> object(int index) {
    auto entries = pairs<Text>(
        index, [&](int key) { return object_key(key); }, sizeof(ObjectEntry));
    if (!entries) return std::unexpected(std::move(entries.error()));
    // Of equal keys the one visited last wins.
    return Value::from_pairs(std::move(*entries));
  }

  lua_State* L_;
  Conversions& conversions_;
  ConversionBudget* budget_;
  std::vector<const void*> path_;                 // tables being converted, outermost first
  std::unordered_map<const char*, Text> shared_;  // long strings met
  std::size_t pending_ = 0;                       // counted, not yet asked of the budget
  std::size_t charged_ = 0;                       // taken from the budget
  unsigned elements_ = 0;
};

// Pushes values; on one nested too deeply it stops and sets `error` (what
// was pushed so far is left for the caller to drop).
struct Pusher {
  lua_State* L;
  ConversionBudget* budget;
  std::string error;
  unsigned elements = 0;

  bool push(const Value& value, int depth) {
    luaL_checkstack(L, 4, "value conversion");
    if (budget != nullptr && ++elements % kCheckEvery == 0) budget->check_stop(L);
    switch (value.kind()) {
      case Value::Kind::Bytes: {
        std::string_view bytes = *value.as_bytes();
        if (is_valid_utf8(bytes)) {
          lua_pushlstring(L, bytes.data(), bytes.size());
        } else {
          std::string hex = bytes_to_hex_text(bytes);
          lua_pushlstring(L, hex.data(), hex.size());
        }
        return true;
      }
      case Value::Kind::String: {
        std::string_view s = *value.as_str();
        lua_pushlstring(L, s.data(), s.size());
        return true;
      }
      case Value::Kind::Integer: lua_pushnumber(L, static_cast<lua_Number>(*value.as_i64())); return true;
      case Value::Kind::Float: lua_pushnumber(L, *value.as_f64()); return true;
      case Value::Kind::Boolean: lua_pushboolean(L, *value.as_bool() ? 1 : 0); return true;
      case Value::Kind::Timestamp:
      case Value::Kind::Null: lua_pushnil(L); return true;
      case Value::Kind::Object:
      case Value::Kind::Array: break;
    }
    if (depth >= kMaxNesting) {
      error = "error converting value to Lua (nested deeper than 128 levels)";
      return false;
    }
    if (const Object* obj = value.as_object()) {
      lua_createtable(L, 0, static_cast<int>(std::min<std::size_t>(obj->size(), 1 << 20)));
      for (const auto& entry : *obj) {
        lua_pushlstring(L, entry.key.data(), entry.key.size());
        if (!push(entry.value, depth + 1)) return false;
        lua_rawset(L, -3);  // a nil value leaves the key absent
      }
      return true;
    }
    const Array& arr = *value.as_array();
    lua_createtable(L, static_cast<int>(std::min<std::size_t>(arr.size(), 1 << 20)), 0);
    for (std::size_t k = 0; k < arr.size(); ++k) {
      if (!push(arr[k], depth + 1)) return false;
      lua_rawseti(L, -2, static_cast<int>(k + 1));  // a nil element leaves a hole
    }
    return true;
  }
};

// Pushes `value` below the tables of the conversions running on `L`; false
// with `error` set when it is nested too deeply.
bool push(lua_State* L, const Value& value, std::string& error) {
  Conversions& conversions = conversions_of(L);
  Pusher pusher{L, conversions.budget, {}};
  if (pusher.push(value, conversions.depth)) return true;
  error = std::move(pusher.error);
  return false;
}

}  // namespace

std::string bytes_to_hex_text(std::string_view bytes) {
  return codec::hex_encode(bytes, codec::HexCase::Upper, ':');
}

void set_conversion_budget(lua_State* L, ConversionBudget* budget) {
  conversions_of(L).budget = budget;
}

std::expected<CountedValue, LuaError> read_counted_value(lua_State* L, int index) {
  if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
  Conversions& conversions = conversions_of(L);
  Reader reader(L, conversions);
  auto value = reader.read(index);
  if (!value) return std::unexpected(std::move(value.error()));
  auto bytes = reader.hand_over();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return CountedValue(std::move(*value), L, conversions.budget, *bytes);
}

std::expected<Value, LuaError> read_value(lua_State* L, int index) {
  auto counted = read_counted_value(L, index);
  if (!counted) return std::unexpected(std::move(counted.error()));
  return std::move(counted->value);
}

Value check_value(lua_State* L, int index) {
  auto v = read_value(L, index);
  if (!v) raise(L, v.error().message);
  return std::move(*v);
}

void push_value(lua_State* L, const Value& value) {
  int top = lua_gettop(L);
  std::string error;
  if (!push(L, value, error)) {
    lua_settop(L, top);
    lua_pushlstring(L, error.data(), error.size());
    lua_error(L);
  }
}

void push_bytes(lua_State* L, Text bytes) {
  push_userdata<LuaBytes>(L, kLuaBytesType, LuaBytes{std::move(bytes)});
}

std::expected<void, LuaError> to_lua(State& state, const Value& value) {
  auto lock = state.lock();
  std::string error;
  auto r = protect(state.get(), 0, 1, [&](lua_State* L) {
    if (!push(L, value, error)) {
      lua_settop(L, 0);
      lua_pushnil(L);
    }
    return 1;
  });
  if (!r) return r;
  if (!error.empty()) {
    lua_pop(state.get(), 1);
    return std::unexpected(LuaError{LuaError::Kind::Conversion, std::move(error)});
  }
  return {};
}

std::expected<Value, LuaError> from_lua(State& state, int index) {
  auto lock = state.lock();
  lua_State* L = state.get();
  if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
  if (!lua_checkstack(L, 1)) return std::unexpected(LuaError{LuaError::Kind::Memory, "stack overflow"});
  lua_pushvalue(L, index);
  std::optional<std::expected<Value, LuaError>> result;
  auto r = protect(L, 1, 0, [&](lua_State* S) {
    result = read_value(S, 1);
    return 0;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*result);
}

}  // namespace va::lua
