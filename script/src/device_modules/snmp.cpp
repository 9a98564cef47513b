// The `snmp` table: GET of one OID, reads of OID lists (one GETBULK, or one
// GET per OID) and subtree walks, on the SNMP client shared by all scripts.
// The "_safe" functions hand a failure back as a second result instead of
// raising it.
#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/lua/value_lua.hpp"
#include "core/src/value/utf8.hpp"
#include "script/src/device_modules/completion.hpp"
#include "script/src/device_modules/device_modules.hpp"
#include "snmp/src/client/client.hpp"

namespace va::script {

namespace {

using snmp::Oid;
using snmp::SnmpOptions;
using snmp::VarBind;

constexpr uint16_t kScriptTimeout = 5;

// Reads the options table key by key; the first key that cannot be converted
// ends the reading with its error text. The texts it copies are counted in
// `charge` before they are made (the keys may all be one long text): keep it
// while the options live.
class OptionsReader {
 public:
  OptionsReader(lua_State* L, std::string_view function, MemoryCharge& charge)
      : L_(L), function_(function), charge_(charge) {}

  std::expected<SnmpOptions, std::string> read() {
    SnmpOptions o;
    o.snmp_timeout = kScriptTimeout;
    o.snmp_retry_count = 3;
    auto address = text("address");
    if (!address)
      return error_ ? std::unexpected(*error_) : fail("address", "expected string or number, got nil");
    o.address = Text(std::move(*address));
    if (auto v = number("snmpVersion", 65535)) {
      o.snmp_version = *v == 2   ? snmp::SnmpVersion::V2c
                       : *v == 3 ? snmp::SnmpVersion::V3
                                 : snmp::SnmpVersion::V1;
    }
    // Ports above 65535 are refused: sending to the low 16 bits of one would
    // reach another service than the one named.
    if (auto v = number("snmpPort", 65535)) o.snmp_port = static_cast<uint16_t>(*v);
    if (auto v = text("snmpCommunity")) o.snmp_community = Text(std::move(*v));
    if (auto v = number("snmpTimeout", 65535)) o.snmp_timeout = static_cast<uint16_t>(*v);
    if (auto v = number("snmpMaxBulkItems", 65535)) o.snmp_max_bulk_items = static_cast<uint16_t>(*v);
    if (auto v = number("snmpRetryCount", UINT64_MAX)) o.snmp_retry_count = *v;
    if (error_) return std::unexpected(*error_);
    lua_getfield(L_, 1, "snmpExponentialBackoff");
    o.snmp_exponential_backoff = lua_toboolean(L_, -1) != 0;
    lua_pop(L_, 1);
    o.snmp_security_level =
        word<snmp::SecurityLevel>("snmpSecurityLevel", {{"NoAuthNoPriv", snmp::SecurityLevel::NoAuthNoPriv},
                                                        {"AuthNoPriv", snmp::SecurityLevel::AuthNoPriv},
                                                        {"AuthPriv", snmp::SecurityLevel::AuthPriv}});
    o.snmp_auth_protocol = word<snmp::AuthProtocol>(
        "snmpAuthProtocol", {{"MD5", snmp::AuthProtocol::MD5}, {"SHA1", snmp::AuthProtocol::SHA1}});
    if (auto v = text("snmpAuthUser")) o.snmp_auth_user = Text(std::move(*v));
    if (auto v = text("snmpAuthPassword")) o.snmp_auth_password = Text(std::move(*v));
    if (error_) return std::unexpected(*error_);
    o.snmp_priv_protocol = word<snmp::PrivProtocol>(
        "snmpPrivProtocol", {{"DES", snmp::PrivProtocol::DES}, {"AES", snmp::PrivProtocol::AES}});
    if (auto v = text("snmpPrivPassword")) o.snmp_priv_password = Text(std::move(*v));
    if (error_) return std::unexpected(*error_);
    return o;
  }

 private:
  std::unexpected<std::string> fail(std::string_view key, std::string_view why) {
    error_ = "bad argument #1 to '" + std::string(function_) + "' (field '" + std::string(key) +
             "': " + std::string(why) + ")";
    return std::unexpected(*error_);
  }

