// The WebSocket client's wire forms: frames, messages, URLs and handshakes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "net/src/ws/websocket.hpp"

namespace va::net::ws {
namespace {

// Builds an unmasked frame as a server sends it: the first byte as given (FIN, reserved bits,
// opcode), then the length in 7 bits, or 126 and a 16-bit big-endian length, or 127 and a 64-bit
// one. A 200-byte payload is preceded by 0x7E 0x00 0xC8.
std::string server_frame(uint8_t first, std::string_view payload) {
  std::string f(1, static_cast<char>(first));
  const uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    f += '\x7E';
    f += static_cast<char>(n >> 8);
    // Each cast keeps only the low byte of its shift.
    f += static_cast<char>(n);
  } else {
    f += '\x7F';
    // Eight length bytes, highest first, shifting by 56 down to 0.
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>(n >> s);
  }
  return f + std::string(payload);
}

// Decodes a stream handed over in pieces; the messages, or the first error.
struct Reader {
  std::string buffer;
  Assembler assembler;
  std::vector<Assembler::Message> messages;
  std::string error;

  // Appends the bytes, then takes whole frames from the front until one lacks bytes or an error
  // appears. After the first error, feed only appends, so error and messages stay as they were.
  void feed(std::string_view bytes) {
    buffer += bytes;
    while (error.empty()) {
      auto parsed = parse_frame(buffer);
      if (!parsed) {
        error = parsed.error();
        return;
      }
      if (!*parsed) return;
      // Used bytes leave the buffer before the frame is pushed; a cut-off frame stays there for
      // the next feed.
      buffer.erase(0, (*parsed)->used);
      auto m = assembler.push(std::move((*parsed)->frame));
      if (!m) {
        error = m.error();
        return;
      }
      // push gives a message only once one is complete; a fragment in the middle gives none.
      if (*m) messages.push_back(std::move(**m));
    }
  }
};

TEST(WebSocketReader, JoinsFragmentsWhateverThePieces) {
  // A fixed seed makes every round repeatable.
  std::mt19937 rng(20261214);
  for (int round = 0; round < 200; ++round) {
    std::string stream;
    std::vector<std::pair<Opcode, std::string>> expected;
    const int count = 1 + static_cast<int>(rng() % 5);
    for (int m = 0; m < count; ++m) {
      const bool text = rng() % 2;
      // One payload in three may reach 70000 bytes, past 65535, so frames with the 64-bit length
      // occur too.
      std::string payload(rng() % 3 == 0 ? rng() % 70000 : rng() % 200, 'a');
      for (auto& c : payload) c = static_cast<char>('a' + rng() % 26);
      const std::size_t parts = 1 + rng() % 4;
      std::size_t at = 0;
      for (std::size_t p = 0; p < parts; ++p) {
        const bool last = p + 1 == parts;
        // A middle fragment may be empty; the last one takes whatever is left.
        const std::size_t n =
            last ? payload.size() - at : std::min(payload.size() - at, std::size_t(rng() % 100));
        // Only the first fragment names Text (1) or Binary (2); the rest are continuations (0),
        // and only the last sets FIN (0x80).
        const uint8_t op = p == 0 ? (text ? 1 : 2) : 0;
        stream += server_frame(static_cast<uint8_t>((last ? 0x80 : 0) | op),
                               std::string_view(payload).substr(at, n));
        at += n;
        // Control frames may come between fragments.
        if (!last && rng() % 3 == 0) {
          stream += server_frame(0x89, "p");
          // A ping is complete by itself, so it comes out before the message it interrupts, and
          // expected lists it first.
          expected.emplace_back(Opcode::Ping, "p");
        }
      }
      expected.emplace_back(text ? Opcode::Text : Opcode::Binary, payload);
    }
    Reader reader;
    for (std::size_t at = 0; at < stream.size();) {
      // Pieces of 1 to 3000 bytes cut frames, headers included, at random places.
      std::size_t n = 1 + rng() % 3000;
      reader.feed(std::string_view(stream).substr(at, n));
      at += n;
    }
    ASSERT_EQ(reader.error, "");
    ASSERT_EQ(reader.messages.size(), expected.size()) << round;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(reader.messages[i].opcode, expected[i].first);
      EXPECT_EQ(reader.messages[i].payload, expected[i].second);
    }
    // Every byte of the stream was used by some frame.
    EXPECT_TRUE(reader.buffer.empty());
  }
}

