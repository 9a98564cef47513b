/*
 * Builds and reads WebSocket client traffic as pure string functions, leaving every read and write
 * to the caller. parse_url splits a URL into host, port, request target and Host header; new_key
 * and handshake_request build the opening request, and find_head then check_handshake read the
 * answer against that same key. Afterwards parse_frame cuts server frames off the front of a
 * buffer, read_head enforcing the header rules and kMaxFrame, while client_frame encodes and masks
 * outgoing frames. Assembler holds the only state, the data message under way, and joins fragments
 * up to kMaxMessage.
 */
#include "net/src/ws/websocket.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "core/src/codec/base64.hpp"
#include "core/src/value/utf8.hpp"

namespace va::net::ws {

namespace {

// The fixed string appended to the key before hashing; the server must use the same one for its
// accept value to match.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// ASCII lower case; the cast to unsigned char keeps tolower defined for bytes above 0x7F.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only spaces and tabs count as blanks here.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated header value holds `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
  // Same walk as the label loop: "keep-alive, Upgrade" matches "upgrade", and the empty items in
  // "a,,b" are compared too. The token must already be lower case, since only the value is
  // lowered.
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    if (lower(trim(value.substr(start, comma - start))) == token) return true;
    start = comma + 1;
  }
  return false;
}

std::string protocol_error(std::string_view what) {
  return "WebSocket protocol error: " + std::string(what);
}

}  // namespace

std::expected<WsUrl, std::string> parse_url(std::string_view text) {
  // Every malformed URL gets this one text; only a missing host has its own.
  const auto invalid = std::unexpected(std::string("URL error: invalid URL"));
  auto sep = text.find("://");
  // sep == 0 rejects an empty scheme such as "://host".
  if (sep == std::string_view::npos || sep == 0) return invalid;
  WsUrl url;
  std::string_view scheme = text.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return invalid;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return invalid;
  }
  url.scheme = lower(scheme);
  std::string_view rest = text.substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The fragment never goes into the request target.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // A space or control byte anywhere in the URL, even in the part already split off, rejects it.
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return invalid;
  }
  // User-info is no part of a WebSocket request.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port_text;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid;
    // The host loses its brackets, while host_header below keeps them for the Host line.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid;
      port_text = after.substr(1);
    }
    url.host_header = "[" + std::string(host) + "]";
  } else {
    // Without brackets the last colon splits off the port; "host:" leaves an empty port, so no
    // port is set and the Host header is just "host".
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    }
    url.host_header = std::string(host);
  }
  if (host.empty()) return std::unexpected(std::string("URL error: no host name in the URL"));
  if (!port_text.empty()) {
    // At most five digits, so stoul cannot throw; "65536" still passes this test and is caught by
    // the range check below. Port "0" is accepted.
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), ::isdigit)) return invalid;
    unsigned long port = std::stoul(std::string(port_text));
    if (port > 65535) return invalid;
    url.port = static_cast<uint16_t>(port);
    // The port goes into the Host header as written, so "0080" sets port 80 but sends "host:0080".
    url.host_header += ":" + std::string(port_text);
  }
  url.host = std::string(host);
  // An IPv6 zone is written "%25" in a URL, as the HTTP client reads it.
  if (authority.starts_with("[")) {
    // "fe80::1%25eth0" becomes "fe80::1%eth0": the two characters after '%' are erased.
    // host_header keeps "%25".
    if (auto zone = url.host.find("%25"); zone != std::string::npos) url.host.erase(zone + 1, 2);
  }
  // "?q" becomes "/?q" and an empty tail becomes "/".
  url.target = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);
  return url;
}

// 16 bytes give a 24-character base64 key.
std::string new_key() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The key only needs to be unpredictable enough to defeat caches.
    for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  return codec::base64_encode(raw);
}

