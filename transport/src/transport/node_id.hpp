// Node identities: a NodeId is the 32-byte Ed25519 public key that names a
// peer; a SecretKey is the key pair an endpoint draws fresh at every bind.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "transport/src/transport/error.hpp"

namespace va::transport {

class NodeId {
 public:
  static constexpr std::size_t size = 32;

  // Accepts exactly 32 bytes that form a valid Ed25519 point; anything else
  // is a key error.
  static std::expected<NodeId, TransportError> from_bytes(std::span<const std::uint8_t> bytes);

  // The transport's text form: exactly 64 characters are lower-case
  // hexadecimal; any other text is read, upper-cased, as unpadded base32.
  static std::expected<NodeId, TransportError> parse(std::string_view text);

  const std::array<std::uint8_t, size>& bytes() const { return bytes_; }
  // 64 lower-case hexadecimal digits.
  std::string to_hex() const;
  std::string display() const { return to_hex(); }

  bool operator==(const NodeId&) const = default;
  auto operator<=>(const NodeId&) const = default;

 private:
  friend class SecretKey;
  std::array<std::uint8_t, size> bytes_{};
};

// Strict hexadecimal decoding, shared by every reader of hex text: only
// "0123456789abcdef", length checked first. Errors read
// "Invalid hex string: invalid length at P" / "... invalid symbol at P".
std::expected<std::string, std::string> decode_hex(std::string_view text);

class SecretKey {
 public:
  // A fresh key pair from the operating system's random source.
  static SecretKey generate();
  // The key pair of a 32-byte Ed25519 seed.
  static SecretKey from_seed(std::span<const std::uint8_t, 32> seed);

  const NodeId& public_key() const { return public_; }
  const std::array<std::uint8_t, 32>& seed() const { return seed_; }
  // Detached Ed25519 signature (64 bytes) over `message`.
  std::array<std::uint8_t, 64> sign(std::string_view message) const;

  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

 private:
  SecretKey() = default;
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 64> expanded_{};
  NodeId public_;
};

// Checks a detached Ed25519 signature by `key` over `message`.
bool verify_signature(const NodeId& key, std::string_view message, std::span<const std::uint8_t> signature);

}  // namespace va::transport
