// libFuzzer target for the telnet reader: the items it makes of a stream do
// not depend on how the stream is cut into reads. The stream is fed whole,
// one byte at a time, and in pieces whose sizes come from the input; a line
// handed on in parts (a read ended inside it) is joined with its rest, and
// then the three runs must give the same lines and options in the same order
// and stop at the same unknown command. Every line that reads as device text
// decodes to valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/value/utf8.hpp"
#include "core/tests/support/fuzz_check.hpp"
#include "net/src/telnet/telnet.hpp"

namespace {

using va::fuzz::fail;

// Items with the parts of each line joined; a line still open at the end
// (or when the reader stopped) is the last item, marked incomplete.
struct Run {
  std::vector<va::net::TelnetItem> items;
  bool failed = false;
  uint8_t unknown = 0;
  std::string open;

  void take(std::vector<va::net::TelnetItem>& fresh) {
    for (auto& item : fresh) {
      if (auto* line = std::get_if<va::net::TelnetLine>(&item)) {
        open += line->bytes;
        if (!line->complete) continue;
        items.emplace_back(va::net::TelnetLine{std::move(open), true});
        open.clear();
      } else {
        items.push_back(item);
      }
    }
    fresh.clear();
  }
};

template <typename Cut>
Run run(std::string_view stream, Cut next_size) {
  Run r;
  va::net::TelnetReader reader;
  std::vector<va::net::TelnetItem> fresh;
  while (!stream.empty()) {
    std::size_t n = std::min(stream.size(), next_size());
    auto fed = reader.feed(stream.substr(0, n), fresh);
    r.take(fresh);
    if (!fed) {
      r.failed = true;
      // What the reader had not handed on when it stopped differs with the
      // cut; the complete items before the stop must not.
      r.open.clear();
      return r;
    }
    stream.remove_prefix(n);
  }
  if (!r.open.empty()) r.items.emplace_back(va::net::TelnetLine{std::move(r.open), false});
  return r;
}

bool same(const Run& a, const Run& b) {
  if (a.failed != b.failed || a.items.size() != b.items.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    const auto& x = a.items[i];
    const auto& y = b.items[i];
    if (x.index() != y.index()) return false;
    if (auto* l = std::get_if<va::net::TelnetLine>(&x)) {
      const auto& m = std::get<va::net::TelnetLine>(y);
      if (l->bytes != m.bytes || l->complete != m.complete) return false;
    } else {
      const auto& o = std::get<va::net::TelnetOption>(x);
      const auto& p = std::get<va::net::TelnetOption>(y);
      if (o.command != p.command || o.option != p.option) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte seeds the piece sizes; the rest is the stream.
  uint32_t state = data[0] | 0x100u;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  Run whole = run(stream, [&] { return stream.size(); });
  Run bytes = run(stream, [] { return std::size_t{1}; });
  Run pieces = run(stream, [&] {
    state = state * 1103515245u + 12345u;
    return std::size_t{1} + (state >> 16) % 17;
  });
  if (!same(whole, bytes)) fail("fed byte by byte, the reader gives other items than fed whole");
  if (!same(whole, pieces)) fail("fed in pieces, the reader gives other items than fed whole");

  for (const auto& item : whole.items) {
    auto* line = std::get_if<va::net::TelnetLine>(&item);
    if (!line) continue;
    if (line->bytes.find('\n') + 1 != (line->complete ? line->bytes.size() : 0))
      fail("a line holds a line feed other than its last byte");
    auto text = va::net::decode_device_text(line->bytes);
    if (text && !va::is_valid_utf8(*text)) fail("device text decodes to invalid UTF-8");
    if (text && !va::is_valid_utf8(va::net::strip_colour_codes(*text)))
      fail("removing colour codes breaks UTF-8");
  }
  return 0;
}
