// The SNMPv3 operations of the client: a GET of a list of OIDs and a walk of
// one subtree under the user-based security model. Every operation discovers
// the agent's engine (id, boots, time) with one exchange of its own, derives
// the user's localised keys (the pass-phrase part is cached per pass phrase
// and digest, so only the first operation pays for it) and then sends its
// requests authenticated and encrypted as the options ask.
//
// The credentials are the v3 fields of `SnmpOptions`:
//   snmp_auth_user       user name ("user" when unset)
//   snmp_security_level  NoAuthNoPriv, AuthNoPriv or AuthPriv
//   snmp_auth_protocol   MD5 or SHA1 (SHA1 when unset), HMAC-*-96
//   snmp_auth_password   authentication pass phrase
//   snmp_priv_protocol   DES or AES (DES when unset; AES is AES-128-CFB)
//   snmp_priv_password   privacy pass phrase
// A level that asks for authentication without an authentication pass
// phrase, or for privacy without a privacy pass phrase, is refused before
// anything is sent: such a request never goes out less protected than asked.
//
// `SnmpClient::get` and `SnmpClient::bulk_walk` (and so `walk` callers that
// go through them) reach these for options whose version is V3.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "snmp/src/client/client.hpp"
#include "snmp/src/usm/message.hpp"

namespace va::snmp {

// GET (or, with tag::kGetNextRequest, GETNEXT) of the OID texts; the reply's
// var-binds in order. A text that is not a valid OID fails with
// InvalidOidError; a Report from the agent fails with SecurityError naming
// the counter it carries; a non-zero error-status fails with ErrorStatus.
Task v3_get(SnmpClient client, SnmpOptions options, std::vector<std::string> oids,
            uint8_t pdu_tag = tag::kGetRequest);

// The subtree below `root` (dotted text) by GETNEXT steps; the default root
// 1.3.6.1.2.1 when none is given. A root that is not a valid OID fails with
// InvalidOidError. The walk ends at the first OID outside the subtree, at
// endOfMibView and at an OID that does not come after the one asked for.
Task v3_walk(std::optional<std::string> root, SnmpClient client, SnmpOptions options,
             std::size_t limit = kWalkLimit, std::shared_ptr<GrowthCharge> charge = nullptr);

// The Value of a v3 reply var-bind, by the conversion of every version
// (`snmp_value_to_value`: a Counter64 above the signed range is a Float),
// except that an OCTET STRING becomes a String (invalid UTF-8 replaced by
// U+FFFD); Opaque, NULL and the exception values are Null.
Value v3_value_to_value(const usm::ReceivedVarBind& vb);

}  // namespace va::snmp
