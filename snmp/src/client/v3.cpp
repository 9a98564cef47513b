/*
 * Runs SNMPv3 GETs and GETNEXT walks over the shared client's transport. Each operation first
 * checks its credentials, then draws a random salt and ids. It then sends an empty discovery
 * request to learn the agent's engine ID and localizes the keys to it. Only after that does it
 * send its real requests through `exchange`, which decodes and judges each reply. The session
 * state that discovery builds is carried through every later request of the operation, including a
 * walk's whole loop, and replies are converted by the same value conversion as v1 and v2c, with
 * OCTET STRINGs as text.
 */
#include "snmp/src/client/v3.hpp"

#include <limits>

#include "core/src/log/log.hpp"
#include "snmp/src/usm/message.hpp"

namespace va::snmp {

namespace {

using usm::Oid64;

// Uniform in [low, high] by rejection, from the cryptographic generator.
std::optional<int64_t> uniform(int64_t low, int64_t high) {
  // For [0, 2] the span is 3 and the limit 4294967295, the largest multiple of 3 not above 2^32.
  // Words at or past the limit are drawn again, so every value has the same number of words
  // mapping to it.
  const uint64_t span = static_cast<uint64_t>(high - low) + 1;
  const uint64_t limit = (uint64_t{1} << 32) / span * span;
  for (;;) {
    uint32_t word = 0;
    // A failing random source ends the draw with nothing instead of looping.
    if (!usm::random_fill(std::span(reinterpret_cast<uint8_t*>(&word), sizeof word))) return std::nullopt;
    if (word < limit) return low + static_cast<int64_t>(word % span);
  }
}

// Refuses the option sets that would send a request less protected than its
// security level asks, and pass phrases that cannot make a key.
std::optional<Error> check_credentials(const SnmpOptions& o) {
  const bool has_auth = o.snmp_auth_password.has_value();
  const bool has_priv = o.snmp_priv_password.has_value();
  // A missing pass phrase is refused before any packet goes out, rather than sending at a lower
  // level than asked.
  if (o.snmp_security_level == SecurityLevel::AuthPriv && (!has_auth || !has_priv)) {
    return Error::security("AuthPriv needs an authentication and a privacy pass phrase");
  }
  if (o.snmp_security_level == SecurityLevel::AuthNoPriv && !has_auth) {
    return Error::security("AuthNoPriv needs an authentication pass phrase");
  }
  if (has_auth && o.snmp_auth_password->view().empty()) {
    return Error::security("empty authentication pass phrase");
  }
  // Reached with AuthPriv only when both pass phrases are present, since the first check returns
  // otherwise.
  if (o.snmp_security_level == SecurityLevel::AuthPriv && o.snmp_priv_password->view().empty()) {
    return Error::security("empty privacy pass phrase");
  }
  return std::nullopt;
}

// One operation's security state, its options and its resolved target, shared by the discovery and
// every later exchange.
struct V3Session {
  usm::SecurityState state;
  SnmpOptions options;
  asio::ip::address target;
};

usm::Octets octets_of(std::string_view s) {
  return usm::Octets(s.begin(), s.end());
}

// The security pair and the initial salt of one operation.
std::optional<usm::SecurityState> initial_state(const SnmpOptions& options) {
  usm::SecurityState s;
  // MD5 only when it is asked for: an unset protocol means SHA1, just as an unset privacy protocol
  // means DES.
  s.digest = options.snmp_auth_protocol == AuthProtocol::MD5 ? usm::Digest::MD5 : usm::Digest::SHA1;
  s.cipher = options.snmp_priv_protocol == PrivProtocol::AES ? usm::Cipher::AES128 : usm::Cipher::DES;
  uint64_t salt = 0;
  if (!usm::random_fill(std::span(reinterpret_cast<uint8_t*>(&salt), sizeof salt))) return std::nullopt;
  // DES keeps only the low 32 bits of the drawn salt; AES keeps all 64.
  s.salt = s.cipher == usm::Cipher::DES ? static_cast<uint32_t>(salt) : salt;
  return s;
}

asio::awaitable<Result<V3Session>> discover_v3_session(const SnmpClient& client, const SnmpOptions& options,
                                                       usm::SecurityState state) {
  // Resolved once here; every request of the operation goes to this address.
  auto target = co_await resolve_target(options.address.view());
  if (!target) co_return std::unexpected(target.error());
  // Without a configured user the name "user" is sent.
  const usm::Octets user =
      options.snmp_auth_user ? octets_of(options.snmp_auth_user->view()) : octets_of("user");
  auto request_id = uniform(-214783648, 214783646);
  auto msg_id = uniform(0, 2147483646);
  if (!request_id || !msg_id) co_return std::unexpected(Error::security("no random source"));
  // The state's message and request ids start from these draws.
  state.next_msg_id = static_cast<int32_t>(*msg_id);
  state.next_request_id = static_cast<int32_t>(*request_id);
  state.synced = usm::Clock::now();
  V3Session session{std::move(state), options, *target};

  // Discovery is built with no var-binds, before the user name and keys are set on the state; the
  // only part of its reply used below is the engine ID.
  auto discovery = usm::build_request(session.state, tag::kGetRequest, {});
  auto bytes = usm::encode_message(discovery, session.state);
  if (!bytes) co_return std::unexpected(Error::io(bytes.error()));
  auto reply =
      co_await client.send_with_retries(options, session.target, std::move(*bytes), discovery.msg_id);
  if (!reply) co_return std::unexpected(reply.error());
  auto decoded = usm::decode_message(*reply, session.state);
  if (!decoded) co_return std::unexpected(Error::io(decoded.error()));

  // Keys are localized to the engine ID, so they can only be made once the reply has given it.
  session.state.user_name = user;
  session.state.engine_id = decoded->usm.engine_id;
  if (options.snmp_auth_password) {
    auto key =
        usm::localized_key(session.state.digest, options.snmp_auth_password->view(), session.state.engine_id);
    if (!key) co_return std::unexpected(Error::security(key.error()));
    session.state.auth_key = std::move(*key);
    // The privacy key comes from the privacy pass phrase through the authentication digest, and
    // only for AuthPriv.
    if (options.snmp_security_level == SecurityLevel::AuthPriv && options.snmp_priv_password) {
      auto priv = usm::localized_key(session.state.digest, options.snmp_priv_password->view(),
                                     session.state.engine_id);
      if (!priv) co_return std::unexpected(Error::security(priv.error()));
      session.state.priv_key = std::move(*priv);
    }
  }
  co_return session;
}

// One request and its checked reply. An authenticated notInTimeWindow
// Report has already resynchronised the session's boots and time; the
// request is then sent once more.
asio::awaitable<Result<usm::ReceivedMessage>> exchange(const SnmpClient& client, V3Session& session,
                                                       uint8_t pdu_tag,
                                                       const std::vector<usm::RequestVarBind>& vbs) {
  // At most two passes: the second happens only after a time-window report on the first.
  for (int attempt = 0;; ++attempt) {
    // Rebuilt from the session state on each pass, so the resend carries the state as the report
    // left it.
    auto message = usm::build_request(session.state, pdu_tag, vbs);
    const int32_t msg_id = message.msg_id;
    auto bytes = usm::encode_message(std::move(message), session.state);
    if (!bytes) co_return std::unexpected(Error::io(bytes.error()));
    auto reply =
        co_await client.send_with_retries(session.options, session.target, std::move(*bytes), msg_id);
    if (!reply) co_return std::unexpected(reply.error());
    auto decoded = usm::decode_message(*reply, session.state);
    if (!decoded) co_return std::unexpected(Error::io(decoded.error()));
    if (decoded->pdu_tag == tag::kReport) {
      // Only an authenticated report leads to the resend, and only once; any other report ends the
      // exchange with the counter it names.
      if (attempt == 0 && decoded->authenticated && usm::is_not_in_time_window_report(*decoded)) continue;
      const std::string counter = decoded->varbinds.empty()
                                      ? std::string("an empty report")
                                      : usm::report_counter_name(decoded->varbinds.front().oid);
      co_return std::unexpected(Error::security("agent reported " + counter));
    }
    // A PDU that is still encrypted after decoding could not be read, so the reply is refused.
    if (decoded->encrypted_pdu) {
      co_return std::unexpected(Error::io("encrypted reply without a privacy key"));
    }
    // A non-zero error-status is a failure, never data.
    if (decoded->error_status != 0) {
      co_return std::unexpected(Error::error_status(static_cast<uint32_t>(decoded->error_status),
                                                    static_cast<uint32_t>(decoded->error_index)));
    }
    co_return std::move(*decoded);
  }
}

// Converts the codec's 64-bit arcs to the client's Oid by a plain cast of each arc.
Oid narrow(const Oid64& oid) {
  Oid out;
  out.reserve(oid.size());
  for (uint64_t arc : oid) out.push_back(static_cast<uint32_t>(arc));
  return out;
}

// The value comes through the shared conversion, which gives Null for the exception tags; the tag
// itself is kept in `exception`.
VarBind result_pair(const usm::ReceivedVarBind& vb) {
  VarBind out;
  out.oid = narrow(vb.oid);
  out.value = v3_value_to_value(vb);
  switch (vb.tag) {
    case tag::kNoSuchObject: out.exception = VarBindException::NoSuchObject; break;
    case tag::kNoSuchInstance: out.exception = VarBindException::NoSuchInstance; break;
    case tag::kEndOfMibView: out.exception = VarBindException::EndOfMibView; break;
    default: break;
  }
  return out;
}

}  // namespace

Value v3_value_to_value(const usm::ReceivedVarBind& vb) {
  // The reply's value in the codec's form, so that every version goes
  // through the one conversion (a Counter64 of 2^63 and above is a Float
  // here as it is for v1 and v2c); only an OCTET STRING is handed on as text.
  using T = SnmpValue::Type;
  SnmpValue v;
  v.tag = vb.tag;
  v.integer = vb.integer;
  v.unsigned_value = vb.unsigned_value;
  v.bytes = Bytes(vb.bytes.data(), vb.bytes.size());
  switch (vb.tag) {
    case tag::kInteger: v.type = T::Integer; break;
    case tag::kOctetString: v.type = T::OctetString; break;
    case tag::kObjectIdentifier: v.type = T::ObjectIdentifier; break;
    case tag::kIpAddress: v.type = T::IpAddress; break;
    case tag::kCounter32:
    case tag::kUnsigned32:
    case tag::kTimeticks:
      v.type = vb.tag == tag::kCounter32    ? T::Counter32
               : vb.tag == tag::kUnsigned32 ? T::Unsigned32
                                            : T::Timeticks;
      // Counter32, Unsigned32 and TimeTicks are cut to their low 32 bits before conversion.
      v.unsigned_value = static_cast<uint32_t>(vb.unsigned_value);
      break;
    case tag::kCounter64: v.type = T::Counter64; break;
    // Exception tags and unknown types all become Null.
    default: v.type = T::Null; break;
  }
  return snmp_value_to_value(v, OctetForm::Text);
}

// Takes its client, options and OID texts by value, so the coroutine owns them across its
// suspensions.
Task v3_get(SnmpClient client, SnmpOptions options, std::vector<std::string> oids, uint8_t pdu_tag) {
  if (auto refused = check_credentials(options)) co_return std::unexpected(*refused);
  std::vector<usm::RequestVarBind> vbs;
  for (const auto& text : oids) {
    auto oid = usm::parse_oid64(text);
    // An OID text that does not parse, or parses but cannot be encoded, fails the whole request
    // before any network traffic.
    if (!oid || !usm::encode_oid(*oid)) co_return std::unexpected(Error::invalid_oid());
    vbs.push_back(usm::RequestVarBind{std::move(*oid)});
  }
  auto state = initial_state(options);
  if (!state) co_return std::unexpected(Error::security("no random source"));
  auto session = co_await discover_v3_session(client, options, std::move(*state));
  if (!session) co_return std::unexpected(session.error());
  auto reply = co_await exchange(client, *session, pdu_tag, vbs);
  if (!reply) co_return std::unexpected(reply.error());
  std::vector<VarBind> out;
  out.reserve(reply->varbinds.size());
  for (const auto& vb : reply->varbinds) out.push_back(result_pair(vb));
  co_return out;
}

Task v3_walk(std::optional<std::string> root, SnmpClient client, SnmpOptions options, std::size_t limit,
             std::shared_ptr<GrowthCharge> charge) {
  if (auto refused = check_credentials(options)) co_return std::unexpected(*refused);
  // Without a root the walk covers 1.3.6.1.2.1.
  Oid64 start{1, 3, 6, 1, 2, 1};
  if (root) {
    // A root that is not an OID is an error, not a walk of another subtree.
    auto parsed = usm::parse_oid64(*root);
    if (!parsed || !usm::encode_oid(*parsed)) co_return std::unexpected(Error::invalid_oid());
    start = std::move(*parsed);
  }
  Oid64 bound = start;
  // One past the root at its last arc: root 1.3.6.1.2.1.2 gives the bound 1.3.6.1.2.1.3, and the
  // walk stops at the first OID not below it.
  ++bound.back();
  auto state = initial_state(options);
  if (!state) co_return std::unexpected(Error::security("no random source"));
  auto session = co_await discover_v3_session(client, options, std::move(*state));
  if (!session) co_return std::unexpected(session.error());

  // Every kept entry counts against `limit` and the optional charge, and passing either fails the
  // walk with WalkTooLarge.
  WalkResult out(limit, std::move(charge));
  Oid64 current = start;
  for (;;) {
    std::vector<usm::RequestVarBind> vbs(1, usm::RequestVarBind{current});
    auto reply = co_await exchange(client, *session, tag::kGetNextRequest, vbs);
    if (!reply) co_return std::unexpected(reply.error());
    // An empty reply ends the walk with what was kept so far.
    if (reply->varbinds.empty()) break;
    const auto& first = reply->varbinds.front();
    if (!(first.oid < bound) || first.tag == tag::kEndOfMibView) break;
    // An OID that does not come after the one asked for would repeat the
    // step without end.
    if (!(first.oid > current)) break;
    // Reaching the limit ends the walk with an error, and the entries kept so far are dropped.
    if (auto kept = out.add(result_pair(first)); !kept) co_return std::unexpected(kept.error());
    // Each next step asks from the OID just returned.
    current = first.oid;
  }
  co_return std::move(out).take();
}

}  // namespace va::snmp