// SHA-1 of the key joined with kGuid, base64 of the 20-byte digest, so always 28 characters.
std::string accept_for(std::string_view key) {
  std::string joined = std::string(key) + std::string(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return codec::base64_encode(digest);
}

// The request ends with the blank line that closes an HTTP head; no Origin or subprotocol header
// is sent.
std::string handshake_request(const WsUrl& url, std::string_view key) {
  std::string r = "GET " + url.target + " HTTP/1.1\r\n";
  r += "Host: " + url.host_header + "\r\n";
  r += "Connection: Upgrade\r\n";
  r += "Upgrade: websocket\r\n";
  r += "Sec-WebSocket-Version: 13\r\n";
  r += "Sec-WebSocket-Key: " + std::string(key) + "\r\n\r\n";
  return r;
}

// The offset just past the blank line, which is the head's length with its terminator; npos when
// there is none yet.
std::size_t head_end(std::string_view data) {
  auto at = data.find("\r\n\r\n");
  return at == std::string_view::npos ? at : at + 4;
}

std::expected<std::optional<std::size_t>, std::string> find_head(std::string_view received) {
  // Only the first kMaxHandshake bytes may hold the head: an end found
  // further on, in a read that went past the bound, counts as none.
  const std::size_t end = head_end(received.substr(0, kMaxHandshake));
  if (end != std::string_view::npos) return end;
  // With 64 KiB or more received and no terminator in the first 64 KiB the answer fails; with less
  // the caller keeps reading.
  if (received.size() >= kMaxHandshake) return std::unexpected(protocol_error("handshake answer too long"));
  return std::nullopt;
}

std::expected<void, std::string> check_handshake(std::string_view head, std::string_view key) {
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.")) return std::unexpected(protocol_error("invalid HTTP response"));
  auto sp = status_line.find(' ');
  // The three characters after the first space: "HTTP/1.1 101 Switching Protocols" gives "101".
  std::string_view code = sp == std::string_view::npos ? std::string_view() : status_line.substr(sp + 1, 3);
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), ::isdigit)) {
    return std::unexpected(protocol_error("invalid HTTP response"));
  }
  // Any other status fails with the rest of the status line, as in "HTTP error: 404 Not Found".
  if (code != "101") return std::unexpected("HTTP error: " + std::string(trim(status_line.substr(sp + 1))));
  bool upgrade = false;
  bool connection = false;
  std::optional<std::string> accept;
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    std::string_view line = head.substr(pos, next - pos);
    pos = next + 2;
    // The blank line ends the headers; anything after it is not read.
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(protocol_error("invalid HTTP header"));
    std::string name = lower(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    // The whole Upgrade value must be "websocket" in any case; one matching header among several
    // suffices.
    if (name == "upgrade") upgrade = upgrade || lower(value) == "websocket";
    if (name == "connection") connection = connection || has_token(value, "upgrade");
    // When the accept header repeats, the last one is the one compared.
    if (name == "sec-websocket-accept") accept = std::string(value);
  }
  if (!upgrade) return std::unexpected(protocol_error("missing \"Upgrade: websocket\" header"));
  if (!connection) return std::unexpected(protocol_error("missing \"Connection: upgrade\" header"));
  if (!accept) return std::unexpected(protocol_error("missing \"Sec-WebSocket-Accept\" header"));
  if (*accept != accept_for(key))
    return std::unexpected(protocol_error("wrong \"Sec-WebSocket-Accept\" value"));
  return {};
}

namespace {

// The head of the frame at the front of `data`: nothing until it is all in.
struct Head {
  // Head bytes: 2, or 4 with a 16-bit length, or 10 with a 64-bit one.
  bool fin = false;
  uint8_t op = 0;
  std::size_t size = 2;  // bytes of the head
  uint64_t length = 0;   // bytes of the payload
};

std::expected<std::optional<Head>, std::string> read_head(std::string_view data) {
  // nullopt means more bytes are needed, not an error.
  if (data.size() < 2) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(data[0]);
  const auto b1 = static_cast<unsigned char>(data[1]);
  // No extension is negotiated, so all three RSV bits must be clear.
  if ((b0 & 0x70) != 0) return std::unexpected(protocol_error("reserved bits set"));
  if ((b1 & 0x80) != 0) return std::unexpected(protocol_error("masked frame from the server"));
  Head h;
  h.op = b0 & 0x0F;
  // Opcodes 8 and up are control frames: Close, Ping and Pong.
  const bool control = (h.op & 0x08) != 0;
  if (h.op != 0 && h.op != 1 && h.op != 2 && h.op != 8 && h.op != 9 && h.op != 10) {
    return std::unexpected(protocol_error("unknown opcode " + std::to_string(h.op)));
  }
  h.fin = (b0 & 0x80) != 0;
  if (control && !h.fin) return std::unexpected(protocol_error("fragmented control frame"));
  h.length = b1 & 0x7F;
  // Length 126 means a 16-bit big-endian length follows: 0x81 0x7E 0x01 0x00 is a final text frame
  // of 256 bytes with a 4-byte head.
  if (h.length == 126) {
    if (data.size() < 4) return std::nullopt;
    h.length = (uint64_t{static_cast<unsigned char>(data[2])} << 8) | static_cast<unsigned char>(data[3]);
    h.size = 4;
  } else if (h.length == 127) {
    if (data.size() < 10) return std::nullopt;
    h.length = 0;
    for (int i = 2; i < 10; ++i) h.length = (h.length << 8) | static_cast<unsigned char>(data[i]);
    // The top bit of a 64-bit length must be clear.
    if (h.length >> 63) return std::unexpected(protocol_error("invalid frame length"));
    h.size = 10;
  }
  if (control && h.length > 125) return std::unexpected(protocol_error("control frame too long"));
  // Checked as soon as the head is in, before any payload arrives, so a huge declared length fails
  // without waiting for it.
  if (h.length > kMaxFrame) {
    return std::unexpected("Space limit exceeded: frame of " + std::to_string(h.length) + " bytes (limit " +
                           std::to_string(kMaxFrame) + ")");
  }
  return h;
}

}  // namespace

