// libFuzzer target for the WebSocket reader: frames taken from the front of
// a buffer and joined into messages, as the client does with what it
// receives. The stream is read whole and again as it grows in pieces (sizes
// from the input's first byte): both must give the same messages and stop
// with the same error. A frame never takes more bytes than it was given, a
// cut-off frame asks for more rather than failing or reading something else,
// and a text message is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/value/utf8.hpp"
#include "core/tests/support/fuzz_check.hpp"
#include "net/src/ws/websocket.hpp"

namespace {

namespace ws = va::net::ws;

using va::fuzz::fail;

struct Outcome {
  std::vector<ws::Assembler::Message> messages;
  std::string error;  // empty: the stream ended without one
};

// Frames from `buffer` while whole ones are there; false once an error ends
// the stream.
bool drain(std::string& buffer, ws::Assembler& assembler, Outcome& out) {
  for (;;) {
    auto parsed = ws::parse_frame(buffer);
    if (!parsed) {
      out.error = parsed.error();
      return false;
    }
    if (!*parsed) return true;
    const std::size_t used = (*parsed)->used;
    if (used == 0 || used > buffer.size()) fail("a frame takes more bytes than it was given");
    const std::string_view view(buffer);
    for (std::size_t cut : {used - 1, used / 2, std::size_t{1}}) {
      if (cut >= used) continue;
      auto part = ws::parse_frame(view.substr(0, cut));
      if (!part || *part) fail("a cut-off frame reads as something other than 'more bytes needed'");
    }
    buffer.erase(0, used);
    auto message = assembler.push(std::move((*parsed)->frame));
    if (!message) {
      out.error = message.error();
      return false;
    }
    if (*message) {
      if ((*message)->opcode == ws::Opcode::Text && !va::is_valid_utf8((*message)->payload))
        fail("a text message that is not UTF-8");
      out.messages.push_back(std::move(**message));
    }
  }
}

Outcome read(std::string_view stream, std::size_t step) {
  Outcome out;
  ws::Assembler assembler;
  std::string buffer;
  while (!stream.empty()) {
    const std::size_t n = std::min(step, stream.size());
    buffer.append(stream.substr(0, n));
    stream.remove_prefix(n);
    if (!drain(buffer, assembler, out)) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 32;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = read(stream, stream.size());
  Outcome pieces = read(stream, step);
  if (whole.error != pieces.error) fail("the stream in pieces ends otherwise than whole");
  if (whole.messages.size() != pieces.messages.size()) fail("the stream in pieces gives other messages");
  for (std::size_t i = 0; i < whole.messages.size(); ++i) {
    if (whole.messages[i].opcode != pieces.messages[i].opcode ||
        whole.messages[i].payload != pieces.messages[i].payload)
      fail("the stream in pieces gives other messages");
  }
  return 0;
}
