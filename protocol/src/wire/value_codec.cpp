#include "protocol/src/wire/value_codec.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace va::wire {
namespace {

constexpr uint8_t kValueCount = 2;
// The shortest Value on the wire: a count, a tag length and a tag.
constexpr std::size_t kMinValueBytes = 3;

void write_tag(WireWriter& w, char tag) {
  w.write_u8(1);
  w.write_u8(static_cast<uint8_t>(tag));
}

Result<void> encode_value_at(WireWriter& w, const Value& value, int depth) {
  if (depth > kMaxValueDepth) return std::unexpected(WireError::Kind::TooDeep);
  w.write_u8(kValueCount);
  switch (value.kind()) {
    case Value::Kind::Bytes:
      write_tag(w, 'y');
      w.write_bytes(*value.as_bytes());
      return {};
    case Value::Kind::String:
      write_tag(w, 's');
      w.write_text(*value.as_str());
      return {};
    case Value::Kind::Integer:
      write_tag(w, 'i');
      w.write_i64(*value.as_i64());
      return {};
    case Value::Kind::Float:
      write_tag(w, 'f');
      w.write_f64(*value.as_f64());
      return {};
    case Value::Kind::Boolean:
      write_tag(w, 'b');
      w.write_bool(*value.as_bool());
      return {};
    case Value::Kind::Timestamp: write_tag(w, 't'); return encode_date_time(w, *value.as_datetime());
    case Value::Kind::Object: {
      write_tag(w, 'o');
      const Object& o = *value.as_object();
      w.write_count(o.size());
      for (const auto& entry : o) {
        if (!w.within_limit()) return std::unexpected(WireError::Kind::TooLarge);
        w.write_text(entry.key.view());
        if (auto r = encode_value_at(w, entry.value, depth + 1); !r) return r;
      }
      return {};
    }
    case Value::Kind::Array: {
      write_tag(w, 'a');
      const Array& a = *value.as_array();
      w.write_count(a.size());
      for (const auto& element : a) {
        // A writer that reached its limit takes nothing more: stop at once
        // rather than walk the rest of a value that cannot be sent.
        if (!w.within_limit()) return std::unexpected(WireError::Kind::TooLarge);
        if (auto r = encode_value_at(w, element, depth + 1); !r) return r;
      }
      return {};
    }
    case Value::Kind::Null: write_tag(w, 'n'); return {};
  }
  return {};
}

// The Value a tag stands for when the count says it has no payload. The
// writer never produces this form; a timestamp has no such default.
Result<void> payloadless(char tag, Value& out) {
  switch (tag) {
    case 'a': out = Value::from_vec({}); return {};
    case 'b': out = Value::from_bool(false); return {};
    case 'f': out = Value::from_f64(0.0); return {};
    case 'i': out = Value::from_i64(0); return {};
    case 'n': out = Value::null(); return {};
    case 'o': out = Value::from_object(Object()); return {};
    case 's': out = Value::null(); return {};
    case 'y': out = Value::from_bytes(std::string_view()); return {};
    default: return std::unexpected(WireError::Kind::Rejected);
  }
}

// Whether two byte strings are equal. Keys are short: comparing them a word
// at a time inline costs less than the call to memcmp.
bool same_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n < 8) return std::memcmp(x, y, n) == 0;
  uint64_t wx = 0, wy = 0;
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&wx, x + i, 8);
    std::memcpy(&wy, y + i, 8);
    if (wx != wy) return false;
  }
  std::memcpy(&wx, x + n - 8, 8);
  std::memcpy(&wy, y + n - 8, 8);
  return wx == wy;
}

// Object keys repeat: the rows of a discovery all have the same keys, in the
// same order. The decoder shares one Text per distinct key among the last few
// it has seen, instead of allocating (and checking) each key again, and looks
// first where the previous key was found plus one, where the next key of a
// row usually is. It also remembers which kept key was last found to sort
// before which, so that rows of the same keys are known to be in order
// without comparing their keys again.
class KeyCache {
 public:
  static constexpr std::size_t kSlots = 16;
  static constexpr std::size_t kNone = kSlots;
  // Longer keys are not kept: the cache outlives a decode (see DecodeState).
  static constexpr std::size_t kMaxKeptSize = 256;
  static constexpr std::size_t kBatch = 64;

