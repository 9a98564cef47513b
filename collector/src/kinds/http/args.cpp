/*
 * Reads and renders the Http kind's arguments. The URL and optional body are templates, the
 * optional headers are template pairs, and "method" must name one of the five methods. render
 * expands every template against a scope and copies the method unchanged.
 */
#include "collector/src/kinds/http/args.hpp"

#include <string_view>
#include <utility>

#include "core/src/vars/args.hpp"

namespace va {

namespace {

// Case-sensitive, so "get" gives nullopt.
std::optional<HttpMethod> http_method_from_name(std::string_view name) {
  if (name == "Get") return HttpMethod::Get;
  if (name == "Post") return HttpMethod::Post;
  if (name == "Put") return HttpMethod::Put;
  if (name == "Delete") return HttpMethod::Delete;
  if (name == "Head") return HttpMethod::Head;
  return std::nullopt;
}

}  // namespace

std::expected<HttpArgs, FieldError> HttpArgs::from_args(Object source_args) {
  HttpArgs a;
  a.url = template_arg_or_empty(source_args, "url");
  auto method = enum_arg<HttpMethod>(source_args, "method", http_method_from_name);
  // A method that fails to read stops the whole read with its FieldError.
  if (!method) return std::unexpected(method.error());
  a.method = *method;
  a.headers = pairs_arg(source_args, "headers");
  a.body = template_arg(source_args, "body");
  return a;
}

HttpArgs HttpArgs::render(const VarScope& scope) const {
  HttpArgs a;
  a.url = url.render(scope);
  // Left absent when no headers were given, so absence survives rendering.
  if (headers) a.headers = render_pair_vec(*headers, scope);
  a.body = va::render(body, scope);
  a.method = method;
  return a;
}

}  // namespace va
