#include "core/src/value/value.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

namespace va {
namespace {}  // namespace

Text::Text(std::string_view text) {
  if (text.empty()) return;
  void* block = ::operator new(sizeof(Rep) + text.size() + 1);
  rep_ = new (block) Rep{{1}, text.size()};
  char* chars = reinterpret_cast<char*>(rep_ + 1);
  std::memcpy(chars, text.data(), text.size());
  chars[text.size()] = '\0';
}

void Text::destroy(Rep* rep) noexcept {
  rep->~Rep();
  ::operator delete(rep);
}

Object Object::from_pairs(std::vector<std::pair<Text, Value>> pairs) {
  std::vector<ObjectEntry> entries;
  entries.reserve(pairs.size());
  for (auto& [key, value] : pairs) entries.push_back(ObjectEntry{std::move(key), std::move(value)});
  return from_entries(std::move(entries));
}

Object Object::from_entries(std::vector<ObjectEntry> entries) {
  return take_entries(entries);
}

Object Object::take_entries(std::span<ObjectEntry> entries) {
  const auto before = [](const ObjectEntry& a, const ObjectEntry& b) { return a.key.view() < b.key.view(); };
  std::size_t kept = entries.size();
  // One pass decides whether there is anything to do: keys in strictly
  // ascending order are sorted and free of duplicates already.
  if (std::adjacent_find(entries.begin(), entries.end(), [&](const ObjectEntry& a, const ObjectEntry& b) {
        return !before(a, b);
      }) != entries.end()) {
    // A stable sort keeps equal keys in their given order, so the last wins.
    std::stable_sort(entries.begin(), entries.end(), before);
    kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (kept > 0 && entries[kept - 1].key == entries[i].key) {
        entries[kept - 1].value = std::move(entries[i].value);
      } else {
        if (kept != i) entries[kept] = std::move(entries[i]);
        ++kept;
      }
    }
  }
  return take_ascending_entries(entries.first(kept));
}

Object Object::take_ascending_entries(std::span<ObjectEntry> entries) {
  const std::size_t kept = entries.size();
  Object o;
  if (kept == 0) return o;
  void* memory = ::operator new(sizeof(Block) + kept * sizeof(ObjectEntry));
  Block* block = new (memory) Block{{1}, kept, false};
  ObjectEntry* out = block->entries();
  bool nested = false;
  for (std::size_t i = 0; i < kept; ++i) {
    nested |= entries[i].value.holds_nonempty_container();
    new (out + i) ObjectEntry(std::move(entries[i]));
  }
  block->nested = nested;
  o.block_ = block;
  return o;
}

void Object::destroy(Block* block) noexcept {
  Value::tear_down({block, false});
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(
      begin(), end(), key, [](const ObjectEntry& entry, std::string_view k) { return entry.key.view() < k; });
  if (it != end() && it->key.view() == key) return &it->value;
  return nullptr;
}

Object Object::with(Text key, Value value) const {
  std::vector<ObjectEntry> entries(begin(), end());
  auto it =
      std::lower_bound(entries.begin(), entries.end(), key.view(),
                       [](const ObjectEntry& entry, std::string_view k) { return entry.key.view() < k; });
  if (it != entries.end() && it->key == key) {
    it->value = std::move(value);
  } else {
    entries.insert(it, ObjectEntry{std::move(key), std::move(value)});
  }
  return take_entries(entries);
}

Value::Value(const Value& other) noexcept : kind_(other.kind_) {
  switch (kind_) {
    case Kind::Bytes:
    case Kind::String: new (&u_.text) Text(other.u_.text); break;
    case Kind::Object: new (&u_.object) Object(other.u_.object); break;
    case Kind::Array:
      u_.array = other.u_.array;
      if (u_.array) u_.array->refs.fetch_add(1, std::memory_order_relaxed);
      break;
    default: relocate_payload(other); break;
  }
}

void Value::release() noexcept {
  switch (kind_) {
    case Kind::Bytes:
    case Kind::String: u_.text.~Text(); break;
    case Kind::Object: u_.object.~Object(); break;
    case Kind::Array: {
      DeadBlock dead;
      if (detach_container(dead)) tear_down(dead);
      break;
    }
    default: break;
  }
}

