// The Http kind's run: one request per run, described by the item (method,
// URL, headers, body), bounded by "http.timeout" (5 s); the response body
// decoded to text is the value, any status included.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "collector/src/kinds/http/args.hpp"
#include "collector/src/source/source.hpp"
#include "net/src/http/client.hpp"

namespace va {

std::expected<void, SourceError> run_http(HttpArgs args, const VarScope& scope, MessageEmitter emitter);

// The request of the rendered arguments and its body as text.
asio::awaitable<std::expected<std::string, net::http::HttpError>> http_request_text(HttpArgs args);

}  // namespace va
