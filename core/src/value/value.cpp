#include "core/src/value/value.hpp"

#include <algorithm>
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
  Object o;
  if (kept == 0) return o;
  void* memory = ::operator new(sizeof(Block) + kept * sizeof(ObjectEntry));
  Block* block = new (memory) Block{{1}, kept};
  ObjectEntry* out = block->entries();
  for (std::size_t i = 0; i < kept; ++i) new (out + i) ObjectEntry(std::move(entries[i]));
  o.block_ = block;
  return o;
}

void Object::destroy(Block* block) noexcept {
  ObjectEntry* e = block->entries();
  for (std::size_t i = 0; i < block->size; ++i) e[i].~ObjectEntry();
  block->~Block();
  ::operator delete(block);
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

Value Value::from_bytes(std::string_view bytes) {
  return Value(Data(BytesBox{Text(bytes)}));
}
Value Value::from_bytes(std::span<const uint8_t> bytes) {
  return from_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
Value Value::from_bytes(Text bytes) {
  return Value(Data(BytesBox{std::move(bytes)}));
}
Value Value::from_string(std::string_view text) {
  return Value(Data(Text(text)));
}
Value Value::from_string(Text text) {
  return Value(Data(std::move(text)));
}
Value Value::from_i64(int64_t v) {
  return Value(Data(v));
}
Value Value::from_f64(double v) {
  return Value(Data(std::isnan(v) ? 0.0 : v));
}
Value Value::from_bool(bool v) {
  return Value(Data(v));
}
Value Value::from_datetime(DateTime v) {
  return Value(Data(v));
}
Value Value::from_vec(Array elements) {
  return Value(Data(ArrayBox{std::make_shared<Array>(std::move(elements))}));
}
Value Value::from_object(Object object) {
  return Value(Data(std::move(object)));
}
Value Value::from_pairs(std::vector<std::pair<Text, Value>> pairs) {
  return from_object(Object::from_pairs(std::move(pairs)));
}
Value Value::from_pair(Text key, Value value) {
  return from_vec(Array{Value::from_string(std::move(key)), std::move(value)});
}

namespace {

bool is_container(const Value& v) {
  return v.kind() == Value::Kind::Array || v.kind() == Value::Kind::Object;
}

}  // namespace

// True when this value is a container it alone owns that holds a container.
bool Value::owns_nested_container() const {
  if (auto* box = std::get_if<ArrayBox>(&data_)) {
    return box->items && box->items.use_count() == 1 &&
           std::any_of(box->items->begin(), box->items->end(), is_container);
  }
  if (auto* obj = std::get_if<Object>(&data_)) {
    return obj->sole_owner() &&
           std::any_of(obj->begin(), obj->end(), [](const ObjectEntry& e) { return is_container(e.value); });
  }
  return false;
}

// Moves the nested containers of `v` into `work` when `v` is their last owner.
// The containers are created non-const (make_shared<Array>, the entries
// block of an Object) and no one else can see them once the count is one, so
// taking their elements is sound. A child that owns no container in turn stays where it
// is: its own destructor finds nothing to take, so tearing it down in place
// cannot recurse, and the common case (an array of flat objects) needs no
// work list at all.
void Value::take_nested(std::vector<Value>& work) {
  if (auto* box = std::get_if<ArrayBox>(&data_)) {
    if (box->items && box->items.use_count() == 1) {
      for (Value& child : const_cast<Array&>(*box->items)) {
        if (is_container(child) && child.owns_nested_container()) work.push_back(std::move(child));
      }
    }
  } else if (auto* obj = std::get_if<Object>(&data_)) {
    if (obj->sole_owner()) {
      for (ObjectEntry& e : std::span<ObjectEntry>(obj->block_->entries(), obj->block_->size)) {
        if (is_container(e.value) && e.value.owns_nested_container()) work.push_back(std::move(e.value));
      }
    }
  }
}

void Value::tear_down() {
  std::vector<Value> work;
  take_nested(work);
  while (!work.empty()) {
    Value v = std::move(work.back());
    work.pop_back();
    v.take_nested(work);
    // `v` now holds no nested container of its own: its destruction is shallow.
  }
}

std::optional<std::string_view> Value::as_str() const {
  if (auto* t = std::get_if<Text>(&data_)) return t->view();
  return std::nullopt;
}
const Text* Value::as_text() const {
  return std::get_if<Text>(&data_);
}
std::optional<std::string_view> Value::as_bytes() const {
  if (auto* b = std::get_if<BytesBox>(&data_)) return b->bytes.view();
  return std::nullopt;
}
const Text* Value::as_bytes_text() const {
  if (auto* b = std::get_if<BytesBox>(&data_)) return &b->bytes;
  return nullptr;
}
std::optional<int64_t> Value::as_i64() const {
  if (auto* v = std::get_if<int64_t>(&data_)) return *v;
  return std::nullopt;
}
std::optional<double> Value::as_f64() const {
  if (auto* v = std::get_if<double>(&data_)) return *v;
  return std::nullopt;
}
std::optional<bool> Value::as_bool() const {
  if (auto* v = std::get_if<bool>(&data_)) return *v;
  return std::nullopt;
}
const DateTime* Value::as_datetime() const {
  return std::get_if<DateTime>(&data_);
}
const Object* Value::as_object() const {
  return std::get_if<Object>(&data_);
}
const Array* Value::as_array() const {
  static const Array empty;
  if (auto* a = std::get_if<ArrayBox>(&data_)) return a->items ? a->items.get() : &empty;
  return nullptr;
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
