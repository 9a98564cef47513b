// The script tables that reach the network: `http` (one-shot requests),
// `tcp` (plain and TLS connections with length-framed JSON packets), `dns`
// (the answer time of one query) and `ws` (one question to a WebSocket
// server). Each function is a suspending host function; an abandoned job
// drops its operations, which closes their sockets.
#pragma once

#include "script/src/api/api.hpp"

namespace va::script {

// http.request, get, put, post, delete, head.
void add_http_module(ApiBuilder& api);
// tcp.connect, connect_tls, send, recv.
void add_tcp_module(ApiBuilder& api);
// dns.ping.
void add_dns_module(ApiBuilder& api);
// ws.send_recv.
void add_ws_module(ApiBuilder& api);

}  // namespace va::script
