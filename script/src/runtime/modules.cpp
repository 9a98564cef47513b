/*
 * Builds the script API description by running every module's adding function, in a fixed order,
 * on one builder that is made once and shared by the process.
 */
#include "script/src/runtime/modules.hpp"

#include "script/src/core_modules/core_modules.hpp"
#include "script/src/device_modules/device_modules.hpp"
#include "script/src/net_modules/net_modules.hpp"

namespace va::script {

const ApiBuilder& api_description() {
  // A function-local static, so the first call builds it once (the language makes that start safe
  // across threads) and every later call returns the same builder.
  static const ApiBuilder api = [] {
    ApiBuilder b;
    describe_api(b);
    return b;
  }();
  return api;
}

void describe_api(ApiBuilder& api) {
  add_global_functions(api);
  add_time_module(api);
  add_uuid_module(api);
  add_standard_additions(api);
  add_http_module(api);
  add_tcp_module(api);
  add_dns_module(api);
  add_ws_module(api);
  // The core modules; the store, registry and cache named values are set in
  // this order.
  add_store_module(api);
  add_registry_module(api);
  add_cache_module(api);
  add_log_module(api);
  add_json_module(api);
  add_process_module(api);
  add_system_module(api);
  add_ssh_module(api);
  add_ping_module(api);
  add_snmp_module(api);
  add_wmi_module(api);
}

}  // namespace va::script