  // The slot of the key of these bytes, or kNone; a key kept was checked to
  // be UTF-8 when it was added.
  std::size_t find(std::string_view key) {
    for (std::size_t n = 0, i = hint_; n < used_; ++n, i = i + 1 == used_ ? 0 : i + 1) {
      if (same_bytes(slots_[i].view(), key)) {
        hint_ = i + 1 == used_ ? 0 : i + 1;
        return i;
      }
    }
    return kNone;
  }
  // Keeps a checked key; kNone when it is too long to keep.
  std::size_t add(std::string_view key) {
    if (key.size() > kMaxKeptSize) return kNone;
    const std::size_t slot = next_;
    slots_[slot].drop_refs(std::exchange(credit_[slot], 0));
    slots_[slot] = Text(key);
    // What was known of the order of the key this one replaces is void.
    before_[slot] = kNone;
    for (std::size_t& b : before_) {
      if (b == slot) b = kNone;
    }
    next_ = next_ + 1 == kSlots ? 0 : next_ + 1;
    if (used_ < kSlots) ++used_;
    hint_ = next_ < used_ ? next_ : 0;
    return slot;
  }
  KeyCache() = default;
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  ~KeyCache() {
    for (std::size_t i = 0; i < kSlots; ++i) slots_[i].drop_refs(credit_[i]);
  }

  const Text& key(std::size_t slot) const { return slots_[slot]; }
  // A copy of the key in `slot`. References are added a batch at a time:
  // every copy of a key is released by another thread's teardown at some
  // point, but here the count is raised once per batch, not once per row.
  Text share(std::size_t slot) {
    if (credit_[slot] == 0) {
      slots_[slot].add_refs(kBatch);
      credit_[slot] = kBatch;
    }
    --credit_[slot];
    return slots_[slot].share_added();
  }
  // Whether the key in `earlier` sorts strictly before the key in `slot`.
  bool ascends(std::size_t earlier, std::size_t slot) {
    if (before_[slot] == earlier) return true;
    if (!(slots_[earlier].view() < slots_[slot].view())) return false;
    before_[slot] = earlier;
    return true;
  }

 private:
  // Only the first `used_` slots hold keys (never the empty key).
  std::array<Text, kSlots> slots_;
  // References added to each key and not yet handed out.
  std::array<std::size_t, kSlots> credit_{};
  // A slot known to hold a key sorting before that of each slot, or kNone.
  std::array<std::size_t, kSlots> before_ = filled(kNone);
  std::size_t used_ = 0;
  std::size_t next_ = 0;
  std::size_t hint_ = 0;

  static constexpr std::array<std::size_t, kSlots> filled(std::size_t v) {
    std::array<std::size_t, kSlots> a{};
    a.fill(v);
    return a;
  }
};

// What decodes reuse from object to object: the keys kept, and one buffer
// for the entries of the objects being read (nested objects stack their
// entries after those of the objects around them). Each thread keeps one
// between decodes, so that the keys every event repeats are neither
// allocated nor checked again; the buffer is given back when a decode has
// grown it beyond the usual.
struct DecodeState {
  static constexpr std::size_t kKeptEntries = 1024;
  KeyCache keys;
  std::vector<ObjectEntry> entries;
  bool busy = false;
};

// The thread's state, or a fresh one should a decode ever run inside
// another on the same thread.
class StateLease {
 public:
  StateLease() {
    thread_local DecodeState kept;
    if (!kept.busy) {
      state_ = &kept;
    } else {
      own_ = std::make_unique<DecodeState>();
      state_ = own_.get();
    }
    state_->busy = true;
  }
  ~StateLease() {
    state_->busy = false;
    if (state_->entries.capacity() > DecodeState::kKeptEntries)
      std::vector<ObjectEntry>().swap(state_->entries);
  }
  StateLease(const StateLease&) = delete;
  StateLease& operator=(const StateLease&) = delete;
  DecodeState& operator*() { return *state_; }

 private:
  DecodeState* state_ = nullptr;
  std::unique_ptr<DecodeState> own_;
};

Result<void> decode_container(WireReader& r, int depth, DecodeState& state, char tag, Value& out);

