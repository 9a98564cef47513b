// The `system` table: what the machine says about itself (operating system,
// host name, IP addresses) and the agent's identity. Every call asks the
// system again; a fact it does not give reads "unknown".
#include <string>

#include "collector/src/agent_info/agent_info.hpp"
#include "platform/src/sysinfo/sysinfo.hpp"
#include "script/src/core_modules/core_modules.hpp"

namespace va::script {

namespace {

void set_field(lua_State* L, const char* key, const std::optional<std::string>& text) {
  const std::string& value = text ? *text : std::string("unknown");
  lua_pushlstring(L, value.data(), value.size());
  lua_setfield(L, -2, key);
}

int env(Args& a) {
  lua_State* L = a.state();
  const std::optional<AgentInfo> info = agent_info()->get();
  lua_createtable(L, 0, 5);
  // Scripts branch on this field to pick commands and paths: it names the
  // system this build runs on, so a Linux host never takes a Windows path.
  lua_pushliteral(L, "linux");
  lua_setfield(L, -2, "os_type");
  set_field(L, "os_name", platform::os_name());
  set_field(L, "os_version", platform::os_release_number());
  set_field(L, "kernel_version", platform::kernel_version());
  if (info) {
    lua_createtable(L, 0, 2);
    lua_pushlstring(L, info->uuid.data(), info->uuid.size());
    lua_setfield(L, -2, "uuid");
    lua_pushlstring(L, info->version.data(), info->version.size());
    lua_setfield(L, -2, "version");
    lua_setfield(L, -2, "agent");
  }
  return 1;
}

int hostname(Args& a) {
  const std::string name = platform::host_name().value_or("unknown");
  lua_pushlstring(a.state(), name.data(), name.size());
  return 1;
}

// The plain text of an address: IPv6 without its zone, as RFC 5952 writes it.
std::string address_text(const asio::ip::address& address) {
  if (address.is_v6()) return asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
  return address.to_string();
}

int networks(Args& a) {
  lua_State* L = a.state();
  lua_newtable(L);
  int n = 0;
  for (const auto& itf : platform::network_interfaces()) {
    for (const auto& address : itf.addresses) {
      if (platform::is_loopback_address(address)) continue;
      const std::string text = address_text(address);
      lua_pushlstring(L, text.data(), text.size());
      lua_rawseti(L, -2, ++n);
    }
  }
  return 1;
}

}  // namespace

void add_system_module(ApiBuilder& api) {
  api.module("system").direct("env", &env).direct("hostname", &hostname).direct("networks", &networks);
}

}  // namespace va::script
