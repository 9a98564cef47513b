// The update protocol's message: sent bare, one per frame, as a variant index
// (varint) and the variant's fields in order. Texts and byte strings carry a
// varint length; `size` is a varint. Decoding stops after the last field
// (further bytes are ignored); a truncated payload, an over-long varint, an
// index above 2 or text that is not UTF-8 is an error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/src/wire/error.hpp"

namespace va::update {

// The application protocol of the update connection.
inline constexpr std::string_view UPDATE_ALPN = "varnel/update/0";

struct RequestUpdate {
  std::string binary_name;
  std::string triple;
  std::string current_version;
  bool operator==(const RequestUpdate&) const = default;
};

struct NoUpdateAvailable {
  bool operator==(const NoUpdateAvailable&) const = default;
};

struct UpdateStart {
  std::vector<std::uint8_t> sha256_hash;  // a match needs exactly 32 bytes
  std::uint64_t size = 0;                 // file bytes that follow
  bool operator==(const UpdateStart&) const = default;
};

using UpdateMessage = std::variant<RequestUpdate, NoUpdateAvailable, UpdateStart>;

std::vector<std::uint8_t> encode_update_message(const UpdateMessage& message);
wire::Result<UpdateMessage> decode_update_message(std::span<const std::uint8_t> payload);

// The debug form used in log records:
//   RequestUpdate { binary_name: "varagent", triple: "...", current_version: "1.0.28" }
//   NoUpdateAvailable
//   UpdateStart { sha256_hash: [1, 2, 3], size: 300 }
std::string debug(const UpdateMessage& message);

}  // namespace va::update
