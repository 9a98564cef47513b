#include "protocol/src/wire/value_codec.hpp"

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

// Object keys repeat: the rows of a discovery all have the same keys. The
// decoder shares one Text per distinct key among the last few it has seen,
// instead of allocating each key again.
class KeyCache {
 public:
  Text get(std::string_view key) {
    for (std::size_t i = 0; i < used_; ++i) {
      if (slots_[i]->view() == key) return *slots_[i];
    }
    Text t(key);
    slots_[next_] = t;
    next_ = (next_ + 1) % slots_.size();
    if (used_ < slots_.size()) ++used_;
    return t;
  }

 private:
  // Empty until used, so decoding a value without objects costs nothing.
  std::array<std::optional<Text>, 16> slots_;
  std::size_t used_ = 0;
  std::size_t next_ = 0;
};

Result<Object> decode_object_at(WireReader& r, int depth, KeyCache& keys);

Result<Value> decode_value_at(WireReader& r, int depth, KeyCache& keys) {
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
      auto o = decode_object_at(r, depth + 1, keys);
      if (!o) return std::unexpected(o.error());
      return Value::from_object(std::move(*o));
    }
    case 'a': {
      auto n = r.read_count();
      if (!n) return std::unexpected(n.error());
      Array items;
      items.reserve(reserve_for_count(*n, sizeof(Value), r.remaining(), kMinValueBytes, depth));
      for (uint64_t i = 0; i < *n; ++i) {
        auto v = decode_value_at(r, depth + 1, keys);
        if (!v) return std::unexpected(v.error());
        items.push_back(std::move(*v));
      }
      return Value::from_vec(std::move(items));
    }
    default:  // 'n': nothing more is read, whatever the count
      return Value::null();
  }
}

Result<Object> decode_object_at(WireReader& r, int depth, KeyCache& keys) {
  auto n = r.read_count();
  if (!n) return std::unexpected(n.error());
  std::vector<std::pair<Text, Value>> pairs;
  pairs.reserve(
      reserve_for_count(*n, sizeof(std::pair<Text, Value>), r.remaining(), kMinValueBytes + 1, depth - 1));
  for (uint64_t i = 0; i < *n; ++i) {
    auto key = r.read_text();
    if (!key) return std::unexpected(key.error());
    auto v = decode_value_at(r, depth, keys);
    if (!v) return std::unexpected(v.error());
    pairs.emplace_back(key->empty() ? Text() : keys.get(*key), std::move(*v));
  }
  // A stable sort keeps the wire order of equal keys, and the later one wins.
  return Object::from_pairs(std::move(pairs));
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
  KeyCache keys;
  return decode_value_at(r, 1, keys);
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
  KeyCache keys;
  return decode_object_at(r, 1, keys);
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
