/*
 * Registers the Http kind under SourceType::Http, pairing HttpArgs with run_http.
 */
#include "collector/src/kinds/http/kind.hpp"

#include "collector/src/kinds/http/run.hpp"
#include "collector/src/source/source.hpp"
#include "collector/src/source/wired.hpp"

namespace va {

void register_http(SourceFactory& factory) {
  factory.set(SourceType::Http, wire_kind<HttpArgs>(&run_http));
}

}  // namespace va
