// Node ids and their text forms, signatures, and relay URLs.
#include <gtest/gtest.h>

#include "core/src/codec/hex.hpp"
#include "transport/src/transport/node_id.hpp"
#include "transport/src/transport/relay_url.hpp"

namespace va::transport {
namespace {

// A 32-byte value becomes a node id only if it decodes to an acceptable Ed25519 point; the neutral
// element and a non-canonical y are both refused with the Key kind, and a wrong length is reported
// with its byte count.
TEST(NodeId, OnlyValidEd25519PointsAreKeys) {
  auto key = SecretKey::generate().public_key();
  EXPECT_TRUE(NodeId::from_bytes(key.bytes()).has_value());
  // Byte 0 is 1 and the rest are 0, which encodes y = 1.
  std::array<std::uint8_t, 32> identity{1};  // the neutral element: small order
  std::array<std::uint8_t, 32> not_on_curve{};
  not_on_curve.fill(0xff);
  not_on_curve[31] = 0x7f;  // y = 2^255 - 1 is not canonical
  for (auto bytes : {identity, not_on_curve}) {
    auto id = NodeId::from_bytes(bytes);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().kind, TransportError::Kind::Key);
    EXPECT_EQ(id.error().display(), "invalid public key: not a valid Ed25519 point");
  }
  std::array<std::uint8_t, 31> short_key{};
  EXPECT_EQ(NodeId::from_bytes(short_key).error().display(), "invalid public key length: 31 bytes");
}

TEST(NodeId, TextFormsOfTheSameKey) {
  auto key = SecretKey::generate().public_key();
  auto hex = key.to_hex();
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(NodeId::parse(hex), key);
  EXPECT_EQ(hex, codec::hex_encode(key.bytes()));

  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Only a key whose hex contains a letter from a to f differs from its upper-case form.
  if (upper != hex) {
    EXPECT_FALSE(NodeId::parse(upper).has_value()) << "64 characters must be lower-case hex";
  }

  // Builds the unpadded base32 form by hand, pushing 8 bits per byte and taking 5 per character;
  // 32 bytes are 256 bits, so 51 characters use 255 bits and one bit is left over.
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string base32;
  // buffer is unsigned, so bits shifted past 32 are simply dropped; only the low bits still
  // waiting to be emitted matter.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (auto b : key.bytes()) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) base32 += alphabet[(buffer >> (bits -= 5)) & 31];
  }
  // The remaining bit is shifted up by 4 to fill a last character, making 52 in all.
  base32 += alphabet[(buffer << (5 - bits)) & 31];
  std::string lower = base32;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  // Base32 is accepted in either case, unlike hex.
  EXPECT_EQ(NodeId::parse(base32), key);
  EXPECT_EQ(NodeId::parse(lower), key);
  // A 53rd character, or a character outside the alphabet such as '1', is refused.
  EXPECT_FALSE(NodeId::parse(base32 + "A").has_value());
  EXPECT_FALSE(NodeId::parse(base32.substr(0, 51) + "1").has_value());
}

TEST(SecretKey, SignaturesVerifyOnlyForTheirKeyAndText) {
  auto key = SecretKey::generate();
  auto other = SecretKey::generate();
  auto sig = key.sign("varrelay-listen:abc");
  EXPECT_TRUE(verify_signature(key.public_key(), "varrelay-listen:abc", sig));
  EXPECT_FALSE(verify_signature(key.public_key(), "varrelay-listen:abd", sig));
  EXPECT_FALSE(verify_signature(other.public_key(), "varrelay-listen:abc", sig));
  EXPECT_NE(SecretKey::generate().public_key(), key.public_key()) << "a fresh key every time";
  // The seed alone rebuilds the same key pair.
  EXPECT_EQ(SecretKey::from_seed(key.seed()).public_key(), key.public_key());
}

// Without a port, https means 443 and http means 80; IPv6 hosts lose their brackets, and the
// parsed URL prints back to text that parses to the same value.
TEST(RelayUrl, ParsesSchemesHostsAndPorts) {
  struct Case {
    const char* text;
    bool tls;
    const char* host;
    std::uint16_t port;
  };
  const Case good[] = {
      {"https://relay.varnel.invalid:443", true, "relay.varnel.invalid", 443},
      {"https://relay.example", true, "relay.example", 443},
      {"http://127.0.0.1", false, "127.0.0.1", 80},
      {"http://127.0.0.1:8080/", false, "127.0.0.1", 8080},
      {"http://[::1]:9000", false, "::1", 9000},
      {"https://[::1]", true, "::1", 443},
  };
  for (const auto& c : good) {
    auto url = RelayUrl::parse(c.text);
    ASSERT_TRUE(url.has_value()) << c.text;
    EXPECT_EQ(url->tls, c.tls) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(RelayUrl::parse(url->to_string()), url) << c.text;
  }
  // Refused: an unknown or missing scheme, an empty host, an empty or non-numeric port, port 0 or
  // above 65535, an unclosed bracket, a path beyond "/", and user info.
  for (const char* bad :
       {"ftp://x", "relay:443", "http://", "http://host:", "http://host:0", "http://host:65536",
        "http://host:12ab", "http://[::1", "http://host/path", "http://user@host"}) {
    EXPECT_FALSE(RelayUrl::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace va::transport
