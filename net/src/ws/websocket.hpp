// A small WebSocket client (RFC 6455) for one question and its answer: the
// URL, the opening handshake (version 13, a fresh random key, the answer's
// accept value checked), masked text frames out, and a reader that takes
// frames from the stream, joins fragments into messages and hands control
// frames to its caller. Frames and messages are bounded (kMaxFrame,
// kMaxMessage); any violation of the protocol is an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace va::net::ws {

inline constexpr std::size_t kMaxFrame = 16u << 20;
inline constexpr std::size_t kMaxMessage = 64u << 20;
inline constexpr std::size_t kMaxHandshake = 64u << 10;

struct WsUrl {
  std::string scheme;  // lower case
  std::string host;    // without brackets, an IPv6 zone's "%25" read as "%"
  std::optional<uint16_t> port;
  std::string target;  // path and query, "/" at least
  std::string host_header;
};
// Errors are the client's display texts ("URL error: ...").
std::expected<WsUrl, std::string> parse_url(std::string_view text);

// base64 of 16 random bytes, and the accept value the server must send back.
std::string new_key();
std::string accept_for(std::string_view key);

std::string handshake_request(const WsUrl& url, std::string_view key);
// The end of the response head ("\r\n\r\n") in `data`, or npos.
std::size_t head_end(std::string_view data);
// Where the answer's head ends in what has been received so far: its end
// (as head_end), nullopt while it may still end within kMaxHandshake bytes,
// or the error once it cannot. The outcome depends on the bytes alone, not
// on how the reads cut them.
std::expected<std::optional<std::size_t>, std::string> find_head(std::string_view received);
// Checks the server's answer head: status 101, the upgrade headers and the
// accept value.
std::expected<void, std::string> check_handshake(std::string_view head, std::string_view key);

enum class Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

struct Frame {
  bool fin = false;
  Opcode opcode = Opcode::Text;
  std::string payload;  // unmasked
};

// One frame from the front of `data`: the frame and the bytes it took, or
// nothing yet when more bytes are needed, or the protocol error.
struct Parsed {
  Frame frame;
  std::size_t used = 0;
};
std::expected<std::optional<Parsed>, std::string> parse_frame(std::string_view data);
// The payload length of the frame at the front of `data`, once its head is
// in and valid: a reader that counts its memory can make room for the copy
// parse_frame will make before it makes it.
std::optional<std::size_t> payload_length(std::string_view data);

// A client frame: final, masked with `mask`.
std::string client_frame(Opcode opcode, std::string_view payload, const uint8_t (&mask)[4]);

// Joins data frames into messages; control frames pass through at once.
class Assembler {
 public:
  struct Message {
    Opcode opcode;  // Text, Binary, Close, Ping or Pong
    std::string payload;
  };
  // The complete message this frame finishes, nothing when it only
  // continues one, or the protocol error.
  std::expected<std::optional<Message>, std::string> push(Frame frame);
  // Bytes of the data message under way held so far.
  std::size_t pending() const { return joined_.size(); }

 private:
  std::optional<Opcode> open_;  // the data message under way
  std::string joined_;
};

}  // namespace va::net::ws
