// The `uuid` module: uuid.uuid4, a random version-4 UUID in its text form.
#include <array>
#include <cstddef>
#include <string>

#include "platform/src/os/random.hpp"
#include "script/src/api/api.hpp"
#include "script/src/runtime/modules.hpp"

namespace va::script {

namespace {

int uuid4_body(Args& a) {
  std::array<std::byte, 16> bytes;
  if (auto ec = platform::random_bytes(bytes)) a.fail("random source failed: " + ec.message());
  bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};
  bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    auto b = std::to_integer<unsigned>(bytes[i]);
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  lua_pushlstring(a.state(), text.data(), text.size());
  return 1;
}

}  // namespace

void add_uuid_module(ApiBuilder& api) {
  api.module("uuid").direct("uuid4", &uuid4_body);
}

}  // namespace va::script
