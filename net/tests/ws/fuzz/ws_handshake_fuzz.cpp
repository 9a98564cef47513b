// libFuzzer target for the client's check of the server's answer to the
// opening handshake. The input is what the server sends; "@ACCEPT@" in it
// stands for the accept value of the client's key, so the fuzzer reaches the
// answers that pass. The head is taken as the client takes it (up to the
// first empty line, at most kMaxHandshake bytes).
//
// The check never fails without a reason; it passes only for a 101 status
// line with the upgrade headers and the right accept value, as a plain
// reading of the head finds them; and header names count in any case.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/tests/support/fuzz_check.hpp"
#include "net/src/ws/websocket.hpp"

namespace {

namespace ws = va::net::ws;

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

using va::fuzz::fail;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the head is a passing answer, read line by line.
bool passes(std::string_view head) {
  std::size_t end = head.find("\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view status = head.substr(0, end);
  if (!status.starts_with("HTTP/1.")) return false;
  std::size_t space = status.find(' ');
  if (space == std::string_view::npos || status.substr(space + 1, 3) != "101") return false;
  bool upgrade = false;
  bool connection = false;
  std::optional<std::string> accept;
  head.remove_prefix(end + 2);
  while (!head.empty()) {
    end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "upgrade" && lower(value) == "websocket") upgrade = true;
    if (name == "connection") {
      std::string_view list = value;
      for (;;) {
        std::size_t comma = list.find(',');
        if (lower(trim(list.substr(0, comma))) == "upgrade") connection = true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
    if (name == "sec-websocket-accept") accept = std::string(value);
  }
  return upgrade && connection && accept == ws::accept_for(kKey);
}

// The head with every header name in upper case.
std::string names_upper(std::string_view head) {
  std::string out(head);
  std::size_t pos = out.find("\r\n");
  while (pos != std::string::npos) {
    pos += 2;
    std::size_t colon = out.find(':', pos);
    std::size_t next = out.find("\r\n", pos);
    if (colon != std::string::npos && (next == std::string::npos || colon < next)) {
      for (std::size_t i = pos; i < colon; ++i)
        out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
    }
    pos = next;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string answer(reinterpret_cast<const char*>(data), size);
  const std::string accept = ws::accept_for(kKey);
  for (std::size_t at = answer.find("@ACCEPT@"); at != std::string::npos; at = answer.find("@ACCEPT@", at))
    answer.replace(at, 8, accept);

  const std::size_t end = ws::head_end(answer);
  if (end == std::string::npos) return 0;  // the client reads on, up to its bound
  if (end > ws::kMaxHandshake) return 0;   // refused before the check
  if (end < 4 || answer.compare(end - 4, 4, "\r\n\r\n") != 0)
    fail("the head does not end with an empty line", answer);
  const std::string_view head = std::string_view(answer).substr(0, end);

  auto checked = ws::check_handshake(head, kKey);
  if (!checked && checked.error().empty()) fail("a refusal without a reason", head);
  if (checked.has_value() != passes(head))
    fail(checked ? "a wrong answer passes" : "a right answer is refused", head);
  auto upper = ws::check_handshake(names_upper(head), kKey);
  if (upper.has_value() != checked.has_value()) fail("the case of a header name matters", head);
  return 0;
}
