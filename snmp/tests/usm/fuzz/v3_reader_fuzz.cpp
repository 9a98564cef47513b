// libFuzzer target for the SNMPv3 message reader. The first input octet picks
// the reader's key set (none, authentication, authentication with DES or AES
// privacy, MD5 or SHA-1); for keyed sets the rest is signed with the reader's
// key before reading when the second octet is odd, so the fuzzer also reaches
// what lies behind the HMAC check (time window, decryption, the PDU reader).
#include <cstddef>
#include <cstdint>

#include "snmp/src/usm/crypto.hpp"
#include "snmp/src/usm/message.hpp"

using namespace va::snmp::usm;

namespace {

const Octets kEngine{0x80, 0x00, 0x1f, 0x88, 0x80, 0x01, 0x02, 0x03};

SecurityState make_state(uint8_t selector) {
  SecurityState s;
  s.digest = (selector & 1) ? Digest::MD5 : Digest::SHA1;
  s.cipher = (selector & 2) ? Cipher::AES128 : Cipher::DES;
  s.engine_id = kEngine;
  s.boots = 1;
  s.time = 100;
  const int level = (selector >> 2) % 3;
  static const Octets md5_auth = *localized_key(Digest::MD5, "fuzz-auth-phrase", kEngine);
  static const Octets sha_auth = *localized_key(Digest::SHA1, "fuzz-auth-phrase", kEngine);
  static const Octets md5_priv = *localized_key(Digest::MD5, "fuzz-priv-phrase", kEngine);
  static const Octets sha_priv = *localized_key(Digest::SHA1, "fuzz-priv-phrase", kEngine);
  if (level >= 1) s.auth_key = s.digest == Digest::MD5 ? md5_auth : sha_auth;
  if (level == 2) s.priv_key = s.digest == Digest::MD5 ? md5_priv : sha_priv;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  SecurityState state = make_state(data[0]);
  Octets message(data + 2, data + size);
  if ((data[1] & 1) && state.auth_key) (void)sign_message(message, state.digest, *state.auth_key);
  auto m = decode_message(message, state, state.synced);
  if (m) {
    for (const auto& vb : m->varbinds) {
      (void)report_counter_name(vb.oid);
      if (vb.tag == 0x06) (void)decode_oid(vb.bytes);
    }
    (void)is_not_in_time_window_report(*m);
  }
  return 0;
}
