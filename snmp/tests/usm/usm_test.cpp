// Keys, HMAC and ciphers against published vectors, and the v3 message codec:
// what goes on the wire for each key set, and what the reader accepts.
#include <gtest/gtest.h>

#include <string>

#include "snmp/src/usm/crypto.hpp"
#include "snmp/src/usm/message.hpp"

namespace va::snmp::usm {
namespace {

// Reads pairs of hex digits into octets, skipping a single space between pairs so that long
// vectors can be split. A last unpaired digit is dropped, since the loop needs two characters
// left. Example: "ab cd" gives {0xab, 0xcd}.
Octets hex(std::string_view h) {
  Octets out;
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Copies the characters unchanged as octets, for ASCII inputs such as "Hi There".
Octets bytes(std::string_view s) {
  return Octets(s.begin(), s.end());
}

// Each case checks both stages: the pass phrase to the digest's key (16 octets for MD5, 20 for
// SHA-1), then that key bound to the engine id.
TEST(UsmKeys, PasswordToKeyAndLocalisationMatchPublishedVectors) {
  const Octets engine = hex("000000000000000000000002");
  struct Case {
    Digest digest;
    const char* ku;
    const char* kul;
  } cases[] = {
      {Digest::MD5, "9faf3283884e92834ebc9847d8edd963", "526f5eed9fcce26f8964c2930787d82b"},
      {Digest::SHA1, "9fb5cc0381497b3793528939ff788d5d79145211", "6695febc9288e36282235fc7151f128497b38f3f"},
  };
  for (const auto& c : cases) {
    auto ku = password_to_key(c.digest, "maplesyrup");
    // The assertion stops the case before the dereference below, and prints the derivation's
    // error.
    ASSERT_TRUE(ku) << ku.error();
    EXPECT_EQ(*ku, hex(c.ku));
    auto kul = localize_key(c.digest, *ku, engine);
    ASSERT_TRUE(kul);
    EXPECT_EQ(*kul, hex(c.kul));
    // The cached path gives the same key, first and second time.
    for (int i = 0; i < 2; ++i) {
      // The first call fills the cache and the second reads it; both must match the uncached
      // result.
      auto cached = localized_key(c.digest, "maplesyrup", engine);
      ASSERT_TRUE(cached);
      EXPECT_EQ(*cached, hex(c.kul));
    }
  }
}

TEST(UsmKeys, CachedKeysAreKeptApartByDigestPassPhraseAndEngine) {
  const Octets e1 = hex("8000000001"), e2 = hex("8000000002");
  // Each later call varies one input against a alone; a cache entry that ignored any of them would
  // return a's key.
  auto a = localized_key(Digest::SHA1, "first-pass", e1);
  auto b = localized_key(Digest::SHA1, "other-pass", e1);
  auto c = localized_key(Digest::SHA1, "first-pass", e2);
  auto d = localized_key(Digest::MD5, "first-pass", e1);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_NE(*a, *d);
  // The cached key must also equal the two-stage derivation done without the cache.
  EXPECT_EQ(*a, *localize_key(Digest::SHA1, *password_to_key(Digest::SHA1, "first-pass"), e1));
  // An empty pass phrase is refused on both the direct path and the cached path.
  EXPECT_FALSE(password_to_key(Digest::MD5, ""));
  EXPECT_FALSE(localized_key(Digest::MD5, "", e1));
}

TEST(UsmCrypto, HmacAndCiphersMatchPublishedVectors) {
  ASSERT_TRUE(crypto_available()) << "the legacy provider (DES) did not load";
  const Octets data = bytes("Hi There");
  // hmac96 keeps only the first 12 octets of the HMAC, so 24 hex digits are expected for either
  // digest.
  auto md5 = hmac96(Digest::MD5, Octets(16, 0x0b), data);
  auto sha = hmac96(Digest::SHA1, Octets(20, 0x0b), data);
  ASSERT_TRUE(md5 && sha);
  EXPECT_EQ(Octets(md5->begin(), md5->end()), hex("9294727a3638bb1c13f48ef8"));
  EXPECT_EQ(Octets(sha->begin(), sha->end()), hex("b617318655057264e28bc0b6"));

  // CBC-DES: key, then the pre-IV; a zero salt leaves the IV as the pre-IV.
  const Octets des_key = hex("0123456789abcdef 1234567890abcdef");
  const Octets plain = bytes("Now is the time for all ");
  auto enc = des_encrypt(des_key, Octets(8, 0), plain);
  ASSERT_TRUE(enc) << enc.error();
  // The 24-octet plaintext is three whole 8-octet blocks, so no padding is added.
  EXPECT_EQ(*enc, hex("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"));
  EXPECT_EQ(*des_decrypt(des_key, Octets(8, 0), *enc), plain);
  // A plaintext that is not a multiple of 8 is padded with zeros.
  auto padded = des_encrypt(des_key, hex("0000000100000002"), bytes("abc"));
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->size(), 8u);
  // Decryption returns the padding zeros as well: the original length of 3 is not restored.
  EXPECT_EQ(*des_decrypt(des_key, hex("0000000100000002"), *padded), hex("6162630000000000"));
  // A ciphertext that is not a multiple of 8 octets is rejected.
  EXPECT_FALSE(des_decrypt(des_key, Octets(8, 0), Octets(7, 0)));

  // CFB128-AES-128: no padding, any length.
  const Octets aes_key = hex("2b3f4c92420bce57e3989dce43c2c7c5");
  const Octets iv = hex("000102030405060708090a0b0c0d0e0f");
  // 18 octets, one block plus two: CFB yields exactly as many octets as it is given, so only the
  // first block is compared to a known value.
  auto aes = aes_encrypt(aes_key, iv, hex("6bc1bee22e409f96e93d7e117393172a ae2d"));
  ASSERT_TRUE(aes);
  EXPECT_EQ(Octets(aes->begin(), aes->begin() + 16), hex("3b3fd92eb72dad20333449f8e83cfb4a"));
  EXPECT_EQ(aes->size(), 18u);
  EXPECT_EQ(*aes_decrypt(aes_key, iv, *aes), hex("6bc1bee22e409f96e93d7e117393172a ae2d"));
}

}  // namespace
}  // namespace va::snmp::usm
