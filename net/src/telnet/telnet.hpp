// A telnet client for one command: connect, type the command line, collect
// the device's answer up to its prompt. The reader turns the byte stream into
// lines and option commands; option requests are refused (DO -> WONT,
// WILL -> DONT) so a device that negotiates goes on talking; an escaped 0xFF
// is data; the other commands are skipped. The device's echo of the command
// is dropped only when the device really echoed it.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace va::net {

// The protocol's command bytes that the reader and the negotiation speak.
namespace telnet {
inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;
}  // namespace telnet

class TelnetError {
 public:
  enum class Kind : uint8_t { Timeout, Io, Decode, UnknownCommand, EndOfData, TooLarge };

  static TelnetError timeout(std::string step) { return {Kind::Timeout, std::move(step), 0}; }
  static TelnetError io() { return {Kind::Io, {}, 0}; }
  static TelnetError decode() { return {Kind::Decode, {}, 0}; }
  static TelnetError unknown_command(uint8_t byte) { return {Kind::UnknownCommand, {}, byte}; }
  static TelnetError end_of_data() { return {Kind::EndOfData, {}, 0}; }
  // What grew past its limit ("output", "line"); the text names the limit.
  static TelnetError too_large(std::string what, std::size_t limit) {
    return {Kind::TooLarge, std::move(what) + " exceeds the limit of " + std::to_string(limit) + " bytes", 0};
  }

  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  TelnetError(Kind kind, std::string step, uint8_t byte) : kind_(kind), step_(std::move(step)), byte_(byte) {}
  Kind kind_;
  std::string step_;
  uint8_t byte_;
};

// What the reader makes of the received bytes.
struct TelnetLine {
  std::string bytes;  // up to and including its line feed, or a partial line
  bool complete = false;
};
struct TelnetOption {
  uint8_t command;  // WILL, WONT, DO or DONT
  uint8_t option;
};
using TelnetItem = std::variant<TelnetLine, TelnetOption>;

class TelnetReader {
 public:
  // Consumes `data` and appends the items it completes. A partial line is
  // handed on when the data ends inside it; a command cut off waits for the
  // rest.
  std::expected<void, TelnetError> feed(std::string_view data, std::vector<TelnetItem>& items);

 private:
  enum class State : uint8_t { Data, Iac, Option, Sub, SubIac };
  State state_ = State::Data;
  uint8_t command_ = 0;
  std::string line_;
};

// The client's side of option negotiation: it takes no option, so each DO
// is answered WONT and each WILL DONT, once per command and option; refusals
// and repeats get no answer, which keeps two refusing peers from looping.
class TelnetNegotiation {
 public:
  // The answer bytes for the option items among `items`.
  std::string answers(const std::vector<TelnetItem>& items);

 private:
  std::set<std::pair<uint8_t, uint8_t>> answered_;
};

// "[" two or three digits "m" removed wherever it stands.
std::string strip_colour_codes(std::string_view line);

// UTF-8 as it is, else GB18030; nullopt when neither reads the bytes.
std::optional<std::string> decode_device_text(std::string_view bytes);

// The most a session keeps of the device's output, the line still open
// included, like the output caps of the other probes.
inline constexpr std::size_t kTelnetOutputLimit = 16 * 1024 * 1024;

// The collection rules: drops the device's echo of the command line (only
// when it is one), a greeting prompt shown before the echo, and ends at the
// prompt that follows the output. The output and the line still open
// together stay within `limit` bytes; past it `take` fails with TooLarge.
class TelnetCollector {
 public:
  TelnetCollector(std::string_view command_line, std::vector<std::string> prompts,
                  std::size_t limit = kTelnetOutputLimit);
  // Takes one line; true when the output is complete (the line held the prompt).
  std::expected<bool, TelnetError> take(const TelnetLine& line);
  // The collected lines, joined.
  std::string result() const { return output_; }

 private:
  bool ends_with_prompt(std::string_view text) const;
  bool is_echo(std::string_view content) const;
  std::string_view without_leading_prompt(std::string_view line) const;
  std::expected<void, TelnetError> append(std::string_view bytes);
  std::expected<void, TelnetError> keep_pending(std::string_view bytes);
  bool pending_ends_with_prompt() const;

  // A line that arrives in pieces, its colour codes removed as from the
  // whole line: a "[" near the end of a piece waits for the bytes that
  // decide it, so where the reads fell does not change the text.
  class OpenLine {
   public:
    void add(std::string_view piece, std::size_t limit);
    // The text so far, as if the line ended here; its last `n` bytes.
    std::string text() const;
    std::string last(std::size_t n) const;
    std::size_t size() const { return decided_.size() + undecided_.size(); }
    bool empty() const { return size() == 0; }
    void clear();

   private:
    std::string decided_;    // without colour codes
    std::string undecided_;  // at most "[" and three digits, as received
  };

  std::vector<std::string> echo_lines_;
  std::size_t echo_index_ = 0;
  bool awaiting_echo_ = true;
  std::vector<std::string> prompts_;
  std::size_t longest_prompt_ = 0;
  std::size_t limit_;
  OpenLine pending_;
  std::string output_;
};

// The prompts that end a command's output: the usual shell and device ones.
std::vector<std::string> default_telnet_prompts();

struct TelnetOptions {
  // (Built by a function: a braced list of literals as a default argument
  // inside a coroutine trips g++ 12.)
  std::vector<std::string> prompts = default_telnet_prompts();
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration io_timeout = std::chrono::seconds(5);
  std::size_t output_limit = kTelnetOutputLimit;
};

// The session: connect to host:port (names as the system's resolver reads
// them, net/src/dns/system_names.hpp), send
// the command line, collect the output up to the prompt. (No default for
// the options: g++ 12 destroys a defaulted temporary argument of a coroutine
// call twice.)
asio::awaitable<std::expected<std::string, TelnetError>> telnet_execute(std::string host, uint16_t port,
                                                                        std::string cmd,
                                                                        TelnetOptions options);

// The address text of host and port: an IPv6 literal is bracketed.
std::string telnet_address_text(std::string_view host, uint16_t port);

}  // namespace va::net
