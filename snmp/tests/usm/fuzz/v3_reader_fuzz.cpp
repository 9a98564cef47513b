// libFuzzer target for the SNMPv3 message reader. The first input octet picks
// the reader's key set (none, authentication, authentication with DES or AES
// privacy, MD5 or SHA-1); for keyed sets the rest is signed with the reader's
// key before reading when the second octet is odd, so the fuzzer also reaches
// what lies behind the HMAC check (time window, decryption, the PDU reader).
// Besides not crashing: a failed read leaves the security state as it was; a
// read never touches the keys, the engine id, the salt or the ids, and
// either stores the message's boots and time or nothing; a message counts
// as authenticated only with a key and the authentication flag, and a keyed
// reader takes nothing unauthenticated but a Report.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/tests/support/fuzz_check.hpp"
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

using va::fuzz::fail;

// Everything but the boots, time and the instant they were learned.
bool same_fixed_part(const SecurityState& a, const SecurityState& b) {
  return a.digest == b.digest && a.cipher == b.cipher && a.user_name == b.user_name &&
         a.engine_id == b.engine_id && a.auth_key == b.auth_key && a.priv_key == b.priv_key &&
         a.salt == b.salt && a.next_msg_id == b.next_msg_id && a.next_request_id == b.next_request_id;
}

bool same_clock(const SecurityState& a, const SecurityState& b) {
  return a.boots == b.boots && a.time == b.time && a.synced == b.synced;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  SecurityState state = make_state(data[0]);
  Octets message(data + 2, data + size);
  if ((data[1] & 1) && state.auth_key) (void)sign_message(message, state.digest, *state.auth_key);
  const SecurityState before = state;
  const Clock::time_point now = state.synced + std::chrono::seconds(7);
  auto m = decode_message(message, state, now);
  if (!same_fixed_part(state, before)) fail("a read changed more than the engine clock");
  if (!m) {
    if (!same_clock(state, before)) fail("a failed read changed the security state");
    return 0;
  }
  const bool stored = state.boots == m->usm.boots && state.time == m->usm.time && state.synced == now;
  if (!stored && !same_clock(state, before)) fail("a read stored an engine clock not the message's");
  if (m->authenticated && !(state.auth_key && (m->flags & kFlagAuth)))
    fail("authenticated without a key or the authentication flag");
  if (state.auth_key && !m->authenticated && (m->encrypted_pdu || m->pdu_tag != va::snmp::tag::kReport))
    fail("a keyed reader took an unauthenticated message that is not a Report");
  if (m->encrypted_pdu && state.priv_key) fail("left encrypted although the privacy key is there");
  for (const auto& vb : m->varbinds) {
    (void)report_counter_name(vb.oid);
    if (vb.tag == 0x06) (void)decode_oid(vb.bytes);
  }
  (void)is_not_in_time_window_report(*m);
  return 0;
}
