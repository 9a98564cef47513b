// libFuzzer target for the description of a server's certificate (DER as
// any server may send it). It either fails with the parser's error text, or
// gives a description whose texts are all valid UTF-8 and whose JSON result
// reads back as JSON with the same texts. The serial is lower-case hex pairs
// joined by ':', a time that was read writes its own timestamp, and the
// result stays within a fixed multiple of the input's size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/src/value/utf8.hpp"
#include "core/src/value/value.hpp"
#include "core/tests/support/fuzz_check.hpp"
#include "net/src/tls/certificate.hpp"

namespace {

namespace tls = va::net::tls;

using va::fuzz::fail;

bool is_serial(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() % 3 != 2) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

void same_text(const va::Object& object, std::string_view key, std::string_view expected) {
  const va::Value* value = object.find(key);
  if (value == nullptr || value->as_str() != expected) fail("a field of the JSON reads back otherwise", key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto described = tls::describe_certificate(std::span<const uint8_t>(data, size));
  if (!described) {
    if (!described.error().starts_with("Parsing Error: "))
      fail("an error without its prefix", described.error());
    return 0;
  }
  const tls::X509Info& info = *described;
  if (!is_serial(info.serial)) fail("a serial that is not hex pairs", info.serial);
  for (std::string_view text :
       {std::string_view(info.issuer), std::string_view(info.subject),
        std::string_view(info.signature_algorithm), std::string_view(info.public_key_algorithm)}) {
    if (!va::is_valid_utf8(text)) fail("a text field that is not UTF-8", text);
  }
  for (const auto& name : info.alternative_names) {
    if (!va::is_valid_utf8(name)) fail("an alternative name that is not UTF-8", name);
  }
  for (const tls::CertTime* t : {&info.not_before, &info.not_after}) {
    if (!t->value.empty() && t->value != tls::cert_time_text(t->timestamp))
      fail("a time whose text is not that of its timestamp", t->value);
  }

  tls::WebCertificateResult result{info, tls::Verdict::Valid, {}};
  const std::string json = result.serialize();
  if (json.size() > 64 * size + 1024) fail("the result is out of proportion to the certificate");
  auto read = va::Value::deserialize_json(json);
  if (!read) fail("the result is not JSON", json);
  const va::Object* top = read->as_object();
  const va::Value* x509 = top ? top->find("x509") : nullptr;
  const va::Object* fields = x509 ? x509->as_object() : nullptr;
  if (fields == nullptr) fail("the result has no x509 object", json);
  same_text(*fields, "serial", info.serial);
  same_text(*fields, "issuer", info.issuer);
  same_text(*fields, "subject", info.subject);
  same_text(*fields, "signature_algorithm", info.signature_algorithm);
  same_text(*fields, "public_key_algorithm", info.public_key_algorithm);
  const va::Value* names = fields->find("alternative_names");
  const va::Array* list = names ? names->as_array() : nullptr;
  if (list == nullptr || list->size() != info.alternative_names.size())
    fail("the alternative names read back otherwise", json);
  for (std::size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i].as_str() != info.alternative_names[i])
      fail("an alternative name reads back otherwise", json);
  }
  return 0;
}