Value Value::from_bytes(std::string_view bytes) {
  return from_bytes(Text(bytes));
}
Value Value::from_bytes(std::span<const uint8_t> bytes) {
  return from_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
Value Value::from_bytes(Text bytes) {
  Value v(Kind::Bytes);
  new (&v.u_.text) Text(std::move(bytes));
  return v;
}
Value Value::from_string(std::string_view text) {
  return from_string(Text(text));
}
Value Value::from_string(Text text) {
  Value v(Kind::String);
  new (&v.u_.text) Text(std::move(text));
  return v;
}
Value Value::from_i64(int64_t v) {
  Value out(Kind::Integer);
  out.u_.i = v;
  return out;
}
Value Value::from_f64(double v) {
  Value out(Kind::Float);
  out.u_.f = std::isnan(v) ? 0.0 : v;
  return out;
}
Value Value::from_bool(bool v) {
  Value out(Kind::Boolean);
  out.u_.b = v;
  return out;
}
Value Value::from_datetime(DateTime v) {
  Value out(Kind::Timestamp);
  new (&out.u_.time) DateTime(v);
  return out;
}
Value Value::from_vec(Array elements) {
  Value out(Kind::Array);
  bool nested = std::any_of(elements.begin(), elements.end(),
                            [](const Value& e) { return e.holds_nonempty_container(); });
  out.u_.array = new ArrayRep{{1}, nested, std::move(elements)};
  return out;
}
Value Value::from_object(Object object) {
  Value v(Kind::Object);
  new (&v.u_.object) Object(std::move(object));
  return v;
}
Value Value::from_pairs(std::vector<std::pair<Text, Value>> pairs) {
  return from_object(Object::from_pairs(std::move(pairs)));
}
Value Value::from_pair(Text key, Value value) {
  return from_vec(Array{Value::from_string(std::move(key)), std::move(value)});
}

bool Value::holds_nonempty_container() const {
  return (kind_ == Kind::Object && u_.object.block_) || (kind_ == Kind::Array && u_.array);
}

bool Value::detach_container(DeadBlock& dead) noexcept {
  std::atomic<std::size_t>* refs = nullptr;
  if (kind_ == Kind::Object) {
    Object::Block* block = std::exchange(u_.object.block_, nullptr);
    if (block) {
      refs = &block->refs;
      dead = {block, false};
    }
  } else if (kind_ == Kind::Array) {
    ArrayRep* rep = std::exchange(u_.array, nullptr);
    if (rep) {
      refs = &rep->refs;
      dead = {rep, true};
    }
  }
  kind_ = Kind::Null;
  return refs && detail::release_refs(*refs);
}

bool Value::block_nested(DeadBlock dead) noexcept {
  return dead.array ? static_cast<ArrayRep*>(dead.block)->nested
                    : static_cast<Object::Block*>(dead.block)->nested;
}

// The releases of the keys of objects torn down together. The rows of a
// table share their key texts (a reader hands out one text per distinct
// key), so the releases are counted per position and each text's count is
// lowered once, rather than by one atomic step per row.
class Value::KeyReleases {
 public:
  KeyReleases() = default;
  KeyReleases(const KeyReleases&) = delete;
  KeyReleases& operator=(const KeyReleases&) = delete;
  ~KeyReleases() {
    for (std::size_t i = 0; i < kWidth; ++i) flush(i);
  }

  // Takes over the reference `key` holds (leaving it empty), when it can.
  void take(Text& key, std::size_t position) noexcept {
    if (position >= kWidth || !key.rep_) return;
    if (reps_[position] != key.rep_) {
      flush(position);
      reps_[position] = key.rep_;
    }
    ++counts_[position];
    key.rep_ = nullptr;
  }

 private:
  static constexpr std::size_t kWidth = 16;

  void flush(std::size_t i) noexcept {
    const std::size_t n = std::exchange(counts_[i], 0);
    if (n == 0) return;
    if (detail::release_refs(reps_[i]->refs, n)) Text::destroy(reps_[i]);
  }

  std::array<Text::Rep*, kWidth> reps_{};
  std::array<std::size_t, kWidth> counts_{};
};

// Frees a block whose elements hold no container that owns anything, so
// that their destructors do not go deeper.
void Value::free_block(DeadBlock dead, KeyReleases* keys) noexcept {
  if (dead.array) {
    delete static_cast<ArrayRep*>(dead.block);
    return;
  }
  auto* block = static_cast<Object::Block*>(dead.block);
  ObjectEntry* e = block->entries();
  for (std::size_t i = 0; i < block->size; ++i) {
    if (keys) keys->take(e[i].key, i);
    e[i].~ObjectEntry();
  }
  block->~Block();
  ::operator delete(block);
}

// Frees a block nobody refers to any longer, and everything only it kept
// alive. The containers of a block that is itself nested are detached into
// a work list rather than freed by recursion; flat ones (the common case, an
// array of flat objects) are freed on the spot without using the list.
void Value::tear_down(DeadBlock first) noexcept {
  if (!block_nested(first)) {
    free_block(first);
    return;
  }
  KeyReleases keys;
  std::vector<DeadBlock> work;
  DeadBlock current = first;
  for (;;) {
    const auto detach = [&](Value& child) {
      DeadBlock dead;
      if (!is_container(child.kind_) || !child.detach_container(dead)) return;
      if (block_nested(dead)) {
        work.push_back(dead);
      } else {
        free_block(dead, &keys);
      }
    };
    // The last owner may take the elements: they were created non-const.
    if (current.array) {
      for (Value& child : static_cast<ArrayRep*>(current.block)->items) detach(child);
    } else {
      auto* block = static_cast<Object::Block*>(current.block);
      for (std::size_t i = 0; i < block->size; ++i) detach(block->entries()[i].value);
    }
    free_block(current, &keys);
    if (work.empty()) return;
    current = work.back();
    work.pop_back();
  }
}

const Array* Value::empty_array() {
  static const Array empty;
  return &empty;
}
std::optional<std::pair<Value, Value>> Value::as_pair() const {
  const Array* a = as_array();
  if (!a || a->size() != 2) return std::nullopt;
  return std::make_pair((*a)[0], (*a)[1]);
}

std::string target_triple() {
  return "x86_64-unknown-linux-gnu";
}

}  // namespace va
