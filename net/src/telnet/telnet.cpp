#include "net/src/telnet/telnet.hpp"

#include <unicode/ucnv.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>

#include "core/src/async/timeout.hpp"
#include "core/src/log/log.hpp"
#include "core/src/value/utf8.hpp"
#include "net/src/dns/resolver.hpp"
#include "net/src/dns/system_names.hpp"

namespace va::net {

namespace {

using namespace telnet;
constexpr std::size_t kReadChunk = 1024;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

std::vector<std::string> default_telnet_prompts() {
  return {"> ", "# ", "$ ", ">", "#", "$"};
}

std::string TelnetError::display() const {
  switch (kind_) {
    case Kind::Timeout: return "`" + step_ + "` Operation timeout.";
    case Kind::Io: return "io error.";
    case Kind::Decode: return "Parse string error.";
    case Kind::UnknownCommand: return "Unknown IAC command `" + std::to_string(byte_) + "`.";
    case Kind::EndOfData: return "No more data.";
    case Kind::TooLarge: return step_;
  }
  return {};
}

std::expected<void, TelnetError> TelnetReader::feed(std::string_view data, std::vector<TelnetItem>& items) {
  for (unsigned char byte : data) {
    switch (state_) {
      case State::Data:
        if (byte == kIac) {
          state_ = State::Iac;
        } else if (byte == '\n') {
          line_.push_back('\n');
          items.emplace_back(TelnetLine{std::move(line_), true});
          line_.clear();
        } else if (byte >= 32) {
          line_.push_back(static_cast<char>(byte));
        }
        break;
      case State::Iac:
        if (byte == kIac) {
          // An escaped 0xFF is a data byte.
          line_.push_back(static_cast<char>(byte));
          state_ = State::Data;
        } else if (byte >= kWill && byte <= kDont) {
          command_ = byte;
          state_ = State::Option;
        } else if (byte == kSb) {
          state_ = State::Sub;
        } else if (byte >= kSe) {
          // End of a subnegotiation, no-op, data mark, break, go-ahead and
          // the other one-byte commands carry nothing for us.
          state_ = State::Data;
        } else {
          state_ = State::Data;
          return std::unexpected(TelnetError::unknown_command(byte));
        }
        break;
      case State::Option:
        items.emplace_back(TelnetOption{command_, byte});
        state_ = State::Data;
        break;
      case State::Sub:
        if (byte == kIac) state_ = State::SubIac;
        break;
      case State::SubIac: state_ = byte == kSe ? State::Data : State::Sub; break;
    }
  }
  if (!line_.empty()) {
    items.emplace_back(TelnetLine{std::move(line_), false});
    line_.clear();
  }
  return {};
}

std::string TelnetNegotiation::answers(const std::vector<TelnetItem>& items) {
  std::string out;
  for (const auto& item : items) {
    const auto* option = std::get_if<TelnetOption>(&item);
    if (!option || (option->command != kDo && option->command != kWill)) continue;
    if (!answered_.insert({option->command, option->option}).second) continue;
    out.push_back(static_cast<char>(kIac));
    out.push_back(static_cast<char>(option->command == kDo ? kWont : kDont));
    out.push_back(static_cast<char>(option->option));
  }
  return out;
}

std::string strip_colour_codes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '[') {
      std::size_t digits = 0;
      while (digits < 4 && i + 1 + digits < line.size() && line[i + 1 + digits] >= '0' &&
             line[i + 1 + digits] <= '9') {
        ++digits;
      }
      std::size_t m = i + 1 + digits;
      if ((digits == 2 || digits == 3) && m < line.size() && line[m] == 'm') {
        i = m + 1;
        continue;
      }
    }
    out.push_back(line[i++]);
  }
  return out;
}

std::optional<std::string> decode_device_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open("GB18030", &status), &ucnv_close);
  if (U_FAILURE(status)) return std::nullopt;
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  std::vector<UChar> wide(bytes.size() * 2 + 1);
  int32_t n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> utf8(ucnv_open("UTF-8", &status), &ucnv_close);
  std::string out(static_cast<std::size_t>(n) * 3 + 1, '\0');
  int32_t m =
      ucnv_fromUChars(utf8.get(), out.data(), static_cast<int32_t>(out.size()), wide.data(), n, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(m));
  return out;
}

TelnetCollector::TelnetCollector(std::string_view command_line, std::vector<std::string> prompts,
                                 std::size_t limit)
    : prompts_(std::move(prompts)), limit_(limit) {
  for (const auto& p : prompts_) longest_prompt_ = std::max(longest_prompt_, p.size());
  std::size_t start = 0;
  while (start < command_line.size()) {
    auto lf = command_line.find('\n', start);
    if (lf == std::string_view::npos) lf = command_line.size();
    // The echo arrives through the reader (control bytes dropped) and loses
    // its colour codes like every received line; the typed line is made the
    // same way, or a command holding such text would never match its echo.
    std::string typed;
    for (char c : command_line.substr(start, lf - start)) {
      if (static_cast<unsigned char>(c) >= 32) typed.push_back(c);
    }
    echo_lines_.push_back(strip_colour_codes(typed));
    start = lf + 1;
  }
  if (echo_lines_.empty()) echo_lines_.emplace_back();
}

