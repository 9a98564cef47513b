// libFuzzer target for what a telnet session does with the device's bytes
// after the reader: the option negotiation and the collection of the output
// up to the prompt. Input: byte 0 seeds the read sizes, byte 1 picks the
// output limit, byte 2 is the length of the command line that follows; the
// rest is what the device sends.
//
// Negotiation: the answers are IAC WONT/DONT triples, one for the first DO
// or WILL of each option and none for anything else, whatever the reads.
// Collection, as telnet_execute runs it (read, answer, take each line): the
// output only grows, stays within its limit, is valid UTF-8 and ends with a
// line feed. A session read in pieces ends like the same bytes in one read:
// done or not, with the same error kind or the same output. Three cases
// differ by design: a read that ended inside a line at a prompt (the device
// is then taken to wait for its next command); a read holding an unknown
// command, which fails before its lines are taken, so that in pieces a line
// before it may fail first; and a line near the limit, which may pass it in
// one session and not in the other.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/value/utf8.hpp"
#include "core/tests/support/fuzz_check.hpp"
#include "net/src/telnet/telnet.hpp"

namespace {

using namespace va::net::telnet;

using va::fuzz::fail;

struct Cutter {
  uint32_t state;
  std::size_t next() {
    state = state * 1103515245u + 12345u;
    return std::size_t{1} + (state >> 16) % 23;
  }
};

// The answers over the whole stream read in the given pieces, checked
// against the option requests the reader found.
std::string negotiate(std::string_view stream, std::optional<Cutter> cutter) {
  va::net::TelnetReader reader;
  va::net::TelnetNegotiation negotiation;
  std::set<std::pair<uint8_t, uint8_t>> asked;
  std::string answers;
  std::vector<va::net::TelnetItem> items;
  while (!stream.empty()) {
    const std::size_t n = cutter ? std::min(stream.size(), cutter->next()) : stream.size();
    items.clear();
    const bool fed = reader.feed(stream.substr(0, n), items).has_value();
    std::string expected;
    for (const auto& item : items) {
      const auto* option = std::get_if<va::net::TelnetOption>(&item);
      if (!option || (option->command != kDo && option->command != kWill)) continue;
      if (!asked.insert({option->command, option->option}).second) continue;
      expected += static_cast<char>(kIac);
      expected += static_cast<char>(option->command == kDo ? kWont : kDont);
      expected += static_cast<char>(option->option);
    }
    const std::string got = negotiation.answers(items);
    if (got != expected) fail("the answers are not one refusal per new request");
    answers += got;
    if (!fed) break;
    stream.remove_prefix(n);
  }
  return answers;
}

struct Session {
  bool done = false;
  std::optional<va::net::TelnetError::Kind> error;
  std::string output;
  bool prompt_in_piece = false;  // a read ended inside a line at a prompt
  // The most the output and the line under way, as received, held together.
  std::size_t reach = 0;
};

bool ends_with_any(std::string_view text, const std::vector<std::string>& prompts) {
  for (const auto& p : prompts) {
    if (!p.empty() && text.ends_with(p)) return true;
  }
  return false;
}

Session collect(std::string_view stream, std::string_view command, std::size_t limit,
                std::optional<Cutter> cutter) {
  const auto prompts = va::net::default_telnet_prompts();
  va::net::TelnetReader reader;
  va::net::TelnetCollector collector(command, prompts, limit);
  Session s;
  std::vector<va::net::TelnetItem> items;
  std::string open;  // the line under way, as received so far
  while (!stream.empty()) {
    const std::size_t n = cutter ? std::min(stream.size(), cutter->next()) : stream.size();
    items.clear();
    auto fed = reader.feed(stream.substr(0, n), items);
    if (!fed) {
      s.error = fed.error().kind();
      return s;
    }
    stream.remove_prefix(n);
    for (const auto& item : items) {
      const auto* line = std::get_if<va::net::TelnetLine>(&item);
      if (!line) continue;
      open += line->bytes;
      s.reach = std::max(s.reach, s.output.size() + open.size());
      if (!line->complete && !stream.empty() && ends_with_any(va::net::strip_colour_codes(open), prompts))
        s.prompt_in_piece = true;
      if (line->complete) open.clear();
      auto taken = collector.take(*line);
      if (!taken) {
        s.error = taken.error().kind();
        return s;
      }
      const std::string now = collector.result();
      if (!now.starts_with(s.output)) fail("the output shrank or changed", now);
      if (now.size() > limit) fail("the output is past its limit");
      if (!va::is_valid_utf8(now)) fail("the output is not UTF-8", now);
      if (!now.empty() && now.back() != '\n') fail("the output does not end with a line feed", now);
      s.output = now;
      if (*taken) {
        s.done = true;
        return s;
      }
    }
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const uint32_t seed = data[0] | 0x100u;
  static constexpr std::size_t kLimits[] = {64, 1024, va::net::kTelnetOutputLimit};
  const std::size_t limit = kLimits[data[1] % 3];
  std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  const std::size_t command_size = std::min<std::size_t>(data[2], rest.size());
  const std::string_view command = rest.substr(0, command_size);
  const std::string_view stream = rest.substr(command_size);

  if (negotiate(stream, std::nullopt) != negotiate(stream, Cutter{seed}))
    fail("the answers depend on how the stream was read");

  const Session whole = collect(stream, command, limit, std::nullopt);
  const Session pieces = collect(stream, command, limit, Cutter{seed});
  // The device is taken to wait at a prompt where a read ended: its output
  // ends there, or (before the echo) what came before it was a greeting.
  if (pieces.prompt_in_piece) return 0;
  // A read holding an unknown command ends the session before its lines
  // are taken, so in pieces an earlier line may fail first.
  using Kind = va::net::TelnetError::Kind;
  if (whole.error == Kind::UnknownCommand && pieces.error && pieces.error != Kind::UnknownCommand) return 0;
  // The limit is a bound on memory: a line is measured as received or
  // without its colour codes depending on the reads, so near the limit one
  // of two alike streams may pass it: where the other one held more than
  // the limit as received.
  const bool whole_too_large = whole.error == Kind::TooLarge;
  if (whole_too_large != (pieces.error == Kind::TooLarge) &&
      (whole_too_large ? pieces.reach : whole.reach) > limit)
    return 0;
  if (whole.done != pieces.done)
    fail("the stream in pieces ends at a prompt otherwise than in one read", stream);
  if (whole.error != pieces.error) {
    auto kind = [](const Session& s) {
      return s.error ? std::to_string(static_cast<int>(*s.error)) : "none";
    };
    fail("the stream in pieces fails otherwise than in one read",
         "error kind in pieces " + kind(pieces) + ", in one read " + kind(whole));
  }
  if (!whole.error && whole.output != pieces.output)
    fail("the stream in pieces gives other output than in one read",
         "in pieces: [" + pieces.output + "]\nin one read: [" + whole.output + "]");
  return 0;
}