  // A valid UTF-8 string or a number; nothing when nil. Once a key has
  // failed, later keys are not read.
  std::optional<std::string> text(const char* key) {
    if (error_) return std::nullopt;
    lua_getfield(L_, 1, key);
    std::optional<std::string> out;
    const int t = lua_type(L_, -1);
    if (t == LUA_TSTRING || t == LUA_TNUMBER) {
      size_t len = 0;
      const char* s = lua_tolstring(L_, -1, &len);  // a copy on the stack
      if (is_valid_utf8(std::string_view(s, len))) {
        charge_.add_or_raise(L_, text_bytes(len));
        out.emplace(s, len);
      } else {
        fail(key, "invalid UTF-8");
      }
    } else if (t != LUA_TNIL) {
      fail(key, std::string("expected string or number, got ") + lua_typename(L_, t));
    }
    lua_pop(L_, 1);
    return out;
  }

  // A number or numeric string, its whole part within 0..max.
  std::optional<uint64_t> number(const char* key, uint64_t max) {
    if (error_) return std::nullopt;
    lua_getfield(L_, 1, key);
    std::optional<uint64_t> out;
    const int t = lua_type(L_, -1);
    if (t != LUA_TNIL) {
      if (!lua_isnumber(L_, -1)) {
        fail(key, std::string("expected number, got ") + lua_typename(L_, t));
      } else {
        const double x = std::trunc(lua_tonumber(L_, -1));
        if (!(x >= 0 && x < 18446744073709551616.0) || static_cast<uint64_t>(x) > max) {
          fail(key, "out of range (0 to " + std::to_string(max) + ")");
        } else {
          out = static_cast<uint64_t>(x);
        }
      }
    }
    lua_pop(L_, 1);
    return out;
  }

  // One of the listed words, exactly; anything else leaves the field unset.
  template <typename E>
  std::optional<E> word(const char* key, std::initializer_list<std::pair<std::string_view, E>> words) {
    lua_getfield(L_, 1, key);
    std::optional<E> out;
    if (lua_type(L_, -1) == LUA_TSTRING) {
      size_t len = 0;
      const char* s = lua_tolstring(L_, -1, &len);
      for (const auto& [name, value] : words) {
        if (std::string_view(s, len) == name) out = value;
      }
    }
    lua_pop(L_, 1);
    return out;
  }

