// The core module tables of the script API. Each function adds one table's
// host functions (and the named values they need) to the API description;
// describe_api (runtime/modules.cpp) calls them.
#pragma once

#include "script/src/api/api.hpp"

namespace va::script {

// log.set_ident, log.debug, log.info, log.warn, log.error.
void add_log_module(ApiBuilder& api);
// store.put_global ... store.delete, and the named value "store".
void add_store_module(ApiBuilder& api);
// registry.put, registry.get, registry.delete, and the named value "registry".
void add_registry_module(ApiBuilder& api);
// system.env, system.hostname, system.networks.
void add_system_module(ApiBuilder& api);
// json.encode, json.decode.
void add_json_module(ApiBuilder& api);
// process.exec.
void add_process_module(ApiBuilder& api);
// cache.get, cache.put, cache.delete, cache.mark_pending, and the named
// value "cache" (whose first use starts the purge task).
void add_cache_module(ApiBuilder& api);

}  // namespace va::script
