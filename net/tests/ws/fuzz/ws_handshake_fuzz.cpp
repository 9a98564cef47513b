// libFuzzer target for the client's reading and check of the server's
// answer to the opening handshake. The input is what the server sends;
// "@ACCEPT@" in it stands for the accept value of the client's key, so the
// fuzzer reaches the answers that pass, and "@FILL<n>@" for n bytes "x"
// (n up to twice kMaxHandshake), so it reaches the head's size bound.
//
// The head is taken as the client takes it, from reads whose sizes the
// input's bytes seed: it is found exactly when it ends within kMaxHandshake
// bytes, refused once it cannot, and waited for otherwise, however the
// reads fell. The check never fails without a reason; it passes only for a
// 101 status line with the upgrade headers and the right accept value, as a
// plain reading of the head finds them; and header names count in any case.
#include <algorithm>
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

// The input with its stand-ins replaced; nullopt past a size that tells
// nothing more about the bound.
std::optional<std::string> expand(std::string_view input) {
  const std::string accept = ws::accept_for(kKey);
  std::string out;
  while (!input.empty()) {
    if (input.starts_with("@ACCEPT@")) {
      out += accept;
      input.remove_prefix(8);
      continue;
    }
    if (input.starts_with("@FILL")) {
      std::size_t i = 5;
      std::size_t n = 0;
      while (i < input.size() && i < 12 && std::isdigit(static_cast<unsigned char>(input[i])))
        n = n * 10 + static_cast<std::size_t>(input[i++] - '0');
      if (i > 5 && i < input.size() && input[i] == '@' && n <= 2 * ws::kMaxHandshake) {
        out.append(n, 'x');
        input.remove_prefix(i + 1);
        continue;
      }
    }
    out += input.front();
    input.remove_prefix(1);
  }
  if (out.size() > 4 * ws::kMaxHandshake) return std::nullopt;
  return out;
}

// Read sizes, from small ones around a boundary to large ones across it.
struct Reads {
  uint32_t state;
  std::size_t next() {
    state = state * 1103515245u + 12345u;
    const uint32_t r = state >> 8;
    return std::size_t{1} + ((r & 1) ? (r >> 1) % 16 : (r >> 1) % (ws::kMaxHandshake / 4));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto expanded = expand(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!expanded) return 0;
  const std::string& answer = *expanded;

  // As the client reads: look, read more, look again.
  uint32_t seed = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 16777619u;
  Reads reads{seed};
  std::size_t received = 0;
  auto found = ws::find_head({});
  while (found && !*found && received < answer.size()) {
    received = std::min(answer.size(), received + reads.next());
    found = ws::find_head(std::string_view(answer).substr(0, received));
  }

  // What the bytes alone decide.
  const std::size_t end = ws::head_end(answer);
  if (end != std::string::npos && end <= ws::kMaxHandshake) {
    if (!found || !*found || **found != end) fail("a head within the bound is not found at its end", answer);
  } else if (answer.size() >= ws::kMaxHandshake) {
    if (found) fail("a head that cannot end within the bound is not refused", answer);
    if (found.error().empty()) fail("a refusal without a reason");
    if (received < ws::kMaxHandshake) fail("a head refused before the bound was reached", answer);
    return 0;
  } else {
    if (!found || *found) fail("an answer whose head may still end is not waited on", answer);
    return 0;
  }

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
