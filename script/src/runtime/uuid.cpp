// The `uuid` module: uuid.uuid4, a random version-4 UUID in its text form.
#include <array>
#include <cstddef>
#include <string>

#include "core/src/codec/uuid.hpp"
#include "platform/src/os/random.hpp"
#include "script/src/api/api.hpp"
#include "script/src/runtime/modules.hpp"

namespace va::script {

namespace {

int uuid4_body(Args& a) {
  std::array<std::byte, 16> bytes;
  if (auto ec = platform::random_bytes(bytes)) a.fail("random source failed: " + ec.message());
  const std::string text = codec::uuid_v4_text(bytes);
  lua_pushlstring(a.state(), text.data(), text.size());
  return 1;
}

}  // namespace

void add_uuid_module(ApiBuilder& api) {
  api.module("uuid").direct("uuid4", &uuid4_body);
}

}  // namespace va::script
