#include "core/src/value/value.hpp"

#include <algorithm>
#include <cmath>

namespace va {
namespace {

const std::shared_ptr<const std::string>& empty_text() {
  static const auto empty = std::make_shared<const std::string>();
  return empty;
}

const std::shared_ptr<const std::vector<ObjectEntry>>& empty_entries() {
  static const auto empty = std::make_shared<const std::vector<ObjectEntry>>();
  return empty;
}

}  // namespace

Text::Text() : ptr_(empty_text()) {}
Text::Text(std::string_view text)
    : ptr_(text.empty() ? empty_text() : std::make_shared<const std::string>(text)) {}
Text::Text(std::string&& text)
    : ptr_(text.empty() ? empty_text() : std::make_shared<const std::string>(std::move(text))) {}

Object Object::from_pairs(std::vector<std::pair<Text, Value>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); });
  auto entries = std::make_shared<std::vector<ObjectEntry>>();
  entries->reserve(pairs.size());
  for (auto& [key, value] : pairs) {
    if (!entries->empty() && entries->back().key == key) {
      entries->back().value = std::move(value);  // the later pair wins
    } else {
      entries->push_back(ObjectEntry{std::move(key), std::move(value)});
    }
  }
  Object o;
  o.entries_ = std::move(entries);
  return o;
}

const std::vector<ObjectEntry>& Object::entries() const {
  return entries_ ? *entries_ : *empty_entries();
}
std::size_t Object::size() const {
  return entries().size();
}
bool Object::empty() const {
  return entries().empty();
}
std::vector<ObjectEntry>::const_iterator Object::begin() const {
  return entries().begin();
}
std::vector<ObjectEntry>::const_iterator Object::end() const {
  return entries().end();
}

const Value* Object::find(std::string_view key) const {
  const auto& e = entries();
  auto it = std::lower_bound(e.begin(), e.end(), key, [](const ObjectEntry& entry, std::string_view k) {
    return entry.key.view() < k;
  });
  if (it != e.end() && it->key.view() == key) return &it->value;
  return nullptr;
}

Object Object::with(Text key, Value value) const {
  auto entries = std::make_shared<std::vector<ObjectEntry>>(this->entries());
  auto it =
      std::lower_bound(entries->begin(), entries->end(), key.view(),
                       [](const ObjectEntry& entry, std::string_view k) { return entry.key.view() < k; });
  if (it != entries->end() && it->key == key) {
    it->value = std::move(value);
  } else {
    entries->insert(it, ObjectEntry{std::move(key), std::move(value)});
  }
  Object o;
  o.entries_ = std::move(entries);
  return o;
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

// Moves the nested containers of `v` into `work` when `v` is their last owner.
// The containers are created non-const (make_shared<Array>, make_shared<vector>)
// and no one else can see them once the count is one, so taking their
// elements is sound.
void Value::take_nested(std::vector<Value>& work) {
  if (auto* box = std::get_if<ArrayBox>(&data_)) {
    if (box->items && box->items.use_count() == 1) {
      for (Value& child : const_cast<Array&>(*box->items)) {
        if (is_container(child)) work.push_back(std::move(child));
      }
    }
  } else if (auto* obj = std::get_if<Object>(&data_)) {
    if (obj->entries_ && obj->entries_.use_count() == 1) {
      for (ObjectEntry& e : const_cast<std::vector<ObjectEntry>&>(*obj->entries_)) {
        if (is_container(e.value)) work.push_back(std::move(e.value));
      }
    }
  }
}

Value::~Value() {
  if (!is_container(*this)) return;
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
