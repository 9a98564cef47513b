// The `http` table: one request per call on a client of its own, the whole
// response body decoded to text by its character set.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/src/lua/state.hpp"
#include "core/src/value/shortened.hpp"
#include "net/src/http/charset.hpp"
#include "net/src/http/client.hpp"
#include "script/src/net_modules/binding.hpp"
#include "script/src/net_modules/net_modules.hpp"

namespace va::script {

namespace {

using namespace net_binding;

// Full Unicode upper-casing, so that every spelling that upper-cases to a
// method's name selects it; any other name is GET.
net::http::Method method_of(std::string_view text) {
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  if (upper == "POST") return net::http::Method::Post;
  if (upper == "PUT") return net::http::Method::Put;
  if (upper == "DELETE") return net::http::Method::Delete;
  if (upper == "HEAD") return net::http::Method::Head;
  if (upper == "PATCH") return net::http::Method::Patch;
  return net::http::Method::Get;
}

// The body as text: a byte-order mark first, then the response's charset,
// then the caller's label; a label nobody knows means UTF-8.
std::string decode(const net::http::Response& response, const std::string& fallback_label) {
  std::string_view body = response.body;
  if (body.starts_with("\xEF\xBB\xBF")) return net::http::decode_with("UTF-8", body.substr(3));
  if (body.starts_with("\xFF\xFE")) return net::http::decode_with("UTF-16LE", body.substr(2));
  if (body.starts_with("\xFE\xFF")) return net::http::decode_with("UTF-16BE", body.substr(2));
  std::string label = fallback_label;
  if (auto type = response.header("content-type")) {
    if (auto named = net::http::charset_of_content_type(*type)) label = *named;
  }
  return net::http::decode_with(net::http::encoding_for_label(label).value_or("UTF-8"), body);
}

// The failure's text; the URL is the script's, so a long one shows its start
// and its length.
std::string error_text(const net::http::HttpError& error) {
  if (error.url().size() <= kShownTextBytes) return error.display();
  return net::http::HttpError(error.kind(), shortened(error.url()), error.cause()).display();
}

struct Call {
  std::string name;
  net::http::Method method = net::http::Method::Get;
  std::string url;
  std::optional<std::string> body;
  std::vector<net::http::Header> headers;
  bool verify = true;
  std::string label = "utf-8";
  // The URL, the body and the headers, copied from the script's values, and
  // the lines the transfer makes of the headers: counted while the call runs.
  MemoryCharge copies;
};

// The body is filled on the transfer thread, charged to the job as it
// grows, and its charge taken over on the script thread once it is back.
// The operation runs on the script thread and ends before the job's context.
Operation request_op(Call call, JobContext& job) {
  // A client for this call alone: nothing of it outlives the call.
  net::http::ClientOptions options;
  options.verify_certificates = call.verify;
  auto buffer = std::make_shared<BufferCharge>(job);
  options.body_charge = buffer;
  auto client = net::http::HttpClient::create(options);
  if (!client) co_return failure(call.name, error_text(client.error()));
  auto request = client->prepare(call.method, call.url, std::move(call.headers), std::move(call.body));
  if (!request) co_return failure(call.name, error_text(request.error()));
  auto response = co_await client->send(std::move(*request));
  co_await throw_if_cancelled();
  if (!response)
    co_return buffer->refused() ? memory_error_completion()
                                : failure(call.name, error_text(response.error()));
  // The body and the text decoded from it.
  MemoryCharge charge(job);
  if (!charge.take_over(*buffer)) co_return memory_error_completion();
  std::string text = decode(*response, call.label);
  if (!charge.add(text.size())) co_return memory_error_completion();
  const long status = response->status;
  co_return [status, text = std::move(text), charge = std::move(charge)](lua_State* L) -> int {
    lua_createtable(L, 0, 2);
    lua_pushnumber(L, static_cast<lua_Number>(status));
    lua_setfield(L, -2, "status");
    lua_pushlstring(L, text.data(), text.size());
    lua_setfield(L, -2, "body");
    return 1;
  };
}

// Reads url, body, headers and options from `first` on.
Operation request_with(Args& a, std::string_view method, int first) {
  lua_State* L = a.state();
  Call call;
  call.copies = MemoryCharge(job_of(L));
  call.name = std::string(a.name());
  call.method = method_of(method);
  call.url = a.text(first, call.copies);
  // A text without a scheme is taken as an http URL.
  if (call.url.find("://") == std::string::npos) {
    call.copies.add_or_raise(L, text_bytes(call.url.size() + 7));
    call.url = "http://" + call.url;
  }
  if (a.given(first + 1)) call.body = a.text(first + 1, call.copies);
  {
    auto pairs = text_pairs(a, first + 2, call.copies);
    call.copies.add_or_raise(L, pairs.size() * sizeof(net::http::Header));
    call.headers.reserve(pairs.size());
    for (auto& [name, value] : pairs) {
      // The transfer's line "name: value", beside the header itself.
      call.copies.add_or_raise(L, text_bytes(name.size() + value.size() + 2));
      call.headers.push_back(net::http::Header{std::move(name), std::move(value)});
    }
  }
  MemoryCharge options(job_of(L));
  for (auto& [key, counted] : value_pairs(a, first + 3, options)) {
    const Value& value = counted.value;
    if (key == "verify" && value.kind() == Value::Kind::Boolean) {
      call.verify = value.as_bool().value_or(true);
    } else if (key == "charset" && value.kind() == Value::Kind::String) {
      call.label = std::string(value.as_str().value_or("utf-8"));
    }
  }
  return request_op(std::move(call), job_of(a.state()));
}

Operation request_body(Args& a) {
  std::string method = a.text(1);
  return request_with(a, method, 2);
}
Operation get_body(Args& a) {
  return request_with(a, "GET", 1);
}
Operation put_body(Args& a) {
  return request_with(a, "PUT", 1);
}
Operation post_body(Args& a) {
  return request_with(a, "POST", 1);
}
Operation delete_body(Args& a) {
  return request_with(a, "DELETE", 1);
}
Operation head_body(Args& a) {
  return request_with(a, "HEAD", 1);
}

}  // namespace

void add_http_module(ApiBuilder& api) {
  api.module("http")
      .suspending("request", &request_body)
      .suspending("get", &get_body)
      .suspending("put", &put_body)
      .suspending("post", &post_body)
      .suspending("delete", &delete_body)
      .suspending("head", &head_body);
}

}  // namespace va::script
