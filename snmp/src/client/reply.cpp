/*
 * Validates one v1/v2c datagram against the request it should answer and converts its var-binds,
 * stopping at the first failed check.
 */
#include "snmp/src/client/reply.hpp"

namespace va::snmp {

std::expected<CheckedReply, Error> check_reply(std::span<const uint8_t> datagram, int32_t id,
                                               std::string_view community) {
  auto parsed = ParsedSnmpMessage::parse(datagram);
  if (!parsed) return std::unexpected(Error::protocol(parsed.error()));
  if (parsed->message_type != PduTag::Response)
    return std::unexpected(Error::protocol(SnmpError::AsnWrongType));
  // A Response carrying another request's id is rejected here even when it came from the right
  // address.
  if (parsed->req_id != id) return std::unexpected(Error::protocol(SnmpError::RequestIdMismatch));
  const std::string_view got(reinterpret_cast<const char*>(parsed->community.data()),
                             parsed->community.size());
  if (got != community) return std::unexpected(Error::protocol(SnmpError::CommunityMismatch));
  CheckedReply out;
  out.error_status = parsed->error_status;
  out.error_index = parsed->error_index;
  OidStore store;
  while (auto raw = parsed->varbinds.next()) {
    auto arcs = decode_oid_arcs(raw->oid, store);
    if (!arcs) return std::unexpected(Error::protocol(arcs.error()));
    // Values use the default Bytes form for OCTET STRING, and the exception tag is kept beside the
    // converted value.
    out.varbinds.push_back(
        VarBind{Oid(arcs->begin(), arcs->end()), snmp_value_to_value(raw->value), raw->value.exception()});
  }
  return out;
}

}  // namespace va::snmp