bool TelnetCollector::ends_with_prompt(std::string_view text) const {
  for (const auto& p : prompts_) {
    if (!p.empty() && text.ends_with(p)) return true;
  }
  return false;
}

std::string_view TelnetCollector::without_leading_prompt(std::string_view line) const {
  // A command typed ahead is echoed before the device shows its prompt, so
  // the first output line may start with that prompt.
  for (const auto& p : prompts_) {
    if (p.size() >= 2 && line.size() > p.size() && line.starts_with(p)) return line.substr(p.size());
  }
  return line;
}

bool TelnetCollector::is_echo(std::string_view content) const {
  const std::string& expected = echo_lines_[echo_index_];
  // The device may show its prompt in front of the echoed text.
  if (expected.empty()) return content.empty() || ends_with_prompt(content);
  return content.ends_with(expected);
}

namespace {

// Room for `more` bytes. Past a small size the string takes the whole limit
// at once: its pages are committed only as they are written, while doubling
// would leave every earlier buffer resident in the allocator and hold up to
// twice the limit.
void reserve_within(std::string& s, std::size_t more, std::size_t limit) {
  constexpr std::size_t kSmall = 64 * 1024;
  const std::size_t need = s.size() + more;
  if (need <= s.capacity()) return;
  s.reserve(need > kSmall ? limit : std::min(limit, std::max(need, s.capacity() * 2)));
}

}  // namespace

std::expected<void, TelnetError> TelnetCollector::append(std::string_view bytes) {
  if (output_.size() + bytes.size() > limit_)
    return std::unexpected(TelnetError::too_large("output", limit_));
  auto text = decode_device_text(bytes);
  if (!text) return std::unexpected(TelnetError::decode());
  if (output_.size() + text->size() > limit_)
    return std::unexpected(TelnetError::too_large("output", limit_));
  reserve_within(output_, text->size(), limit_);
  output_ += *text;
  return {};
}

std::expected<void, TelnetError> TelnetCollector::keep_pending(std::string_view bytes) {
  // A line that never ends would otherwise grow until the deadline. The
  // error names the larger part: the open line or the output before it.
  if (output_.size() + pending_.size() + bytes.size() > limit_) {
    const bool line = pending_.size() + bytes.size() >= output_.size();
    return std::unexpected(TelnetError::too_large(line ? "line" : "output", limit_));
  }
  pending_.add(bytes, limit_);
  return {};
}

bool TelnetCollector::pending_ends_with_prompt() const {
  return ends_with_prompt(pending_.last(longest_prompt_));
}

void TelnetCollector::OpenLine::add(std::string_view piece, std::size_t limit) {
  std::string data = std::move(undecided_);
  undecided_.clear();
  data += piece;
  reserve_within(decided_, data.size(), limit);
  std::size_t i = 0;
  while (i < data.size()) {
    const std::size_t bracket = data.find('[', i);
    if (bracket == std::string::npos) {
      decided_.append(data, i);
      return;
    }
    decided_.append(data, i, bracket - i);
    i = bracket;
    // As strip_colour_codes decides: up to four digits, then "m" after two
    // or three of them. Bytes still to come could change that.
    std::size_t digits = 0;
    while (digits < 4 && i + 1 + digits < data.size() && data[i + 1 + digits] >= '0' &&
           data[i + 1 + digits] <= '9') {
      ++digits;
    }
    const std::size_t m = i + 1 + digits;
    if (digits < 4 && m == data.size()) {
      undecided_ = data.substr(i);
      return;
    }
    if ((digits == 2 || digits == 3) && data[m] == 'm') {
      i = m + 1;
    } else {
      decided_.push_back(data[i++]);
    }
  }
}

std::string TelnetCollector::OpenLine::text() const {
  return decided_ + strip_colour_codes(undecided_);
}

std::string TelnetCollector::OpenLine::last(std::size_t n) const {
  const std::string end = strip_colour_codes(undecided_);
  const std::size_t from_decided = n > end.size() ? std::min(n - end.size(), decided_.size()) : 0;
  std::string out = decided_.substr(decided_.size() - from_decided) + end;
  return out.size() > n ? out.substr(out.size() - n) : out;
}

void TelnetCollector::OpenLine::clear() {
  decided_.clear();
  undecided_.clear();
}

