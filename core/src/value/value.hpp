// The one tagged data value of the system: nine kinds, immutable once built.
// Texts and byte strings are reference-counted, and so are the containers, so
// copying a Value is one atomic increment whatever it holds. There is no
// equality between values: sameness is decided by the 64-bit digest of the
// hash feed (SipHash-1-3, both keys zero).
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/value/datetime.hpp"
#include "core/src/value/json.hpp"

namespace va {

class SipHasher13;
class Value;
struct WmiVariant;  // core/src/value/wmi.hpp
struct WmiError;

namespace detail {
// Gives up `n` of the references counted in `refs`; true when they were the
// last, so the caller frees the block. Whoever holds every reference knows
// no other owner exists that could be copying meanwhile, so the last owner
// frees without a read-modify-write.
inline bool release_refs(std::atomic<std::size_t>& refs, std::size_t n = 1) noexcept {
  return refs.load(std::memory_order_acquire) == n || refs.fetch_sub(n, std::memory_order_acq_rel) == n;
}
}  // namespace detail

// An immutable, shared text (or byte string). Copies share one buffer, held
// with its reference count in a single allocation; every empty text is the
// one shared empty text and allocates nothing.
class Text {
 public:
  Text() noexcept = default;
  Text(std::string_view text);  // NOLINT: implicit on purpose, texts are everywhere
  Text(const char* text) : Text(std::string_view(text)) {}
  Text(std::string&& text) : Text(std::string_view(text)) {}
  Text(const Text& other) noexcept : rep_(other.rep_) { retain(); }
  Text(Text&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  Text& operator=(const Text& other) noexcept {
    Text copy(other);
    std::swap(rep_, copy.rep_);
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    Text taken(std::move(other));
    std::swap(rep_, taken.rep_);
    return *this;
  }
  ~Text() { release(); }

  std::string_view view() const {
    return rep_ ? std::string_view(rep_->chars(), rep_->size) : std::string_view();
  }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }  // NOLINT
  bool empty() const { return rep_ == nullptr; }
  std::size_t size() const { return rep_ ? rep_->size : 0; }
  // Always followed by a NUL byte.
  const char* data() const { return rep_ ? rep_->chars() : kEmpty; }

  // For a reader that hands out many copies of one text: add_refs(n) adds n
  // references in one atomic step, each copy made by share_added() stands
  // for one of them instead of adding its own, and drop_refs(n) gives back
  // those not handed out (the caller still holds this text, so they are
  // never the last).
  void add_refs(std::size_t n) const noexcept {
    if (rep_) rep_->refs.fetch_add(n, std::memory_order_relaxed);
  }
  Text share_added() const noexcept {
    Text copy;
    copy.rep_ = rep_;
    return copy;
  }
  void drop_refs(std::size_t n) const noexcept {
    if (rep_ && n != 0) rep_->refs.fetch_sub(n, std::memory_order_acq_rel);
  }

  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  // Byte-wise order of the UTF-8 bytes; a prefix sorts first.
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) { return a.view() <=> b.view(); }

 private:
  friend class Value;  // batches the releases of keys in teardown
  // The header of the one allocation; the bytes and a NUL follow it.
  struct Rep {
    std::atomic<std::size_t> refs;
    std::size_t size;
    const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
  };
  static constexpr char kEmpty[1] = {'\0'};

  void retain() const noexcept {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (rep_ && detail::release_refs(rep_->refs)) destroy(rep_);
  }
  static void destroy(Rep* rep) noexcept;

  Rep* rep_ = nullptr;  // null for the empty text
};

using Array = std::vector<Value>;

struct ObjectEntry;

// Map from text keys to values, kept in ascending byte order of the keys.
// Copies share one block, which holds the reference count and the entries in
// a single allocation; the empty object allocates nothing.
class Object {
 public:
  using Entry = ObjectEntry;

