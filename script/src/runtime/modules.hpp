// The functions through which each part of the script API adds its entries
// to the API description; `describe_api` (modules.cpp) calls them in order.
// A new module brings one such function and one line in modules.cpp.
#pragma once

#include "script/src/api/api.hpp"

namespace va::script {

// The process-wide description, built on first use by `describe_api`.
const ApiBuilder& api_description();
// Calls every module's function that adds its entries.
void describe_api(ApiBuilder& api);

// now, sleep, signal, with_timeout, update_source_args.
void add_global_functions(ApiBuilder& api);
// time.now, time.parse.
void add_time_module(ApiBuilder& api);
// uuid.uuid4.
void add_uuid_module(ApiBuilder& api);
// string.split, string.trim, table.contains.
void add_standard_additions(ApiBuilder& api);

// The body of `now`, shared with `time.now`.
int time_now(Args& a);

}  // namespace va::script
