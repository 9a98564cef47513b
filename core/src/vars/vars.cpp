/*
 * Implements keyed hashing and storage for configuration variables. TextHash and GroupIdHash both
 * seed SipHash-1-3 with one key pair drawn once per process. VarStore interns names and keeps
 * groups by id. VarScope resolves a name by checking overrides, then the listed groups, hashing
 * the name once for all of them.
 */
#include "core/src/vars/vars.hpp"

#include <random>

#include "core/src/value/siphash.hpp"

namespace va {
namespace {

struct HashKeys {
  uint64_t k0;
  uint64_t k1;
};

const HashKeys& process_hash_keys() {
  // The lambda runs on the first call only; a function-local static is initialised once, even with
  // concurrent callers.
  static const HashKeys keys = [] {
    std::random_device rd;
    // Each key half joins two draws, with the first in the upper 32 bits.
    auto word = [&rd] { return (uint64_t{rd()} << 32) | rd(); };
    return HashKeys{word(), word()};
  }();
  return keys;
}

}  // namespace

std::size_t TextHash::operator()(std::string_view text) const {
  const HashKeys& keys = process_hash_keys();
  SipHasher13 hasher(keys.k0, keys.k1);
  hasher.write(text);
  return static_cast<std::size_t>(hasher.finish());
}

std::size_t GroupIdHash::operator()(int64_t id) const {
  const HashKeys& keys = process_hash_keys();
  SipHasher13 hasher(keys.k0, keys.k1);
  hasher.write_u64_le(static_cast<uint64_t>(id));
  return static_cast<std::size_t>(hasher.finish());
}

Text VarStore::intern(std::string_view name) {
  // A name already held is returned from the set, so every group keys on the stored copy.
  if (auto it = names_.find(name); it != names_.end()) return *it;
  return *names_.emplace(Text(name)).first;
}

void VarStore::add_group(int64_t group_id, const Object& variables) {
  VarGroup group;
  group.reserve(variables.size());
  // If `variables` repeats a key, insert_or_assign keeps the later value.
  for (const auto& entry : variables) group.insert_or_assign(intern(entry.key.view()), entry.value);
  groups_.insert_or_assign(group_id, std::move(group));
}

void VarStore::add_group(int64_t group_id, std::vector<std::pair<Text, Value>> variables) {
  VarGroup group;
  group.reserve(variables.size());
  for (auto& [name, value] : variables) group.insert_or_assign(intern(name.view()), std::move(value));
  groups_.insert_or_assign(group_id, std::move(group));
}

void VarStore::remove_group(int64_t group_id) {
  groups_.erase(group_id);
}

VarStoreStats VarStore::stats() const {
  VarStoreStats s;
  s.names = names_.size();
  s.groups = groups_.size();
  // This counts per group, so a name defined in two groups adds 2.
  for (const auto& [id, group] : groups_) s.variables += group.size();
  return s;
}

const VarGroup* VarStore::group(int64_t group_id) const {
  auto it = groups_.find(group_id);
  return it == groups_.end() ? nullptr : &it->second;
}

const Value* VarScope::get_at(std::string_view name, std::optional<uint64_t> layer) const {
  if (overrides_) {
    if (const Value* v = overrides_->find(name)) return v;
  }
  // Hashed once for all the groups consulted.
  const PrehashedName key(name);
  auto look = [&](int64_t group_id) -> const Value* {
    const VarGroup* group = store_->group(group_id);
    if (!group) return nullptr;
    auto it = group->find(key);
    return it == group->end() ? nullptr : &it->second;
  };
  if (layer) {
    // A layer past the end gives nullptr. Overrides were still checked above.
    if (*layer >= config_tree_.size()) return nullptr;
    return look(config_tree_[static_cast<std::size_t>(*layer)]);
  }
  // The first group holding the name wins. For tree {5, 9} with "x" in both, group 5's value
  // returns.
  for (int64_t group_id : config_tree_) {
    if (const Value* v = look(group_id)) return v;
  }
  return nullptr;
}

const VarGroup* VarScope::layer(std::size_t position) const {
  if (position >= config_tree_.size()) return nullptr;
  return store_->group(config_tree_[position]);
}

std::optional<int64_t> VarScope::get_integer(std::string_view name) const {
  const Value* v = get(name);
  // A value of another kind comes back as nullopt, the same as a missing name.
  return v ? v->as_i64() : std::nullopt;
}

const Text* VarScope::get_string(std::string_view name) const {
  const Value* v = get(name);
  return v ? v->as_text() : nullptr;
}

std::optional<bool> VarScope::get_boolean(std::string_view name) const {
  const Value* v = get(name);
  return v ? v->as_bool() : std::nullopt;
}

}  // namespace va