std::expected<bool, TelnetError> TelnetCollector::take(const TelnetLine& line) {
  if (awaiting_echo_) {
    // Until the echo is settled a prompt is the device's greeting, not the
    // end of the output: it usually comes before the command has arrived.
    if (!line.complete) {
      auto kept = keep_pending(line.bytes);
      if (!kept) return std::unexpected(kept.error());
      return false;
    }
    const std::string before = pending_.text();
    const bool greeting = ends_with_prompt(before);
    pending_.add(line.bytes, limit_);
    const std::string full = pending_.text();
    pending_.clear();
    std::string_view content(full.data(), full.size() - 1);
    if (is_echo(content)) {
      if (++echo_index_ == echo_lines_.size()) awaiting_echo_ = false;
      return false;
    }
    // The device does not echo: this line is already output, without the
    // greeting prompt the device showed before it (in an earlier piece, or
    // at the start of this line when both came in one read).
    awaiting_echo_ = false;
    const std::string_view rest = std::string_view(full).substr(greeting ? before.size() : 0);
    auto appended = append(without_leading_prompt(rest));
    if (!appended) return std::unexpected(appended.error());
    return false;
  }
  // The first output line may start with the prompt whether it came in one
  // piece or several.
  auto output_line = [&](std::string_view text) -> std::expected<void, TelnetError> {
    return append(output_.empty() ? without_leading_prompt(text) : text);
  };
  if (line.complete && pending_.empty()) {
    const std::string bytes = strip_colour_codes(line.bytes);
    if (ends_with_prompt(bytes)) return true;
    auto appended = output_line(bytes);
    if (!appended) return std::unexpected(appended.error());
    return false;
  }
  if (ends_with_prompt(strip_colour_codes(line.bytes))) return true;
  auto kept = keep_pending(line.bytes);
  if (!kept) return std::unexpected(kept.error());
  if (pending_ends_with_prompt()) return true;
  if (line.complete) {
    const std::string text = pending_.text();
    pending_.clear();
    auto appended = output_line(text);
    if (!appended) return std::unexpected(appended.error());
  }
  return false;
}

std::string telnet_address_text(std::string_view host, uint16_t port) {
  std::string text;
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    text = "[" + std::string(host) + "]";
  } else {
    text = std::string(host);
  }
  return text + ":" + std::to_string(port);
}

namespace {

std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

asio::awaitable<std::expected<asio::ip::tcp::socket, TelnetError>> connect_any(std::string host,
                                                                               uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // An empty name is nobody's: no query is sent for it.
  if (host.empty()) co_return std::unexpected(TelnetError::io());
  // Names as the system's resolver reads them. The lookup ends at once when
  // the connect time-out or the run's deadline cancels it; a late answer is
  // dropped.
  auto addresses = co_await resolve_system(std::move(host));
  if (!addresses) co_return std::unexpected(TelnetError::io());
  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const auto& address : *addresses) endpoints.emplace_back(address, port);
  asio::ip::tcp::socket socket(ex);
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (cec) co_return std::unexpected(TelnetError::io());
  co_return std::move(socket);
}

asio::awaitable<std::expected<void, TelnetError>> write_all(asio::ip::tcp::socket& socket, std::string data,
                                                            std::chrono::steady_clock::duration limit) {
  auto written = co_await async::with_timeout(limit, asio::async_write(socket, asio::buffer(data), kTuple));
  if (!written) co_return std::unexpected(TelnetError::timeout("write cmd"));
  if (std::get<0>(*written)) co_return std::unexpected(TelnetError::io());
  co_return std::expected<void, TelnetError>{};
}

}  // namespace

asio::awaitable<std::expected<std::string, TelnetError>> telnet_execute(std::string host, uint16_t port,
                                                                        std::string cmd,
                                                                        TelnetOptions options) {
  std::string address = telnet_address_text(host, port);
  auto connected = co_await async::with_timeout(options.connect_timeout, connect_any(bare_host(host), port));
  if (!connected) co_return std::unexpected(TelnetError::timeout("Connect remote addr(" + address + ")"));
  if (!*connected) co_return std::unexpected(connected->error());
  asio::ip::tcp::socket socket = std::move(**connected);

  log::log(log::Level::Trace, "source.telnet", "Executing telnet cmd {} on {}", cmd, host);
  std::string line = cmd;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  auto sent = co_await write_all(socket, line, options.io_timeout);
  if (!sent) co_return std::unexpected(sent.error());

  TelnetReader reader;
  TelnetCollector collector(line.substr(0, line.size() - 1), options.prompts, options.output_limit);
  TelnetNegotiation negotiation;
  std::vector<TelnetItem> items;
  std::string buffer(kReadChunk, '\0');
  for (;;) {
    auto read = co_await async::with_timeout(options.io_timeout,
                                             socket.async_read_some(asio::buffer(buffer), kTuple));
    if (!read) co_return std::unexpected(TelnetError::timeout("read next framed"));
    auto [ec, n] = *read;
    if (ec == asio::error::eof) co_return std::unexpected(TelnetError::end_of_data());
    if (ec) co_return std::unexpected(TelnetError::io());
    items.clear();
    auto fed = reader.feed(std::string_view(buffer.data(), n), items);
    if (!fed) co_return std::unexpected(fed.error());
    if (auto answers = negotiation.answers(items); !answers.empty()) {
      auto answered = co_await write_all(socket, std::move(answers), options.io_timeout);
      if (!answered) co_return std::unexpected(answered.error());
    }
    for (const auto& item : items) {
      const auto* text = std::get_if<TelnetLine>(&item);
      if (!text) continue;
      auto done = collector.take(*text);
      if (!done) co_return std::unexpected(done.error());
      if (*done) co_return collector.result();
    }
  }
}

}  // namespace va::net
