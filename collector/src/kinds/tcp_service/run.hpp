// The TcpService and TcpServicePerf runs: the SSH banner probe or an HTTP(S)
// GET for the host's root, bounded by "net.timeout" (5 s). TcpService reports
// 1 or 0; TcpServicePerf the seconds the probe took, or an Error event when
// the service did not answer. The other services are refused at every run.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>

#include "collector/src/kinds/tcp_service/args.hpp"
#include "collector/src/source/source.hpp"
#include "net/src/http/client.hpp"

namespace va {

std::expected<void, SourceError> run_tcp_service(TcpServiceArgs args, const VarScope& scope,
                                                 MessageEmitter emitter);
std::expected<void, SourceError> run_tcp_service_perf(TcpServiceArgs args, const VarScope& scope,
                                                      MessageEmitter emitter);

// GET for the prepared request, ending at the response head: any status is
// an answer.
asio::awaitable<std::expected<void, net::http::HttpError>> http_probe(net::http::HttpClient client,
                                                                      net::http::PreparedRequest request);

// The URL of the HTTP probes: the scheme, "://" and the host, an IPv6
// literal in brackets.
std::string service_url(NetService service, std::string_view host);

}  // namespace va
