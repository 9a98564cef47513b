#include "script/src/runtime/modules.hpp"

namespace va::script {

void describe_api(ApiBuilder& api) {
  add_global_functions(api);
  add_time_module(api);
  add_uuid_module(api);
  add_standard_additions(api);
}

}  // namespace va::script
