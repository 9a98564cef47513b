// Configuration variables: the store of every configuration group the server
// has sent (VarStore) and the per-item lookup context (VarScope) through which
// templates, the scheduler and the sources' settings readers find a variable.
//
// A scope consults its override map first, then the item's groups in the
// order the server listed them; the first that holds the name wins. Lookups
// never copy: they return pointers into the store or the override map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/src/value/value.hpp"

namespace va {

struct PrehashedName;

// Hashes texts with per-process random SipHash keys, so that the layout of
// the maps cannot be steered by the names a peer chooses. Transparent, so
// lookups by std::string_view build no Text.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const;
  std::size_t operator()(const PrehashedName& name) const;
};

// A name with its hash computed once, for looking it up in several groups.
struct PrehashedName {
  std::string_view text;
  std::size_t hash;

  explicit PrehashedName(std::string_view name) : text(name), hash(TextHash{}(name)) {}
  operator std::string_view() const { return text; }  // NOLINT: compared as a text
};

inline std::size_t TextHash::operator()(const PrehashedName& name) const {
  return name.hash;
}

// Group ids come from the server: hashed with the same per-process keys.
struct GroupIdHash {
  std::size_t operator()(int64_t id) const;
};

struct TextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// One configuration group: variable name to value.
using VarGroup = std::unordered_map<Text, Value, TextHash, TextEq>;

struct VarStoreStats {
  uint64_t names = 0;      // distinct variable names ever taken in
  uint64_t groups = 0;     // groups present, empty ones included
  uint64_t variables = 0;  // variables over all groups

  friend bool operator==(const VarStoreStats&, const VarStoreStats&) = default;
};

// All configuration groups by group id. Owned by the scheduler loop and used
// only there, so it takes no lock.
class VarStore {
 public:
  VarStore() = default;
  static VarStore create() { return VarStore(); }

  // Puts the group under `group_id`, replacing any group with that id whole.
  // Names are interned: a name used by many groups is stored once.
  void add_group(int64_t group_id, const Object& variables);
  void add_group(int64_t group_id, std::vector<std::pair<Text, Value>> variables);
  // Drops the group and its values; an unknown id changes nothing. Interned
  // names stay.
  void remove_group(int64_t group_id);

  VarStoreStats stats() const;

  // The group with this id, if the store holds it.
  const VarGroup* group(int64_t group_id) const;

 private:
  Text intern(std::string_view name);

  std::unordered_set<Text, TextHash, TextEq> names_;
  std::unordered_map<int64_t, VarGroup, GroupIdHash> groups_;
};

// The lookup context of one item for one render or run. It borrows the store,
// the item's group list and the optional overrides and must not outlive them.
class VarScope {
 public:
  VarScope(const VarStore& store, std::span<const int64_t> config_tree, const Object* overrides = nullptr)
      : store_(&store), config_tree_(config_tree), overrides_(overrides) {}

  // Overrides first (whatever the layer), then the groups in list order; with
  // a layer only the group at that position of the item's list is consulted.
  // Unknown group ids are skipped.
  const Value* get_at(std::string_view name, std::optional<uint64_t> layer) const;
  const Value* get(std::string_view name) const { return get_at(name, std::nullopt); }

  // The variables of the group at `position` of the item's list, if the
  // position exists and the store holds that group.
  const VarGroup* layer(std::size_t position) const;

  // Settings readers take a variable only when it has the expected kind; any
  // other kind counts as absent so that the caller's default applies.
  std::optional<int64_t> get_integer(std::string_view name) const;
  const Text* get_string(std::string_view name) const;
  std::optional<bool> get_boolean(std::string_view name) const;

  const VarStore& store() const { return *store_; }
  std::span<const int64_t> config_tree() const { return config_tree_; }
  const Object* overrides() const { return overrides_; }

 private:
  const VarStore* store_;
  std::span<const int64_t> config_tree_;
  const Object* overrides_;
};

}  // namespace va
