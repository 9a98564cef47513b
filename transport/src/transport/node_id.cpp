/*
 * Implements Ed25519 identities on libsodium: node ids are parsed from hex or base32 text, key
 * pairs are derived from seeds, and detached signatures are made and checked. Each entry point
 * that uses libsodium first runs ensure_sodium, so callers need no set-up. Both text forms are
 * decoded to raw bytes that from_bytes then checks for length and point validity.
 */
#include "transport/src/transport/node_id.hpp"

#include <sodium.h>

#include <fmt/format.h>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "core/src/codec/hex.hpp"

namespace va::transport {
namespace {

// Initialises libsodium once per process through a function-local static; if that one attempt
// failed, every later call throws. A return of 1 (already initialised) also counts as ready.
void ensure_sodium() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

// Only lower-case digits are accepted, so upper case yields -1 and a symbol error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// RFC 4648 base32 without padding; `text` is already upper case.
std::expected<std::string, std::string> decode_base32(std::string_view text) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto pos = alphabet.find(text[i]);
    if (pos == std::string_view::npos) return std::unexpected(fmt::format("invalid base32 symbol at {}", i));
    // Each symbol adds 5 bits, and a byte is emitted whenever 8 or more are pending, taken from
    // the top of the pending bits. A 52-symbol id carries 260 bits: 32 bytes out, 4 bits left
    // over.
    buffer = (buffer << 5) | static_cast<std::uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  // Leftover bits must be padding zeros and fewer than one symbol's worth.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0)
    return std::unexpected(std::string("invalid base32 length"));
  return out;
}

}  // namespace

std::expected<std::string, std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) {
    // The length error names the last character, so "abc" reports position 2.
    return std::unexpected(fmt::format("Invalid hex string: invalid length at {}", text.size() - 1));
  }
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    if (hi < 0) return std::unexpected(fmt::format("Invalid hex string: invalid symbol at {}", i));
    int lo = hex_value(text[i + 1]);
    if (lo < 0) return std::unexpected(fmt::format("Invalid hex string: invalid symbol at {}", i + 1));
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::expected<NodeId, TransportError> NodeId::from_bytes(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  if (bytes.size() != size) {
    return std::unexpected(
        TransportError::key(fmt::format("invalid public key length: {} bytes", bytes.size())));
  }
  // The length is checked first because the point check reads exactly 32 bytes.
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) {
    return std::unexpected(TransportError::key("invalid public key: not a valid Ed25519 point"));
  }
  NodeId id;
  std::memcpy(id.bytes_.data(), bytes.data(), size);
  return id;
}

std::expected<NodeId, TransportError> NodeId::parse(std::string_view text) {
  std::expected<std::string, std::string> raw;
  // Exactly 64 characters always take the hex path and are never read as base32.
  if (text.size() == 2 * size) {
    raw = decode_hex(text);
  } else {
    std::string upper(text);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    raw = decode_base32(upper);
  }
  if (!raw) return std::unexpected(TransportError::key(raw.error()));
  return from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size()));
}

std::string NodeId::to_hex() const {
  return codec::hex_encode(bytes_);
}

SecretKey SecretKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  auto key = from_seed(seed);
  // The stack copy of the seed is wiped; the key keeps its own copy.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SecretKey SecretKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  SecretKey key;
  std::memcpy(key.seed_.data(), seed.data(), 32);
  // Fills the 32-byte public key and the 64-byte libsodium secret key that sign uses; the seed
  // stays for TLS key set-up.
  crypto_sign_seed_keypair(key.public_.bytes_.data(), key.expanded_.data(), key.seed_.data());
  return key;
}

SecretKey::~SecretKey() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(expanded_.data(), expanded_.size());
}

std::array<std::uint8_t, 64> SecretKey::sign(std::string_view message) const {
  std::array<std::uint8_t, 64> sig;
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), expanded_.data());
  return sig;
}

bool verify_signature(const NodeId& key, std::string_view message, std::span<const std::uint8_t> signature) {
  ensure_sodium();
  // A wrong-length signature is refused here because the libsodium check reads exactly 64 bytes.
  if (signature.size() != 64) return false;
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.bytes().data()) == 0;
}

}  // namespace va::transport
