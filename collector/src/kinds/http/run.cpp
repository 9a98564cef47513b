#include "collector/src/kinds/http/run.hpp"

#include "net/src/probe/probe.hpp"

namespace va {

namespace {

http::Method method_of(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return http::Method::Get;
    case HttpMethod::Post: return http::Method::Post;
    case HttpMethod::Put: return http::Method::Put;
    case HttpMethod::Delete: return http::Method::Delete;
    case HttpMethod::Head: return http::Method::Head;
  }
  return http::Method::Get;
}

asio::awaitable<probe::ProbeResult> http_value(HttpArgs args) {
  auto text = co_await http_request_text(std::move(args));
  if (!text) co_return std::unexpected("HTTP error: " + text.error().display());
  co_return Value::from_string(std::move(*text));
}

}  // namespace

asio::awaitable<std::expected<std::string, http::HttpError>> http_request_text(HttpArgs args) {
  auto client = http::HttpClient::create();
  if (!client) co_return std::unexpected(client.error());
  std::vector<http::Header> headers;
  if (args.headers) {
    for (const auto& [name, value] : *args.headers) {
      headers.push_back(http::Header{std::string(name.view()), std::string(value.view())});
    }
  }
  std::optional<std::string> body;
  if (args.body) body = std::string(args.body->view());
  auto request =
      client->prepare(method_of(args.method), args.url.view(), std::move(headers), std::move(body));
  if (!request) co_return std::unexpected(request.error());
  auto response = co_await client->send(std::move(*request));
  if (!response) co_return std::unexpected(response.error());
  co_return response->text();
}

std::expected<void, SourceError> run_http(HttpArgs args, const VarScope& scope, MessageEmitter emitter) {
  uint64_t timeout = probe::seconds_setting(scope, "http.timeout", 5);
  probe::spawn_task(probe::report_within(probe::limit_from_seconds(timeout), http_value(std::move(args)),
                                         std::move(emitter)));
  return {};
}

}  // namespace va