  Object() noexcept = default;
  Object(const Object& other) noexcept : block_(other.block_) { retain(); }
  Object(Object&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Object& operator=(const Object& other) noexcept {
    Object copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  Object& operator=(Object&& other) noexcept {
    Object taken(std::move(other));
    std::swap(block_, taken.block_);
    return *this;
  }
  ~Object() { release(); }

  // Stable sort by key; of equal keys the one that came last wins.
  static Object from_pairs(std::vector<std::pair<Text, Value>> pairs);
  // The same for entries. Entries whose keys already ascend strictly (what a
  // reader of encoded objects sees) are taken as they are, without sorting.
  static Object from_entries(std::vector<ObjectEntry> entries);
  // As from_entries, moving the entries out of `entries` (left reordered and
  // moved from), so that a reader can build objects from one reused buffer.
  static Object take_entries(std::span<ObjectEntry> entries);
  // As take_entries for entries whose keys the caller has seen to ascend
  // strictly: they are taken without looking at the keys again.
  static Object take_ascending_entries(std::span<ObjectEntry> entries);

  std::size_t size() const { return block_ ? block_->size : 0; }
  bool empty() const { return size() == 0; }
  const Value* find(std::string_view key) const;
  const Entry* begin() const { return block_ ? block_->entries() : nullptr; }
  const Entry* end() const;
  std::span<const Entry> entries() const;

  // A copy with `key` set to `value` (replacing any entry of that key).
  Object with(Text key, Value value) const;

 private:
  friend class Value;
  // The header of the one allocation; `size` entries follow it. `nested`
  // tells whether an entry holds a non-empty container, so that teardown
  // knows without looking whether it has to go deeper.
  struct Block {
    std::atomic<std::size_t> refs;
    std::size_t size;
    bool nested;
    Entry* entries() { return reinterpret_cast<Entry*>(this + 1); }
    const Entry* entries() const { return reinterpret_cast<const Entry*>(this + 1); }
  };

  void retain() const noexcept {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (block_ && detail::release_refs(block_->refs)) destroy(block_);
  }
  static void destroy(Block* block) noexcept;

  Block* block_ = nullptr;  // null for the empty object
};

class Value {
 public:
  // The kind index is part of the hash feed and the wire form: never reorder.
  enum class Kind : uint8_t { Bytes = 0, String, Integer, Float, Boolean, Timestamp, Object, Array, Null };

  struct BytesTag {};

  Value() noexcept : kind_(Kind::Null) {}  // Null
  Value(const Value& other) noexcept;
  Value(Value&& other) noexcept : kind_(other.kind_) {
    relocate_payload(other);
    other.kind_ = Kind::Null;
  }
  Value& operator=(const Value& other) noexcept {
    Value copy(other);
    swap(copy);
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    Value taken(std::move(other));
    swap(taken);
    return *this;
  }
  // Tears nested containers down with a work list rather than by recursion,
  // so dropping a deeply nested value cannot exhaust the stack.
  ~Value() {
    if (owns_shared(kind_)) release();
  }

  static Value null() { return Value(); }
  static Value from_bytes(std::string_view bytes);
  static Value from_bytes(std::span<const uint8_t> bytes);
  static Value from_bytes(Text bytes);
  static Value from_bytes(const char* bytes) { return from_bytes(std::string_view(bytes)); }
  static Value from_bytes(std::string&& bytes) { return from_bytes(Text(std::move(bytes))); }
  static Value from_string(std::string_view text);
  static Value from_string(Text text);
  // Unambiguous spellings for literals and owned strings.
  static Value from_string(const char* text) { return from_string(std::string_view(text)); }
  static Value from_string(std::string&& text) { return from_string(Text(std::move(text))); }
  // A String of `bytes` decoded as UTF-8, each maximal invalid sequence
  // replaced by U+FFFD (program output, device replies).
  static Value from_utf8_lossy(std::string_view bytes);
  static Value from_i64(int64_t v);
  // NaN becomes +0.0; infinities pass unchanged.
  static Value from_f64(double v);
  static Value from_bool(bool v);
  static Value from_datetime(DateTime v);
  static Value from_vec(Array elements);
  static Value from_object(Object object);
  static Value from_pairs(std::vector<std::pair<Text, Value>> pairs);
  // An Array of exactly two elements: String(key), value.
  static Value from_pair(Text key, Value value);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::Null; }

  // Accessors give the payload only for the matching kind.
  std::optional<std::string_view> as_str() const {
    if (kind_ == Kind::String) return u_.text.view();
    return std::nullopt;
  }
  // The String payload, shared.
  const Text* as_text() const { return kind_ == Kind::String ? &u_.text : nullptr; }
  std::optional<std::string_view> as_bytes() const {
    if (kind_ == Kind::Bytes) return u_.text.view();
    return std::nullopt;
  }
  // The Bytes payload, shared.
  const Text* as_bytes_text() const { return kind_ == Kind::Bytes ? &u_.text : nullptr; }
  std::optional<int64_t> as_i64() const {
    if (kind_ == Kind::Integer) return u_.i;
    return std::nullopt;
  }
  std::optional<double> as_f64() const {
    if (kind_ == Kind::Float) return u_.f;
    return std::nullopt;
  }
  std::optional<bool> as_bool() const {
    if (kind_ == Kind::Boolean) return u_.b;
    return std::nullopt;
  }
  const DateTime* as_datetime() const { return kind_ == Kind::Timestamp ? &u_.time : nullptr; }
  const Object* as_object() const { return kind_ == Kind::Object ? &u_.object : nullptr; }
  const Array* as_array() const {
    if (kind_ != Kind::Array) return nullptr;
    return u_.array ? &u_.array->items : empty_array();
  }
  // For an Array of exactly two elements: copies of both.
  std::optional<std::pair<Value, Value>> as_pair() const;

  // Writes the hash feed into `hasher`; digest() is the SipHash-1-3 digest of
  // this value's feed alone.
  void hash(SipHasher13& hasher) const;
  uint64_t digest() const;

  // Debug text for log records, e.g. Object({"a": Integer(1)}).
  std::string debug() const;
  void write_debug(std::string& out) const;

  // Display text: what a template placeholder expands to. Strings unquoted,
  // floats without exponent (1.0 -> "1"), containers "<object>" / "<array>",
  // "<null>", bytes as text when valid UTF-8 else "<bytes>".
  std::string display() const;
  void write_display(std::string& out) const;

  // Plain text: the display text, except bytes are decoded lossily as UTF-8
  // and containers are written as compact JSON.
  std::string to_text() const;
  void write_text(std::string& out) const;

  // A String for scalar kinds (a String is shared, not copied); nothing for
  // containers, Null and bytes that are not valid UTF-8.
  std::optional<Value> to_string_value() const;

  // Compact JSON (no whitespace); infinities write null.
  std::string to_json() const;
  void write_json(std::string& out) const;
  // Decides whether `out` may grow so that `needed` more bytes fit; when it
  // may, it reserves the room itself (the caller counts what it allocates).
  // Asked every so many values whether the writing is to go on at all.
  struct JsonRoom {
    virtual bool make_room(std::string& out, std::size_t needed) = 0;
    virtual bool go_on() { return true; }

   protected:
    ~JsonRoom() = default;
  };
  // As write_json, asking `room` before `out` grows beyond its capacity;
  // false, with `out` partly written, once it refuses or ends the writing.
  bool write_json(std::string& out, JsonRoom& room) const;

  // Reads one JSON text. Strings must be valid UTF-8; nesting deeper than
  // 127 levels fails; integers outside the signed 64-bit range read as Float.
  static std::expected<Value, JsonError> deserialize_json(std::string_view text);
  // As above, what the value holds counted against `budget` as it is built
  // (the reading fails with OutOfMemory once the budget refuses, with
  // Stopped once it says to stop).
  static std::expected<Value, JsonError> deserialize_json(std::string_view text, JsonBudget& budget);

  // Converts one WMI property value (see wmi.hpp).
  static std::expected<Value, WmiError> from_wmi_variant(const WmiVariant& variant);

 private:
  friend class Object;
  // The shared elements of an Array: the count and the vector in one
  // allocation (the elements in the vector's own), with `nested` as in
  // Object::Block.
  struct ArrayRep {
    std::atomic<std::size_t> refs;
    bool nested;
    Array items;
  };
  // The payload of each kind. Every member is a plain value or a single
  // pointer that nothing else points back to, so a payload may be moved by
  // copying its bytes: the source is then marked Null and never destroyed.
  union Payload {
    Payload() noexcept : i(0) {}
    ~Payload() {}
    Text text;        // Bytes, String
    Object object;    // Object
    ArrayRep* array;  // Array; null for the empty array
    int64_t i;        // Integer
    double f;         // Float
    bool b;           // Boolean
    DateTime time;    // Timestamp
  };

  // Bytes, String, Object and Array hold a reference count.
  static constexpr bool owns_shared(Kind kind) { return (0b1100'0011u >> static_cast<unsigned>(kind)) & 1u; }
  static bool is_container(Kind kind) { return kind == Kind::Object || kind == Kind::Array; }
  void relocate_payload(const Value& other) noexcept {
    std::memcpy(static_cast<void*>(&u_), static_cast<const void*>(&other.u_), sizeof(Payload));
  }
  void swap(Value& other) noexcept {
    alignas(Payload) unsigned char bytes[sizeof(Payload)];
    std::memcpy(bytes, static_cast<const void*>(&u_), sizeof(Payload));
    relocate_payload(other);
    std::memcpy(static_cast<void*>(&other.u_), bytes, sizeof(Payload));
    std::swap(kind_, other.kind_);
  }
  explicit Value(Kind kind) noexcept : kind_(kind) {}
  static const Array* empty_array();
  void release() noexcept;
  // True when this value holds a container that owns something.
  bool holds_nonempty_container() const;
  // For a container: gives up this value's reference and leaves it Null.
  // When that was the last reference, the dead block is put in `dead`.
  struct DeadBlock {
    void* block = nullptr;
    bool array = false;
  };
  bool detach_container(DeadBlock& dead) noexcept;
  class KeyReleases;
  static void tear_down(DeadBlock first) noexcept;
  static void free_block(DeadBlock dead, KeyReleases* keys = nullptr) noexcept;
  static bool block_nested(DeadBlock dead) noexcept;

  Payload u_;
  Kind kind_;
};

struct ObjectEntry {
  Text key;
  Value value;
};

inline const ObjectEntry* Object::end() const {
  return begin() + size();
}
inline std::span<const ObjectEntry> Object::entries() const {
  return {begin(), size()};
}

// "x86_64-unknown-linux-gnu" on this build: the platform name the update
// client sends.
std::string target_triple();

}  // namespace va
