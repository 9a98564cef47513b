#include "protocol/src/wire/value_codec.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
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
Result<Value> payloadless(char tag) {
  switch (tag) {
    case 'a': return Value::from_vec({});
    case 'b': return Value::from_bool(false);
    case 'f': return Value::from_f64(0.0);
    case 'i': return Value::from_i64(0);
    case 'n': return Value::null();
    case 'o': return Value::from_object(Object());
    case 's': return Value::null();
    case 'y': return Value::from_bytes(std::string_view());
    default: return std::unexpected(WireError::Kind::Rejected);
  }
}

// Object keys repeat: the rows of a discovery all have the same keys, in the
// same order. The decoder shares one Text per distinct key among the last few
// it has seen, instead of allocating (and checking) each key again, and looks
// first where the previous key was found plus one, where the next key of a
// row usually is.
class KeyCache {
 public:
  // The shared key of these bytes, if they are among the keys kept; a key
  // kept was checked to be UTF-8 when it was added.
  const Text* find(std::string_view key) {
    for (std::size_t n = 0, i = hint_; n < used_; ++n, i = i + 1 == used_ ? 0 : i + 1) {
      if (slots_[i]->view() == key) {
        hint_ = i + 1 == used_ ? 0 : i + 1;
        return &*slots_[i];
      }
    }
    return nullptr;
  }
  const Text& add(std::string_view key) {
    std::size_t slot = next_;
    slots_[slot] = Text(key);
    next_ = next_ + 1 == slots_.size() ? 0 : next_ + 1;
    if (used_ < slots_.size()) ++used_;
    hint_ = next_ < used_ ? next_ : 0;
    return *slots_[slot];
  }

 private:
  // Empty until used, so decoding a value without objects costs nothing.
  std::array<std::optional<Text>, 16> slots_;
  std::size_t used_ = 0;
  std::size_t next_ = 0;
  std::size_t hint_ = 0;
};

// What one decode reuses from object to object: the keys kept, and one
// buffer for the entries of the objects being read (nested objects stack
// their entries after those of the objects around them).
struct DecodeState {
  KeyCache keys;
  std::vector<ObjectEntry> entries;
};

Result<Object> decode_object_at(WireReader& r, int depth, DecodeState& state);

Result<Value> decode_value_at(WireReader& r, int depth, DecodeState& state) {
  if (depth > kMaxValueDepth) return std::unexpected(WireError::Kind::Rejected);
  auto count = r.read_count();
  if (!count) return std::unexpected(count.error());
  if (*count == 0) return std::unexpected(WireError::Kind::Rejected);
  auto tag_text = r.read_char();
  if (!tag_text) return std::unexpected(tag_text.error());
  // Only the first character counts; every accepted tag is one ASCII letter,
  // so a multi-byte first character is simply not a tag.
  char tag = (*tag_text)[0];
  switch (tag) {
    case 'a':
    case 'b':
    case 'f':
    case 'i':
    case 'n':
    case 'o':
    case 's':
    case 't':
    case 'y': break;
    default: return std::unexpected(WireError::Kind::Rejected);
  }
  if (*count == 1) return payloadless(tag);
  switch (tag) {
    case 's': {
      auto text = r.read_text();
      if (!text) return std::unexpected(text.error());
      return Value::from_string(*text);
    }
    case 'y': {
      auto bytes = r.read_bytes();
      if (!bytes) return std::unexpected(bytes.error());
      return Value::from_bytes(*bytes);
    }
    case 'i': {
      auto v = r.read_i64();
      if (!v) return std::unexpected(v.error());
      return Value::from_i64(*v);
    }
    case 'f': {
      auto v = r.read_f64();
      if (!v) return std::unexpected(v.error());
      if (std::isnan(*v)) return std::unexpected(WireError::Kind::Rejected);
      return Value::from_f64(*v);
    }
    case 'b': {
      auto v = r.read_bool();
      if (!v) return std::unexpected(v.error());
      return Value::from_bool(*v);
    }
    case 't': {
      auto v = decode_date_time(r);
      if (!v) return std::unexpected(v.error());
      return Value::from_datetime(*v);
    }
    case 'o': {
      auto o = decode_object_at(r, depth + 1, state);
      if (!o) return std::unexpected(o.error());
      return Value::from_object(std::move(*o));
    }
    case 'a': {
      auto n = r.read_count();
      if (!n) return std::unexpected(n.error());
      Array items;
      items.reserve(reserve_for_count(*n, sizeof(Value), r.remaining(), kMinValueBytes, depth));
      for (uint64_t i = 0; i < *n; ++i) {
        auto v = decode_value_at(r, depth + 1, state);
        if (!v) return std::unexpected(v.error());
        items.push_back(std::move(*v));
      }
      return Value::from_vec(std::move(items));
    }
    default:  // 'n': nothing more is read, whatever the count
      return Value::null();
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
  for (uint64_t i = 0; i < *n; ++i) {
    // A key read as bytes: one equal to a key kept needs no UTF-8 check.
    auto bytes = r.read_bytes();
    if (!bytes) return std::unexpected(bytes.error());
    Text key;
    if (!bytes->empty()) {
      if (const Text* kept = state.keys.find(*bytes)) {
        key = *kept;
      } else {
        if (!va::is_valid_utf8(*bytes)) return std::unexpected(WireError::Kind::InvalidUtf8);
        key = state.keys.add(*bytes);
      }
    }
    auto v = decode_value_at(r, depth, state);
    if (!v) return std::unexpected(v.error());
    entries.emplace_back(std::move(key), std::move(*v));
  }
  // Keys that arrive in order, as every encoder writes them, are taken as
  // they are; otherwise they are sorted and of equal keys the later one wins.
  return Object::take_entries(std::span<ObjectEntry>(entries.data() + base, entries.size() - base));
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
  DecodeState state;
  return decode_value_at(r, 1, state);
}

Result<void> encode_object(WireWriter& w, const Object& object) {
  w.write_count(object.size());
  for (const auto& entry : object) {
    w.write_text(entry.key.view());
    if (auto r = encode_value_at(w, entry.value, 1); !r) return r;
  }
  return {};
}

Result<Object> decode_object(WireReader& r) {
  DecodeState state;
  return decode_object_at(r, 1, state);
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