  lua_State* L_;
  std::string_view function_;
  MemoryCharge& charge_;
  std::optional<std::string> error_;
};

// The shared client; a client that cannot be built ends the job.
std::expected<snmp::SnmpClient, std::string> shared_client() {
  return snmp::lua_snmp_client();
}

// How a failure reaches the script.
enum class Mode { Raise, Return };

Completion failure(Mode mode, std::string text, std::string name) {
  if (mode == Mode::Raise) return raise_completion(std::move(text), std::move(name));
  return [text = std::move(text)](lua_State* L) -> int {
    lua_pushnil(L);
    lua_pushlstring(L, text.data(), text.size());
    return 2;
  };
}

// The result, with a nil beside it for the "_safe" functions.
Completion success(Mode mode, Value value) {
  return [mode, value = std::move(value)](lua_State* L) -> int {
    lua::push_value(L, value);
    if (mode == Mode::Raise) return 1;
    lua_pushnil(L);
    return 2;
  };
}

// The table of OID text to value (NULL values make no entry; of equal OIDs
// the later one wins).
Completion oid_map(std::vector<VarBind> bindings) {
  return [bindings = std::move(bindings)](lua_State* L) -> int {
    lua_createtable(L, 0, static_cast<int>(bindings.size()));
    for (const auto& vb : bindings) {
      const std::string key = snmp::format_oid(vb.oid);
      lua_pushlstring(L, key.data(), key.size());
      lua::push_value(L, vb.value);
      lua_settable(L, -3);
    }
    return 1;
  };
}

// The walk's pairs as a sequence of {oid, value}.
Completion oid_pairs(Mode mode, std::vector<VarBind> bindings) {
  return [mode, bindings = std::move(bindings)](lua_State* L) -> int {
    lua_createtable(L, static_cast<int>(bindings.size()), 0);
    int i = 0;
    for (const auto& vb : bindings) {
      lua_createtable(L, 2, 0);
      const std::string key = snmp::format_oid(vb.oid);
      lua_pushlstring(L, key.data(), key.size());
      lua_rawseti(L, -2, 1);
      lua::push_value(L, vb.value);
      lua_rawseti(L, -2, 2);
      lua_rawseti(L, -2, ++i);
    }
    if (mode == Mode::Raise) return 1;
    lua_pushnil(L);
    return 2;
  };
}

Completion with_nil(Mode mode, Completion table) {
  if (mode == Mode::Raise) return table;
  return [table = std::move(table)](lua_State* L) mutable -> int {
    table(L);
    lua_pushnil(L);
    return 2;
  };
}

bool is_no_such_name(const snmp::Error& e) {
  return e.kind() == snmp::Error::Kind::ErrorStatus && e.status() == snmp::kNoSuchName;
}

// The OID of `text`, counted in `charge` before it is made: a text has at
// most one arc more than it has dots, and the arcs' vector, as it grows,
// holds its old block and its new one at once. Then the count is the OID's
// own size.
std::optional<Oid> counted_oid(lua_State* L, std::string_view text, MemoryCharge& charge) {
  const auto dots = static_cast<std::size_t>(std::count(text.begin(), text.end(), '.'));
  const std::size_t most = 3 * (dots + 1) * sizeof(uint32_t);
  charge.add_or_raise(L, most);
  auto oid = snmp::parse_oid(text);
  charge.resize(charge.bytes() - most + (oid ? oid->capacity() * sizeof(uint32_t) : 0));  // less: fits
  return oid;
}

// The OIDs of `texts` (a text that is none makes no entry), each counted in
// `charge` as counted_oid does. The texts' own count then goes, as the texts
// go.
std::vector<Oid> parse_list(lua_State* L, std::vector<std::string> texts, MemoryCharge& charge) {
  std::vector<Oid> oids;
  charge.add_or_raise(L, texts.size() * sizeof(Oid));
  oids.reserve(texts.size());
  for (const auto& t : texts) {
    if (auto oid = counted_oid(L, t, charge)) oids.push_back(std::move(*oid));
  }
  const std::size_t copies = texts_bytes(texts);
  std::vector<std::string>().swap(texts);
  charge.resize(charge.bytes() - std::min(copies, charge.bytes()));
  return oids;
}

Operation completed(Completion done) {
  co_return done;
}

// --- get -------------------------------------------------------------------------

// `charge` counts the options' texts and the OID while the call runs.
Operation get_op(SnmpOptions options, Oid oid, [[maybe_unused]] MemoryCharge charge, Mode mode,
                 std::string name) {
  auto client = shared_client();
  if (!client) co_return raise_completion(client.error(), std::move(name));
  const std::vector<Oid> oids(1, oid);
  auto reply = co_await client->get(options, oids);
  // A version 1 agent answers an OID it does not have with noSuchName.
  if (!reply && is_no_such_name(reply.error())) co_return failure(mode, "no value for OID", std::move(name));
  if (!reply) co_return failure(mode, reply.error().display(), std::move(name));
  if (reply->empty() || reply->back().value.is_null())
    co_return failure(mode, "no value for OID", std::move(name));
  co_return success(mode, std::move(reply->back().value));
}

Operation get_front(Args& a, Mode mode) {
  a.table(1);
  const std::string_view oid_text = a.text_view(2);
  std::string name(a.name());
  MemoryCharge charge(job_of(a.state()));
  auto options = OptionsReader(a.state(), a.name(), charge).read();
  if (!options) return completed(failure(mode, options.error(), std::move(name)));
  auto oid = counted_oid(a.state(), oid_text, charge);
  if (!oid) return completed(failure(mode, "invalid OID", std::move(name)));
  return get_op(std::move(*options), std::move(*oid), std::move(charge), mode, std::move(name));
}

Operation getex_body(Args& a) {
  return get_front(a, Mode::Raise);
}
Operation get_safe_body(Args& a) {
  return get_front(a, Mode::Return);
}

// --- bulk reads ---------------------------------------------------------------------

// `charge` counts the options' texts and the OIDs while the call runs.
Operation get_bulk_op(SnmpOptions options, std::vector<Oid> oids, [[maybe_unused]] MemoryCharge charge,
                      std::string name) {
  auto client = shared_client();
  if (!client) co_return raise_completion(client.error(), std::move(name));
  const auto count = static_cast<uint32_t>(oids.size());
  auto reply = co_await client->get_bulk(options, oids, count, 1);
  if (!reply) co_return raise_completion(reply.error().display(), std::move(name));
  co_return oid_map(std::move(*reply));
}

Operation get_bulk_body(Args& a) {
  a.table(1);
  MemoryCharge charge(job_of(a.state()));
  auto texts = a.text_list(2, charge);
  std::string name(a.name());
  auto options = OptionsReader(a.state(), a.name(), charge).read();
  if (!options) a.fail(options.error());
  auto oids = parse_list(a.state(), std::move(texts), charge);
  return get_bulk_op(std::move(*options), std::move(oids), std::move(charge), std::move(name));
}

Operation get_bulk_v1_op(SnmpOptions options, std::vector<Oid> oids, [[maybe_unused]] MemoryCharge charge,
                         std::string name) {
  std::vector<VarBind> gathered;
  for (const auto& oid : oids) {
    auto client = shared_client();
    if (!client) co_return raise_completion(client.error(), std::move(name));
    const std::vector<Oid> one(1, oid);
    auto reply = co_await client->get(options, one);
    if (!reply && is_no_such_name(reply.error())) continue;  // no value: no entry
    if (!reply) co_return raise_completion(reply.error().display(), std::move(name));
    for (auto& vb : *reply) gathered.push_back(std::move(vb));
  }
  co_return oid_map(std::move(gathered));
}

Operation get_bulk_v1_body(Args& a) {
  a.table(1);
  MemoryCharge charge(job_of(a.state()));
  auto texts = a.text_list(2, charge);
  std::string name(a.name());
  auto options = OptionsReader(a.state(), a.name(), charge).read();
  if (!options) a.fail(options.error());
  auto oids = parse_list(a.state(), std::move(texts), charge);
  return get_bulk_v1_op(std::move(*options), std::move(oids), std::move(charge), std::move(name));
}

// --- walks ---------------------------------------------------------------------------

// The walk runs on the script thread, its entries charged to the job as
// they come (past the room: the memory error, not the walk's own cap), and
// what it keeps stays charged until the table is in its state; the
// operation ends before the job's context.
// `root_charge` counts the options' texts and the root OID while the call runs.
Operation walk_op(SnmpOptions options, Oid root, [[maybe_unused]] MemoryCharge root_charge, bool ordered,
                  Mode mode, JobContext& job, std::string name) {
  auto client = shared_client();
  if (!client) co_return raise_completion(client.error(), std::move(name));
  auto buffer = std::make_shared<BufferCharge>(job);
  // Version 1 walks by GETNEXT, version 2c by GETBULK; version 3 by the v3
  // engine's walk. Each ends at an OID that does not come after the last.
  // (No co_await inside ?: with g++ 12.)
  snmp::Result<std::vector<VarBind>> pairs;
  if (options.snmp_version == snmp::SnmpVersion::V1) {
    pairs = co_await client->walk(options, root, snmp::kWalkLimit, buffer);
  } else {
    pairs = co_await client->bulk_walk(options, root, snmp::kWalkLimit, buffer);
  }
  if (!pairs) {
    co_return buffer->refused() ? memory_error_completion()
                                : failure(mode, pairs.error().display(), std::move(name));
  }
  MemoryCharge charge(job);
  if (!charge.take_over(*buffer)) co_return memory_error_completion();
  Completion table =
      ordered ? oid_pairs(mode, std::move(*pairs)) : with_nil(mode, oid_map(std::move(*pairs)));
  co_return [table = std::move(table), charge = std::move(charge)](lua_State* L) mutable -> int {
    return table(L);
  };
}

Operation walk_front(Args& a, Mode mode) {
  a.table(1);
  const std::string_view oid_text = a.text_view(2);
  const bool ordered = lua_toboolean(a.state(), 3) != 0;
  std::string name(a.name());
  MemoryCharge charge(job_of(a.state()));
  auto options = OptionsReader(a.state(), a.name(), charge).read();
  if (!options) return completed(failure(mode, options.error(), std::move(name)));
  auto root = counted_oid(a.state(), oid_text, charge);
  if (!root) return completed(failure(mode, "invalid OID", std::move(name)));
  return walk_op(std::move(*options), std::move(*root), std::move(charge), ordered, mode, job_of(a.state()),
                 std::move(name));
}

Operation walkex_body(Args& a) {
  return walk_front(a, Mode::Raise);
}
Operation walk_safe_body(Args& a) {
  return walk_front(a, Mode::Return);
}

// No user or engine state outlives a request, so there is nothing to reset.
int reset_userdb_body(Args&) {
  return 0;
}

}  // namespace

void add_snmp_module(ApiBuilder& api) {
  api.module("snmp")
      .suspending("getex", &getex_body)
      .suspending("get_safe", &get_safe_body)
      .suspending("get_bulk", &get_bulk_body)
      .suspending("get_bulk_v1", &get_bulk_v1_body)
      .suspending("walkex", &walkex_body)
      .suspending("walk_safe", &walk_safe_body)
      .direct("reset_userdb", &reset_userdb_body);
}

}  // namespace va::script