TEST(WebSocketReader, RefusesProtocolViolations) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Each case breaks one rule: a reserved bit, the mask bit from a server, opcode 3, a ping
  // without FIN, a control payload over 125 bytes, a continuation with nothing to continue, a new
  // data frame inside a fragmented one, a 64-bit length with its top bit set, a length one over
  // the frame limit, and text that ends inside a UTF-8 sequence.
  const Case cases[] = {
      {server_frame(0xC1, "x"), "WebSocket protocol error: reserved bits set"},
      {std::string("\x81\x81\x00\x00\x00\x00x", 7), "WebSocket protocol error: masked frame from the server"},
      {server_frame(0x83, "x"), "WebSocket protocol error: unknown opcode 3"},
      {server_frame(0x09, "x"), "WebSocket protocol error: fragmented control frame"},
      {server_frame(0x89, std::string(126, 'p')), "WebSocket protocol error: control frame too long"},
      {server_frame(0x80, "x"), "WebSocket protocol error: continuation frame without a message"},
      {server_frame(0x01, "a") + server_frame(0x81, "b"),
       "WebSocket protocol error: new data message before the last one ended"},
      {std::string("\x81\x7F\x80\x00\x00\x00\x00\x00\x00\x00", 10),
       "WebSocket protocol error: invalid frame length"},
      {std::string("\x81\x7F\x00\x00\x00\x00\x01\x00\x00\x01", 10),
       "Space limit exceeded: frame of 16777217 bytes (limit 16777216)"},
      {server_frame(0x81, "\xC3"), "UTF-8 encoding error"},
      {server_frame(0x01, "\xC3") + server_frame(0x80, "\xA9"), ""},  // joined, the text is valid
  };
  for (const auto& c : cases) {
    Reader reader;
    reader.feed(c.bytes);
    EXPECT_EQ(reader.error, c.error);
  }
  // A message may not grow beyond the limit, however it is cut.
  Reader reader;
  // Each frame is exactly kMaxFrame bytes, within the frame limit, so only the growing message can
  // trip a limit; the first is Text without FIN and the rest are continuations without FIN.
  const std::string piece(kMaxFrame, 'a');
  for (std::size_t sent = 0; sent <= kMaxMessage && reader.error.empty(); sent += piece.size()) {
    reader.feed(server_frame(sent == 0 ? 0x01 : 0x00, piece));
  }
  EXPECT_EQ(reader.error, "Space limit exceeded: message longer than 67108864 bytes");
}

TEST(WebSocketReader, RandomBytesEndCleanly) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    // Up to 63 random bytes per round: the reader may fail or wait for more, but it never holds
    // more than it was fed.
    std::string bytes(rng() % 64, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    Reader reader;
    reader.feed(bytes);
    EXPECT_LE(reader.buffer.size(), bytes.size());
  }
}

TEST(WebSocketClient, FramesAreMaskedAndSized) {
  const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
  // Sizes on both sides of each length form: 125 and 126, 65535 and 65536.
  for (std::size_t n : {0u, 125u, 126u, 65535u, 65536u}) {
    std::string payload(n, 'z');
    std::string f = client_frame(Opcode::Text, payload, mask);
    ASSERT_EQ(static_cast<uint8_t>(f[0]), 0x81);
    ASSERT_TRUE(static_cast<uint8_t>(f[1]) & 0x80);
    // The length header alone, by the same rule as server_frame; the 4 mask-key bytes follow it.
    std::size_t header = n < 126 ? 2 : n <= 0xFFFF ? 4 : 10;
    ASSERT_EQ(f.size(), header + 4 + n);
    // Unmasked again, the payload is what was given.
    std::string server_view = f.substr(0, header);
    // Clearing the mask bit, dropping the key bytes and XOR-ing each payload byte with mask[i % 4]
    // turns the frame into what a server would send, so Reader can read it back.
    server_view[1] = static_cast<char>(server_view[1] & 0x7F);
    for (std::size_t i = 0; i < n; ++i) server_view += static_cast<char>(f[header + 4 + i] ^ mask[i % 4]);
    Reader reader;
    reader.feed(server_view);
    ASSERT_EQ(reader.messages.size(), 1u) << n;
    EXPECT_EQ(reader.messages[0].payload, payload);
  }
}

