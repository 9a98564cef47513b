// Values crossing between the agent and Lua scripts.
//
// Conversions of one state share a nesting count: one started while another
// runs (from a `__len` metamethod the first one called) goes on from the
// depth of the first, so re-entering cannot get around the bound. What a
// conversion from Lua builds is counted against the state's budget, when its
// owner set one, which may also stop a conversion that takes too long.
//
// Lua has one number type: an integral number in the signed 64-bit range
// becomes an Integer, any other finite number a Float, and the non-finite
// ones Null. A table of length 1 or more becomes an Array (elements in index
// order), any other table an Object. Timestamps and Null become nil.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/lua/state.hpp"
#include "core/src/value/value.hpp"

namespace va::lua {

// Nesting accepted in either direction; deeper tables and values, and tables
// that contain themselves, fail with a Conversion error.
inline constexpr int kMaxNesting = 128;

// The userdata type of a shared immutable byte string; becomes Bytes.
inline constexpr const char* kLuaBytesType = "va.LuaBytes";
struct LuaBytes {
  Text bytes;
};

// "0A:FF": two upper-case hex digits per byte, joined with ":".
std::string bytes_to_hex_text(std::string_view bytes);

// What the conversions from Lua of one state may build, and until when: the
// state's owner sets it (see set_conversion_budget).
class ConversionBudget {
 public:
  // Counts `bytes` more built by a conversion on `L`; false refuses them,
  // and the conversion fails with a Memory error before building them.
  virtual bool take(lua_State* L, std::size_t bytes) = 0;
  // Gives back bytes that `take` counted.
  virtual void give_back(lua_State* L, std::size_t bytes) noexcept = 0;
  // Asked every so many elements, in either direction; raises a Lua error
  // to end the conversion when its time is up.
  virtual void check_stop(lua_State* L) = 0;

 protected:
  ~ConversionBudget() = default;
};

// Sets the budget of the state that `L` belongs to (null: none); it must
// outlive the state's conversions. Raises on memory failure.
void set_conversion_budget(lua_State* L, ConversionBudget* budget);

// A value converted from Lua that holds, until it goes, the bytes its
// conversion counted against the state's budget. It must not outlive the
// state.
class CountedValue {
 public:
  CountedValue() = default;
  CountedValue(Value v, lua_State* L, ConversionBudget* budget, std::size_t bytes) noexcept
      : value(std::move(v)), L_(L), budget_(budget), bytes_(bytes) {}
  CountedValue(const CountedValue&) = delete;
  CountedValue& operator=(const CountedValue&) = delete;
  CountedValue(CountedValue&& other) noexcept
      : value(std::move(other.value)),
        L_(other.L_),
        budget_(std::exchange(other.budget_, nullptr)),
        bytes_(std::exchange(other.bytes_, 0)) {}
  CountedValue& operator=(CountedValue&& other) noexcept {
    if (this != &other) {
      give_back();
      value = std::move(other.value);
      L_ = other.L_;
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~CountedValue() { give_back(); }

  std::size_t bytes() const { return bytes_; }
  ConversionBudget* budget() const { return budget_; }
  // Ends the count without giving it back, for an owner that takes the
  // counted bytes over; gives how many.
  std::size_t release() noexcept {
    budget_ = nullptr;
    return std::exchange(bytes_, 0);
  }

  Value value;

 private:
  void give_back() noexcept {
    if (budget_ != nullptr && bytes_ != 0) budget_->give_back(L_, bytes_);
    budget_ = nullptr;
    bytes_ = 0;
  }

  lua_State* L_ = nullptr;
  ConversionBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// Raw forms, for code already running in protected mode (inside `protect` or
// a C function called from Lua). They raise Lua errors only when the state
// cannot allocate.
// Converts the Lua value at `index`; conversion failures come back as values
// (past the state's budget: a Memory error, "not enough memory"). The bytes
// counted for it are given back when it is returned.
std::expected<Value, LuaError> read_value(lua_State* L, int index);
// As read_value, the value holding its count for as long as it lives.
std::expected<CountedValue, LuaError> read_counted_value(lua_State* L, int index);
// As read_value, raising a conversion failure as a Lua error: for functions
// that scripts call with their arguments.
Value check_value(lua_State* L, int index);
// Pushes the Lua form of `value`; raises a Lua error for values nested deeper
// than kMaxNesting (counted on from a conversion that is running).
void push_value(lua_State* L, const Value& value);
// Pushes a LuaBytes userdata sharing `bytes`.
void push_bytes(lua_State* L, Text bytes);

// Host-side forms: take the state's lock and run protected.
// Pushes the Lua form of `value` onto the state's stack.
std::expected<void, LuaError> to_lua(State& state, const Value& value);
// Converts the value at `index` of the state's stack (the stack is unchanged).
std::expected<Value, LuaError> from_lua(State& state, int index);

}  // namespace va::lua