std::optional<std::size_t> payload_length(std::string_view data) {
  auto head = read_head(data);
  // Errors and incomplete heads both give nullopt here; parse_frame reports the error itself.
  if (!head || !*head) return std::nullopt;
  return static_cast<std::size_t>((*head)->length);
}

std::expected<std::optional<Parsed>, std::string> parse_frame(std::string_view data) {
  auto head = read_head(data);
  if (!head) return std::unexpected(std::move(head.error()));
  if (!*head) return std::nullopt;
  const Head& h = **head;
  // read_head returns a head only when its bytes are all present, so the subtraction cannot wrap.
  // With a 2-byte head, length 5 and 6 bytes received, 4 < 5 asks for more.
  if (data.size() - h.size < h.length) return std::nullopt;
  Parsed p;
  p.frame.fin = h.fin;
  p.frame.opcode = static_cast<Opcode>(h.op);
  p.frame.payload.assign(data.substr(h.size, static_cast<std::size_t>(h.length)));
  p.used = h.size + static_cast<std::size_t>(h.length);
  return p;
}

// FIN is always set and so is the mask bit on the length byte. A 300-byte payload gets 0xFE then
// 0x01 0x2C; 70000 bytes get 0xFF and eight length bytes.
std::string client_frame(Opcode opcode, std::string_view payload, const uint8_t (&mask)[4]) {
  std::string f;
  f += static_cast<char>(0x80 | static_cast<uint8_t>(opcode));
  const uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
  }
  f.append(reinterpret_cast<const char*>(mask), 4);
  const std::size_t start = f.size();
  f.append(payload);
  // Each payload byte is XORed with the mask byte at its position modulo 4.
  for (std::size_t i = 0; i < payload.size(); ++i)
    f[start + i] = static_cast<char>(f[start + i] ^ mask[i % 4]);
  return f;
}

std::expected<std::optional<Assembler::Message>, std::string> Assembler::push(Frame frame) {
  // Control frames return at once, even in the middle of a fragmented message, and leave open_ and
  // joined_ untouched.
  if ((static_cast<uint8_t>(frame.opcode) & 0x08) != 0) {
    return Message{frame.opcode, std::move(frame.payload)};
  }
  if (frame.opcode == Opcode::Continuation) {
    if (!open_) return std::unexpected(protocol_error("continuation frame without a message"));
  } else {
    if (open_) return std::unexpected(protocol_error("new data message before the last one ended"));
    open_ = frame.opcode;
    joined_.clear();
  }
  // The limit is tested before appending, so joined_ never grows past kMaxMessage.
  if (joined_.size() + frame.payload.size() > kMaxMessage) {
    return std::unexpected("Space limit exceeded: message longer than " + std::to_string(kMaxMessage) +
                           " bytes");
  }
  joined_ += frame.payload;
  if (!frame.fin) return std::nullopt;
  // The state is reset before the UTF-8 test, so an encoding error still leaves the assembler
  // ready for a new message. Text is only checked once whole, because a fragment boundary can
  // split a character.
  Message m{*open_, std::move(joined_)};
  open_.reset();
  joined_.clear();
  if (m.opcode == Opcode::Text && !is_valid_utf8(m.payload))
    return std::unexpected(std::string("UTF-8 encoding error"));
  return m;
}

}  // namespace va::net::ws
