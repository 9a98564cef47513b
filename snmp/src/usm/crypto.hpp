// The cryptography of the user-based security model: password-to-key and key
// localisation, HMAC-MD5-96 / HMAC-SHA-96, CBC-DES and CFB128-AES-128.
//
// Everything runs on a library context of our own with the default and the
// legacy provider loaded into it (single DES lives only in the legacy one),
// so the process-wide default context and its configuration stay untouched.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace va::snmp::usm {

enum class Digest : uint8_t { MD5, SHA1 };
enum class Cipher : uint8_t { DES, AES128 };

using Octets = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// 16 for MD5, 20 for SHA-1.
std::size_t digest_size(Digest d);
inline constexpr std::size_t kMacSize = 12;

// The pass phrase stretched to 1,048,576 octets and digested (Ku). An empty
// pass phrase has no key.
std::expected<Octets, std::string> password_to_key(Digest d, std::string_view password);
// Ku localised to an engine: digest(Ku || engine id || Ku).
std::expected<Octets, std::string> localize_key(Digest d, ByteView ku, ByteView engine_id);
// password_to_key + localize_key, with Ku taken from a bounded process-wide
// cache keyed by digest and a hash of the pass phrase (the pass phrase itself
// is not kept).
std::expected<Octets, std::string> localized_key(Digest d, std::string_view password, ByteView engine_id);

// The first 12 octets of HMAC(key, data).
std::expected<std::array<uint8_t, kMacSize>, std::string> hmac96(Digest d, ByteView key, ByteView data);

// DES: key = first 8 octets of the privacy key, pre-IV the next 8, IV =
// salt XOR pre-IV; the plaintext is padded with zero octets to a multiple of
// 8. AES-128-CFB: key = first 16 octets, IV given whole.
std::expected<Octets, std::string> des_encrypt(ByteView priv_key, ByteView salt, ByteView plaintext);
std::expected<Octets, std::string> des_decrypt(ByteView priv_key, ByteView salt, ByteView ciphertext);
std::expected<Octets, std::string> aes_encrypt(ByteView priv_key, ByteView iv, ByteView plaintext);
std::expected<Octets, std::string> aes_decrypt(ByteView priv_key, ByteView iv, ByteView ciphertext);

// Random octets from the context's generator.
bool random_fill(std::span<uint8_t> out);

// True when both HMAC digests and both ciphers could be fetched (the legacy
// provider is present).
bool crypto_available();

}  // namespace va::snmp::usm