// Reads one Value into `out` (left as it was when the read fails). Values
// are built in place rather than returned, so that each is moved once, into
// the container that holds it. Inline in the loops over elements and
// entries; containers are read out of line.
[[gnu::always_inline]] inline Result<void> decode_value_at(WireReader& r, int depth, DecodeState& state,
                                                           Value& out) {
  if (depth > kMaxValueDepth) return std::unexpected(WireError::Kind::Rejected);
  auto count = r.read_count();
  if (!count) return std::unexpected(count.error());
  if (*count == 0) return std::unexpected(WireError::Kind::Rejected);
  auto tag_text = r.read_char();
  if (!tag_text) return std::unexpected(tag_text.error());
  // Only the first character counts; every accepted tag is one ASCII letter,
  // so a multi-byte first character is simply not a tag.
  const char tag = (*tag_text)[0];
  if (*count == 1) return payloadless(tag, out);
  switch (tag) {
    case 's': {
      auto text = r.read_text();
      if (!text) return std::unexpected(text.error());
      out = Value::from_string(*text);
      return {};
    }
    case 'i': {
      auto v = r.read_i64();
      if (!v) return std::unexpected(v.error());
      out = Value::from_i64(*v);
      return {};
    }
    case 'b': {
      auto v = r.read_bool();
      if (!v) return std::unexpected(v.error());
      out = Value::from_bool(*v);
      return {};
    }
    case 'y': {
      auto bytes = r.read_bytes();
      if (!bytes) return std::unexpected(bytes.error());
      out = Value::from_bytes(*bytes);
      return {};
    }
    case 'f': {
      auto v = r.read_f64();
      if (!v) return std::unexpected(v.error());
      if (std::isnan(*v)) return std::unexpected(WireError::Kind::Rejected);
      out = Value::from_f64(*v);
      return {};
    }
    case 't': {
      auto v = decode_date_time(r);
      if (!v) return std::unexpected(v.error());
      out = Value::from_datetime(*v);
      return {};
    }
    case 'n':  // nothing more is read, whatever the count
      out = Value::null();
      return {};
    case 'o':
    case 'a': return decode_container(r, depth, state, tag, out);
    default: return std::unexpected(WireError::Kind::Rejected);
  }
}

Result<Object> decode_object_at(WireReader& r, int depth, DecodeState& state) {
  auto n = r.read_count();
  if (!n) return std::unexpected(n.error());
  // This object's entries go after those of the objects it is nested in, and
  // leave the buffer as they found it however the read ends.
  std::vector<ObjectEntry>& entries = state.entries;
  const std::size_t base = entries.size();
  struct Unwind {
    std::vector<ObjectEntry>& entries;
    std::size_t base;
    ~Unwind() { entries.resize(base); }
  } unwind{entries, base};
  // Grown geometrically: objects nested in the values of a long object must
  // not each reallocate the entries of all the objects around them.
  const std::size_t wanted =
      base + reserve_for_count(*n, sizeof(ObjectEntry), r.remaining(), kMinValueBytes + 1, depth - 1);
  if (wanted > entries.capacity()) entries.reserve(std::max(wanted, 2 * entries.capacity()));
  // Whether the keys so far ascend strictly, and the slot of the last one.
  bool ascending = true;
  std::size_t last_slot = KeyCache::kNone;
  for (uint64_t i = 0; i < *n; ++i) {
    // A key read as bytes: one equal to a key kept needs no UTF-8 check.
    auto bytes = r.read_bytes();
    if (!bytes) return std::unexpected(bytes.error());
    Text key;
    std::size_t slot = KeyCache::kNone;
    if (!bytes->empty()) {
      slot = state.keys.find(*bytes);
      if (slot == KeyCache::kNone) {
        if (!va::is_valid_utf8(*bytes)) return std::unexpected(WireError::Kind::InvalidUtf8);
        slot = state.keys.add(*bytes);
      }
      key = slot != KeyCache::kNone ? state.keys.share(slot) : Text(*bytes);
    }
    if (ascending && i > 0) {
      ascending = slot != KeyCache::kNone && last_slot != KeyCache::kNone
                      ? state.keys.ascends(last_slot, slot)
                      : entries.back().key.view() < key.view();
    }
    last_slot = slot;
    Value v;
    if (auto done = decode_value_at(r, depth, state, v); !done) return std::unexpected(done.error());
    entries.emplace_back(std::move(key), std::move(v));
  }
  // Keys that arrive in order, as every encoder writes them, are taken as
  // they are; otherwise they are sorted and of equal keys the later one wins.
  const std::span<ObjectEntry> read(entries.data() + base, entries.size() - base);
  return ascending ? Object::take_ascending_entries(read) : Object::take_entries(read);
}

