/*
 * Runs one HTTP request per run. run_http spawns a task bounded by "http.timeout" that awaits
 * http_value, which calls http_request_text and turns its result into a string value or an "HTTP
 * error: " text. http_request_text creates a client, converts the rendered headers and body, then
 * prepares and sends the request and returns the response text. Each failing step returns its
 * HttpError at once, skipping the steps after it.
 */
#include "collector/src/kinds/http/run.hpp"

#include "net/src/probe/probe.hpp"

namespace va {

namespace {

net::http::Method method_of(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return net::http::Method::Get;
    case HttpMethod::Post: return net::http::Method::Post;
    case HttpMethod::Put: return net::http::Method::Put;
    case HttpMethod::Delete: return net::http::Method::Delete;
    case HttpMethod::Head: return net::http::Method::Head;
  }
  // Reached only for a value outside the five enumerators, which then falls back to Get.
  return net::http::Method::Get;
}

asio::awaitable<net::probe::ProbeResult> http_value(HttpArgs args) {
  auto text = co_await http_request_text(std::move(args));
  if (!text) co_return std::unexpected("HTTP error: " + text.error().display());
  co_return Value::from_string(std::move(*text));
}

}  // namespace

asio::awaitable<std::expected<std::string, net::http::HttpError>> http_request_text(HttpArgs args) {
  auto client = net::http::HttpClient::create();
  if (!client) co_return std::unexpected(client.error());
  std::vector<net::http::Header> headers;
  if (args.headers) {
    for (const auto& [name, value] : *args.headers) {
      // The templates are already rendered by now, so their views are copied as literal header
      // names and values.
      headers.push_back(net::http::Header{std::string(name.view()), std::string(value.view())});
    }
  }
  std::optional<std::string> body;
  // An absent body stays nullopt, which is distinct from an empty body string.
  if (args.body) body = std::string(args.body->view());
  auto request =
      client->prepare(method_of(args.method), args.url.view(), std::move(headers), std::move(body));
  if (!request) co_return std::unexpected(request.error());
  auto response = co_await client->send(std::move(*request));
  if (!response) co_return std::unexpected(response.error());
  co_return response->text();
}

std::expected<void, SourceError> run_http(HttpArgs args, const VarScope& scope, MessageEmitter emitter) {
  // Read in seconds, with 5 as the default.
  uint64_t timeout = net::probe::seconds_setting(scope, "http.timeout", 5);
  net::probe::spawn_task(net::probe::report_within(net::probe::limit_from_seconds(timeout),
                                                   http_value(std::move(args)), std::move(emitter)));
  return {};
}

}  // namespace va
