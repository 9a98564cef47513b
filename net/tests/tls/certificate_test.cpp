/*
 * Tests describe_certificate, which turns a certificate's DER bytes into an X509Info of texts, and
 * the JSON that WebCertificateResult::serialize writes from it. Each certificate is built from a
 * CertSpec with make_cert and der_of, so every expected text traces back to a spec field.
 */
#include "net/src/tls/certificate.hpp"

#include <gtest/gtest.h>

#include "net/tests/tls/cert_factory.hpp"

namespace va::net::tls {
namespace {

using namespace testing;

TEST(CertificateDescription, EveryFieldAndTheJsonText) {
  auto key = new_key();
  CertSpec spec;
  // The true flag puts the second OU in one set with the first, written "OU=a + OU=b"; the quotes
  // inside O pass through unchanged.
  spec.subject = {{"C", "DE"}, {"O", "Org \"quoted\""}, {"CN", "host"}, {"OU", "a"}, {"OU", "b", true}};
  // The leading zero byte is kept: each byte becomes a lower-case hex pair and the pairs are
  // joined by ':', giving "00:ff:01".
  spec.serial = {0x00, 0xFF, 0x01};
  spec.not_before_text = "20250301080509Z";
  spec.not_after_text = "20491231235959Z";
  spec.alt_names = "DNS:host,DNS:*.host,IP:192.0.2.1,IP:2001:db8::1,email:a@b";
  auto cert = make_cert(spec, key.get());
  auto info = describe_certificate(der_of(cert.get()));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->version, 2u);
  EXPECT_EQ(info->serial, "00:ff:01");
  EXPECT_EQ(info->signature_algorithm, "1.2.840.10045.4.3.2");
  EXPECT_EQ(info->public_key_algorithm, "1.2.840.10045.2.1");
  EXPECT_EQ(info->subject, "C=DE, O=Org \"quoted\", CN=host, OU=a + OU=b");
  // With no issuer given, make_cert signs with the subject's own key, so issuer and subject are
  // the same name.
  EXPECT_EQ(info->issuer, info->subject);
  // A one-digit day is padded to two places ("Mar  1"), and the timestamp is the same UTC instant
  // in seconds since 1970.
  EXPECT_EQ(info->not_before, (CertTime{"Mar  1 08:05:09 2025 +00:00", 1740816309}));
  EXPECT_EQ(info->not_after, (CertTime{"Dec 31 23:59:59 2049 +00:00", 2524607999}));
  EXPECT_EQ(info->alternative_names,
            (std::vector<std::string>{"host", "*.host", "192.0.2.1", "2001:db8::1", "a@b"}));

  WebCertificateResult result{*info, Verdict::ValidButSelfSigned, ""};
  // The JSON keeps its own field order, with issuer before the times and subject after them, and
  // escapes the quotes in O as \".
  EXPECT_EQ(
      result.serialize(),
      "{\"x509\":{\"version\":2,\"serial\":\"00:ff:01\",\"signature_algorithm\":\"1.2.840.10045.4.3.2\","
      "\"issuer\":\"C=DE, O=Org \\\"quoted\\\", CN=host, OU=a + OU=b\","
      "\"not_before\":{\"value\":\"Mar  1 08:05:09 2025 +00:00\",\"timestamp\":1740816309},"
      "\"not_after\":{\"value\":\"Dec 31 23:59:59 2049 +00:00\",\"timestamp\":2524607999},"
      "\"subject\":\"C=DE, O=Org \\\"quoted\\\", CN=host, OU=a + OU=b\","
      "\"public_key_algorithm\":\"1.2.840.10045.2.1\","
      "\"alternative_names\":[\"host\",\"*.host\",\"192.0.2.1\",\"2001:db8::1\",\"a@b\"]},"
      "\"result\":{\"value\":\"valid-but-self-signed\",\"message\":\"\"}}");
}

TEST(CertificateDescription, TimesBefore1970AreNegative) {
  auto key = new_key();
  CertSpec spec;
  spec.subject = {{"CN", "old"}};
  spec.not_before_text = "19650101000000Z";
  auto info = describe_certificate(der_of(make_cert(spec, key.get()).get()));
  ASSERT_TRUE(info);
  // A time before 1970 gives a negative timestamp; it is neither clamped nor refused.
  EXPECT_EQ(info->not_before, (CertTime{"Jan  1 00:00:00 1965 +00:00", -157766400}));
}

TEST(CertificateDescription, NameValuesByType) {
  struct Case {
    const char* name;
    NameEntry entry;
    std::string text;
  };
  // Each entry carries its ASN.1 string type or a default; every type comes out as UTF-8, so the
  // two-bytes-per-character BMP value reads "hü", and emailAddress is written as Email.
  const Case cases[] = {
      {"utf8", {"CN", "M\xC3\xBCller"}, "CN=M\xC3\xBCller"},
      {"bmp", {"CN", std::string("\x00h\x00\xFC", 4), false, V_ASN1_BMPSTRING}, "CN=h\xC3\xBC"},
      {"printable", {"C", "DE", false, V_ASN1_PRINTABLESTRING}, "C=DE"},
      {"registry name", {"serialNumber", "42"}, "serialNumber=42"},
      {"email", {"emailAddress", "a@b", false, V_ASN1_IA5STRING}, "Email=a@b"},
      {"dc", {"DC", "example", false, V_ASN1_IA5STRING}, "DC=example"},
  };
  for (const auto& c : cases) {
    auto key = new_key();
    CertSpec spec;
    spec.subject = {c.entry};
    auto info = describe_certificate(der_of(make_cert(spec, key.get()).get()));
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->subject, c.text) << c.name;
  }
}

TEST(CertificateDescription, GarbageIsAParsingError) {
  std::vector<uint8_t> junk = {0x30, 0x03, 0x02, 0x01};
  auto info = describe_certificate(junk);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().starts_with("Parsing Error: ")) << info.error();
  // Empty input is refused as well.
  EXPECT_FALSE(describe_certificate({}));
}

TEST(CertificateDescription, JsonEscapes) {
  EXPECT_EQ(json_string("a\"b\\c\b\f\n\r\t\x01/\xC3\xA9"), "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001/\xC3\xA9\"");
}

}  // namespace
}  // namespace va::net::tls