Result<void> decode_container(WireReader& r, int depth, DecodeState& state, char tag, Value& out) {
  if (tag == 'o') {
    auto o = decode_object_at(r, depth + 1, state);
    if (!o) return std::unexpected(o.error());
    out = Value::from_object(std::move(*o));
    return {};
  }
  auto n = r.read_count();
  if (!n) return std::unexpected(n.error());
  Array items;
  items.reserve(reserve_for_count(*n, sizeof(Value), r.remaining(), kMinValueBytes, depth));
  for (uint64_t i = 0; i < *n; ++i) {
    Value v;
    if (auto done = decode_value_at(r, depth + 1, state, v); !done) return done;
    items.push_back(std::move(v));
  }
  out = Value::from_vec(std::move(items));
  return {};
}

char* put_digits(char* p, uint64_t v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) tmp[n++] = '0';
  while (n > 0) *p++ = tmp[--n];
  return p;
}

// Formats into `buf` (at least 48 bytes) and returns the length.
std::size_t format_date_time(const DateTime& dt, char* buf) {
  char* p = buf;
  CivilDate date = dt.date();
  if (date.year >= 0 && date.year <= 9999) {
    p = put_digits(p, static_cast<uint64_t>(date.year), 4);
  } else {
    *p++ = date.year < 0 ? '-' : '+';
    p = put_digits(p, static_cast<uint64_t>(std::abs(static_cast<int64_t>(date.year))), 4);
  }
  *p++ = '-';
  p = put_digits(p, date.month, 2);
  *p++ = '-';
  p = put_digits(p, date.day, 2);
  *p++ = 'T';
  uint32_t secs = dt.secs_of_day();
  uint32_t nanos = dt.nanos();
  uint32_t sec = secs % 60;
  if (nanos >= 1'000'000'000) {
    // A leap second shows as second 60 with the nanoseconds beyond it.
    sec += 1;
    nanos -= 1'000'000'000;
  }
  p = put_digits(p, secs / 3600, 2);
  *p++ = ':';
  p = put_digits(p, (secs / 60) % 60, 2);
  *p++ = ':';
  p = put_digits(p, sec, 2);
  if (nanos != 0) {
    *p++ = '.';
    if (nanos % 1'000'000 == 0) {
      p = put_digits(p, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      p = put_digits(p, nanos / 1'000, 6);
    } else {
      p = put_digits(p, nanos, 9);
    }
  }
  *p++ = 'Z';
  return static_cast<std::size_t>(p - buf);
}

}  // namespace

std::size_t reserve_for_count(uint64_t count, std::size_t item_size, std::size_t bytes_left,
                              std::size_t min_encoded, int depth) {
  if (min_encoded == 0) min_encoded = 1;
  if (count > bytes_left / min_encoded) return 0;
  std::size_t budget = depth <= 1 ? (std::size_t{1} << 20) : (std::size_t{16} << 10);
  std::size_t cap = budget / (item_size == 0 ? 1 : item_size);
  return count < cap ? static_cast<std::size_t>(count) : cap;
}

Result<void> encode_value(WireWriter& w, const Value& value) {
  return encode_value_at(w, value, 1);
}
Result<Value> decode_value(WireReader& r) {
  StateLease state;
  Value v;
  if (auto done = decode_value_at(r, 1, *state, v); !done) return std::unexpected(done.error());
  return v;
}

Result<void> encode_object(WireWriter& w, const Object& object) {
  w.write_count(object.size());
  for (const auto& entry : object) {
    if (!w.within_limit()) return std::unexpected(WireError::Kind::TooLarge);
    w.write_text(entry.key.view());
    if (auto r = encode_value_at(w, entry.value, 1); !r) return r;
  }
  return {};
}

Result<Object> decode_object(WireReader& r) {
  StateLease state;
  return decode_object_at(r, 1, *state);
}

std::string date_time_text(const DateTime& dt) {
  char buf[48];
  return std::string(buf, format_date_time(dt, buf));
}

Result<void> encode_date_time(WireWriter& w, const DateTime& dt) {
  char buf[48];
  std::size_t n = format_date_time(dt, buf);
  w.write_text(std::string_view(buf, n));
  return {};
}

Result<DateTime> decode_date_time(WireReader& r) {
  auto text = r.read_text();
  if (!text) return std::unexpected(text.error());
  auto dt = DateTime::parse_rfc3339(*text);
  if (!dt) return std::unexpected(WireError::Kind::Rejected);
  return *dt;
}

}  // namespace va::wire
