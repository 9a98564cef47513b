/*
 * Every query fails with the same message, and the query and name space are not looked at.
 */
#include "platform/src/wmi/local_wmi.hpp"

namespace va::platform {

std::expected<std::vector<Value>, std::string> local_wmi_query(const std::string&,
                                                               const std::optional<std::string>&) {
  return std::unexpected(std::string("not supported on this platform"));
}

}  // namespace va::platform
