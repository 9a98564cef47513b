// Feeds arbitrary datagrams to every reader a received SNMP datagram meets:
// the two header scans, the message parser, the var-bind cursor, the OID
// decoder and the conversion into values (nested sequences included).
// Besides not crashing: an OID's dotted text is the text of its decoded arcs
// (and reads back as them), and the var-binds the reply check gives for a
// reply it accepts are the cursor's, or its error is the first OID's that
// does not decode.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tests/support/fuzz_check.hpp"
#include "snmp/src/ber/ber.hpp"
#include "snmp/src/client/options.hpp"
#include "snmp/src/client/reply.hpp"

namespace {

using va::fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace va::snmp;
  const std::span<const uint8_t> in(data, size);
  (void)read_v1_request_id(in);
  (void)read_v3_msg_id(in);
  if (auto m = ParsedSnmpMessage::parse(in)) {
    // What the reply check must give: the cursor's var-binds, up to the
    // first OID that does not decode, whose error it then is.
    std::vector<VarBind> want;
    std::optional<SnmpError> want_error;
    OidStore store;
    while (auto vb = m->varbinds.next()) {
      auto arcs = decode_oid_arcs(vb->oid, store);
      const std::string display = oid_display(vb->oid);
      if (arcs) {
        if (display != format_oid(*arcs)) fail("an OID's text is not that of its arcs");
        auto reread = parse_oid(display);
        if (!reread || !std::equal(reread->begin(), reread->end(), arcs->begin(), arcs->end()))
          fail("an OID's text does not read back as its arcs");
      } else if (display != "Invalid OID: " + std::string(snmp_error_name(arcs.error()))) {
        fail("an undecodable OID's text is not its error");
      }
      (void)snmp_value_to_value(vb->value).debug();
      if (want_error) continue;
      if (!arcs) {
        want_error = arcs.error();
      } else {
        want.push_back(
            VarBind{Oid(arcs->begin(), arcs->end()), snmp_value_to_value(vb->value), vb->value.exception()});
      }
    }
    if (m->message_type == PduTag::Response) {
      const std::string_view community(reinterpret_cast<const char*>(m->community.data()),
                                       m->community.size());
      auto checked = check_reply(in, m->req_id, community);
      if (want_error) {
        if (checked || checked.error().protocol_error() != want_error)
          fail("the reply check's error is not the first undecodable OID's");
      } else {
        if (!checked) fail("the reply check refuses a reply the cursor reads");
        if (checked->error_status != m->error_status || checked->error_index != m->error_index)
          fail("the reply check's error status is not the message's");
        if (checked->varbinds.size() != want.size()) fail("the reply check's var-binds are not the cursor's");
        for (std::size_t i = 0; i < want.size(); ++i) {
          const auto& a = checked->varbinds[i];
          const auto& b = want[i];
          if (a.oid != b.oid || a.exception != b.exception || a.value.debug() != b.value.debug())
            fail("the reply check's var-binds are not the cursor's");
        }
      }
    }
  }
  (void)check_reply(in, 1, "public");
  BerValueReader r(in);
  while (auto v = r.next_value()) (void)snmp_value_to_value(*v);
  return 0;
}
