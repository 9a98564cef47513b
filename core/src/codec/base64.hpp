// Standard base64 (RFC 4648 section 4: A-Z a-z 0-9 + /, "=" padding), as the
// event cache writes its lines and HTTP credentials and WebSocket keys are
// sent. The decoder is strict: canonical padding only, and no set bits after
// the last whole byte.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace va::codec {

std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// The error is the decoder's text for the log.
std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace va::codec
