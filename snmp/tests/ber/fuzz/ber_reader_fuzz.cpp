// Feeds arbitrary datagrams to every reader a received SNMP datagram meets:
// the two header scans, the message parser, the var-bind cursor, the OID
// decoder and the conversion into values (nested sequences included).
#include <cstddef>
#include <cstdint>
#include <span>

#include "snmp/src/ber/ber.hpp"
#include "snmp/src/client/reply.hpp"
#include "snmp/src/client/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace va::snmp;
  const std::span<const uint8_t> in(data, size);
  (void)read_v1_request_id(in);
  (void)read_v3_msg_id(in);
  if (auto m = ParsedSnmpMessage::parse(in)) {
    OidStore store;
    while (auto vb = m->varbinds.next()) {
      (void)decode_oid_arcs(vb->oid, store);
      (void)oid_display(vb->oid);
      (void)snmp_value_to_value(vb->value).debug();
    }
  }
  (void)check_reply(in, 1, "public");
  BerValueReader r(in);
  while (auto v = r.next_value()) (void)snmp_value_to_value(*v);
  return 0;
}