TEST(WebSocketClient, Urls) {
  struct Case {
    std::string text;
    std::string scheme, host, target, host_header;
    int port;  // -1: none
  };
  // The fragment is dropped, the scheme lower-cased, a missing path becomes "/" (also before a
  // query) and user info is left out; host_header keeps the brackets and the port as written, and
  // port is set only when one is given.
  const Case cases[] = {
      {"ws://example.test/chat?x=1#frag", "ws", "example.test", "/chat?x=1", "example.test", -1},
      {"WS://h:8080", "ws", "h", "/", "h:8080", 8080},
      {"ws://[::1]:9/p", "ws", "::1", "/p", "[::1]:9", 9},
      // A zone as URLs write it: the host is the address and its zone.
      {"ws://[fe80::1%25lo]:9/", "ws", "fe80::1%lo", "/", "[fe80::1%25lo]:9", 9},
      {"ws://user:pw@h/", "ws", "h", "/", "h", -1},
      {"wss://h?q", "wss", "h", "/?q", "h", -1},
      {"http://h:0/", "http", "h", "/", "h:0", 0},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->host_header, c.host_header);
    EXPECT_EQ(url->port ? int(*url->port) : -1, c.port) << c.text;
  }
  for (std::string bad :
       {"", "h/x", "://h", "1ws://h", "ws://h:65536", "ws://h:x", "ws://[::1", "ws://h h/"}) {
    EXPECT_EQ(parse_url(bad).error(), "URL error: invalid URL") << bad;
  }
  // An empty host gets an error of its own.
  EXPECT_EQ(parse_url("ws://:80/").error(), "URL error: no host name in the URL");
}

TEST(WebSocketClient, Handshake) {
  // The example of the protocol's definition.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  EXPECT_EQ(accept_for(key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(new_key().size(), 24u);
  EXPECT_NE(new_key(), new_key());
  // The Upgrade value matches in any case, and Connection may list other tokens besides Upgrade.
  const std::string good =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  EXPECT_TRUE(check_handshake(good, key));
  // head_end counts up to and including the blank line and ignores what follows.
  EXPECT_EQ(head_end(good + "rest"), good.size());
  struct Case {
    std::string head;
    std::string error;
  };
  // The status code is checked first; a status other than 101 is reported with its code and
  // reason, and after it come Upgrade, Connection and the accept value, in that order.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", "HTTP error: 200 OK"},
      {"SSH-2.0-x\r\n\r\n", "WebSocket protocol error: invalid HTTP response"},
      {"HTTP/1.1 101 X\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "WebSocket protocol error: missing \"Upgrade: websocket\" header"},
      {"HTTP/1.1 101 X\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "WebSocket protocol error: missing \"Connection: upgrade\" header"},
      {"HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n",
       "WebSocket protocol error: missing \"Sec-WebSocket-Accept\" header"},
      {"HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n",
       "WebSocket protocol error: wrong \"Sec-WebSocket-Accept\" value"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_handshake(c.head, key).error(), c.error) << c.head;
  WsUrl url{"ws", "h", 81, "/a?b", "h:81"};
  // The request line takes target, Host takes host_header, and the key goes in as given.
  EXPECT_EQ(handshake_request(url, key),
            "GET /a?b HTTP/1.1\r\nHost: h:81\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
}

TEST(WebSocketClient, TheHeadEndsWithinItsBound) {
  // A head whose blank line ends `end` bytes in, and more after it.
  auto answer = [](std::size_t end) {
    std::string a = "HTTP/1.1 101 X\r\nX-Fill: ";
    a += std::string(end - a.size() - 4, 'x') + "\r\n\r\n";
    return a + std::string(100, 'y');
  };
  const std::string too_long = "WebSocket protocol error: handshake answer too long";
  // A blank line ending exactly at kMaxHandshake is accepted; one byte later it is refused, though
  // both inputs hold the whole head.
  EXPECT_EQ(find_head(answer(kMaxHandshake)), kMaxHandshake);
  EXPECT_EQ(find_head(answer(kMaxHandshake + 1)).error(), too_long);
  // Received so far: without an end the head may still come, up to the bound.
  EXPECT_EQ(find_head(""), std::nullopt);
  // kMaxHandshake - 1 bytes whose next byte could complete the blank line are still waited on.
  EXPECT_EQ(find_head(std::string(kMaxHandshake - 4, 'x') + "\r\n\r"), std::nullopt);
  // kMaxHandshake bytes without an end mean the head can no longer end within the bound.
  EXPECT_EQ(find_head(std::string(kMaxHandshake, 'x')).error(), too_long);
  // However the reads cut it: an end past the bound is refused even when it
  // came in the same read as the bytes before the bound.
  const std::string late = answer(kMaxHandshake + 3);
  // Small reads, reads just under the bound, and the whole answer at once.
  for (std::size_t read : {std::size_t{1} << 10, kMaxHandshake - 1, late.size()}) {
    std::string received;
    // Starting as "not found yet" lets the loop make its first read.
    std::expected<std::optional<std::size_t>, std::string> found = std::nullopt;
    for (std::size_t at = 0; found && !*found && at < late.size(); at += read) {
      received += late.substr(at, read);
      found = find_head(received);
    }
    ASSERT_FALSE(found.has_value()) << read;
    EXPECT_EQ(found.error(), too_long) << read;
  }
}

}  // namespace
}  // namespace va::net::ws
