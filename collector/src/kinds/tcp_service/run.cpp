/*
 * Probes a network service and reports once through the emitter. run_service picks the probe by
 * service: the SSH banner probe, or an HTTP(S) GET that ends at the response head. Each probe
 * yields a ProbeOutcome, which measure turns into 1 or 0, or into elapsed seconds for the timed
 * kind. The task is spawned under the "net.timeout" limit and the run returns at once. HTTP client
 * or request setup failures come back from the run as a SourceError, and no task is started for
 * them.
 */
#include "collector/src/kinds/tcp_service/run.hpp"

#include <chrono>

#include "net/src/probe/probe.hpp"
#include "net/src/tcp/tcp.hpp"

namespace va {

namespace {

// A probe's outcome: answered, or the reason it did not.
using ProbeOutcome = std::expected<void, std::string>;

asio::awaitable<ProbeOutcome> ssh_outcome(std::string host, std::optional<uint16_t> port) {
  // (g++ 12 mishandles co_await inside a condition.)
  bool up = co_await net::tcp::ssh_probe(std::move(host), port);
  // A false probe result becomes an error outcome, so the timed kind reports it as an Error event
  // rather than as a time.
  if (up) co_return ProbeOutcome();
  co_return std::unexpected(std::string("SSH service did not answer"));
}

asio::awaitable<ProbeOutcome> http_outcome(net::http::HttpClient client, net::http::PreparedRequest request) {
  auto r = co_await http_probe(std::move(client), std::move(request));
  if (r) co_return ProbeOutcome();
  co_return std::unexpected("HTTP error: " + r.error().display());
}

// Up or down as 1 or 0; the elapsed seconds when timed (a failure is then
// an error: a time would read as an answer).
asio::awaitable<net::probe::ProbeResult> measure(asio::awaitable<ProbeOutcome> probe, bool timed) {
  // Times are taken at millisecond precision; for example, a probe that took 1234 ms reports
  // 1.234.
  auto start = std::chrono::system_clock::now();
  auto outcome = co_await std::move(probe);
  auto end = std::chrono::system_clock::now();
  // When untimed, the outcome is folded into 1 or 0 and its error text is dropped.
  if (!timed) co_return Value::from_i64(outcome ? 1 : 0);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  co_return Value::from_f64(static_cast<double>(ms) / 1000.0);
}

std::expected<void, SourceError> run_service(TcpServiceArgs args, const VarScope& scope,
                                             MessageEmitter emitter, bool timed) {
  Text address = net::probe::text_setting(scope, "net.address");
  uint64_t timeout = net::probe::seconds_setting(scope, "net.timeout", 5);
  // The ip template is used as stored, so it is expanded only if the record was rendered before
  // the run. "net.address" is used when the item gives no ip.
  std::string host(args.ip ? args.ip->view() : address.view());
  switch (args.service) {
    case NetService::Ssh: {
      net::probe::spawn_task(net::probe::report_within(
          net::probe::limit_from_seconds(timeout), measure(ssh_outcome(std::move(host), args.port), timed),
          std::move(emitter)));
      return {};
    }
    case NetService::Http:
    case NetService::Https: {
      // The probes ask whether something answers, not whom: any certificate.
      auto client = net::http::HttpClient::create(net::http::ClientOptions{.verify_certificates = false});
      // Client and request errors are returned from the run itself, before any task is spawned.
      if (!client) return std::unexpected(SourceError::http(client.error().display()));
      auto request =
          client->prepare(net::http::Method::Get, service_url(args.service, host), {}, std::nullopt);
      if (!request) return std::unexpected(SourceError::http(request.error().display()));
      net::probe::spawn_task(net::probe::report_within(
          net::probe::limit_from_seconds(timeout), measure(http_outcome(*client, std::move(*request)), timed),
          std::move(emitter)));
      return {};
    }
    // Every other service gets an Error event while the run itself succeeds, so such an item is
    // refused each time it runs.
    default: emitter.error("not yet implemented"); return {};
  }
}

}  // namespace

asio::awaitable<std::expected<void, net::http::HttpError>> http_probe(net::http::HttpClient client,
                                                                      net::http::PreparedRequest request) {
  // ReadBody::No stops at the response head, so any status, an error status included, counts as an
  // answer; only a failure to get a response is an error.
  auto response = co_await client.send(std::move(request), net::http::ReadBody::No);
  if (!response) co_return std::unexpected(response.error());
  co_return std::expected<void, net::http::HttpError>();
}

std::string service_url(NetService service, std::string_view host) {
  return std::string(service == NetService::Https ? "https://" : "http://") + net::http::url_host(host);
}

std::expected<void, SourceError> run_tcp_service(TcpServiceArgs args, const VarScope& scope,
                                                 MessageEmitter emitter) {
  return run_service(std::move(args), scope, std::move(emitter), false);
}

std::expected<void, SourceError> run_tcp_service_perf(TcpServiceArgs args, const VarScope& scope,
                                                      MessageEmitter emitter) {
  return run_service(std::move(args), scope, std::move(emitter), true);
}

}  // namespace va
