// The event cache: events that could not be delivered, kept in the text file
// `events.cache` (one standard-base64 encoded packet per line, oldest first)
// and sent again at the start of the next session.
//
// `cache_event` and `append_events` are the only writers. They append one
// line per packet while the file is below 100 MiB (the second many at once,
// for the pause before a reconnection, a session's end and the stop's
// drain), and they start every record on a fresh line: a line left without
// its line feed by a failed write is closed first, so a damaged record never
// swallows the next one.
//
// `send_cached_events` is the session's resend: it reads the whole file,
// sends each packet that decodes, drops (and logs) the lines that do not and
// those too large for one frame (written by an earlier build, which cached
// such a packet), and empties the file once every send has succeeded. A
// failed send leaves the file untouched, so the next session sends every
// line again.
//
// A packet too large for one frame is never sent nor cached as it is:
// `replace_oversized` gives what takes its place (an Error event, or an
// Error reply), for the session and the cache alike.
//
// Log records use the target "agent::client".
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "agent/src/client/client_error.hpp"
#include "core/src/log/log.hpp"
#include "protocol/src/wire/debug.hpp"
#include "protocol/src/wire/frame.hpp"
#include "protocol/src/wire/packet.hpp"

namespace va::client {

inline constexpr std::string_view kLogTarget = "agent::client";
// A file of this size or more takes no further lines.
inline constexpr std::uintmax_t kCacheFileLimit = 104'857'600;

using ClientResult = std::expected<void, ClientError>;

// The agent data directory's "cache" folder (under the platform's data root).
std::filesystem::path default_cache_dir();
// Creates `dir` with its parents, ignoring any failure (a missing folder
// shows up later as an open failure of cache_event), and returns the path
// of "events.cache" inside it.
std::filesystem::path prepare_cache_path(const std::filesystem::path& dir);

// The packet to send in place of `packet`, which is too large for one frame
// (wire::oversized_replacement), after an ERROR record naming the item (or
// the request) and the size; nullopt, after an ERROR record, for a packet
// that has no replacement (neither an event nor a reply).
std::optional<wire::Packet> replace_oversized(const wire::Packet& packet);

// Appends `packet` as one line; a packet too large for one frame is replaced
// first (replace_oversized). Fails with Cache when the packet cannot be
// encoded, the file cannot be opened or the write fails, and with Io when
// the file's metadata cannot be read. A file that has reached the limit
// takes nothing: WARN "Cache file too large, discarding event", success.
// One record per call: the agent caches its events through append_events.
ClientResult cache_event(const std::filesystem::path& cache_path, const wire::Packet& packet);

// What one call of append_events did with its packets.
struct CacheCounts {
  std::size_t written = 0;    // lines appended whole
  std::size_t discarded = 0;  // left out: the file had reached its limit

  CacheCounts& operator+=(const CacheCounts& other) {
    written += other.written;
    discarded += other.discarded;
    return *this;
  }
};

// A call that failed on the file: the error, what it did before it, and how
// many of its packets are lost for it (neither written, nor discarded at the
// limit, nor left out with a record of their own). A write cut short by a
// full disk counts the lines it wrote whole; the one it cut is lost.
struct CacheFailure {
  ClientError error;
  CacheCounts counts;
  std::size_t lost = 0;
};
using CacheResult = std::expected<CacheCounts, CacheFailure>;

// Called as append_events goes, after each slice of a write (256 KiB) that
// reached the file, with how many more records the file now holds whole
// (often none: a slice is progress all the same).
using CacheProgress = std::function<void(std::size_t whole)>;

// Appends every packet, one line each and in order, as cache_event would,
// but with one open and one size check for them all and writes of about
// 4 MiB: the stop's drain of the events still waiting, whose room holds up
// to 64 MiB, must not take long on a healthy disk. The file takes lines
// while it is below the limit; the rest are discarded. A packet that cannot
// be encoded is left out with an ERROR record. Fails as cache_event does on
// the file; the lines written before the failure stay, and nothing after it
// is tried. A record counts as written when the file holds its whole text
// (its line feed alone may be missing). Logs no counts: see
// log_cache_counts and CacheRecords.
CacheResult append_events(const std::filesystem::path& cache_path, std::span<const wire::Packet> packets,
                          const CacheProgress& progress = {});

// Stands for the disk in tests (a slow one, one that hangs, one that cuts a
// write short): called before each slice of append_events's writes with its
// size, which it may lower (the write then takes only that many bytes); an
// error it returns fails the write after those bytes, as a disk would. No
// gate (the default) writes straight through.
using CacheWriteGate = std::function<std::error_code(std::size_t& bytes)>;
void set_cache_write_gate(CacheWriteGate gate);

// The count records of `counts`, each only when its count is not zero: WARN
// "Cache file too large, discarding {n} events", INFO "Cached {n} events to
// {path}".
void log_cache_counts(const std::filesystem::path& cache_path, const CacheCounts& counts);

// append_events, then its count records (also those of a call that failed).
CacheResult cache_events(const std::filesystem::path& cache_path, std::span<const wire::Packet> packets);

// Sums the outcomes of many append_events calls and logs them as count
// records at most once per period, so that a fast stream of events cached
// one batch at a time (or discarded at the limit, or lost to a failing disk)
// costs the log a few records a second, not one per event. The records are
// those of log_cache_counts, and for the failures ERROR "Failed to cache {n}
// events {context}: {the last error}".
class CacheRecords {
 public:
  using Clock = std::chrono::steady_clock;

  CacheRecords(std::filesystem::path cache_path, std::string context,
               Clock::duration period = std::chrono::seconds(1))
      : cache_path_(std::move(cache_path)), context_(std::move(context)), period_(period) {}

  void add(const CacheResult& result);
  // Whether log_if_due would log now.
  bool due(Clock::time_point now = Clock::now()) const;
  // Logs what was summed when a period has passed since the last records
  // (the first records come at once).
  void log_if_due(Clock::time_point now = Clock::now());
  // Logs what was summed, now.
  void log();

 private:
  std::filesystem::path cache_path_;
  std::string context_;
  Clock::duration period_;
  std::optional<Clock::time_point> last_;
  CacheCounts counts_;
  std::size_t lost_ = 0;
  std::optional<ClientError> error_;
};

// --- the reading side ---

// The whole file's bytes; nullopt when its metadata cannot be read (no
// file). Fails with Cache when it exists but cannot be read. Whether a line
// is valid UTF-8 is decode_cache_line's business.
std::expected<std::optional<std::string>, ClientError> read_cache_file(
    const std::filesystem::path& cache_path);
// Lines split at line feeds, a carriage return before a line feed dropped, a
// final line feed not starting another line; blank lines are kept.
std::vector<std::string_view> cache_lines(std::string_view text);
// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// Why a line was dropped, with the text for the log record.
struct CacheLineError {
  // TooLarge: the line holds more bytes than one frame carries; it is not
  // decoded at all, and `text` is its size ("9437232 bytes").
  enum class Kind { Base64, Packet, TooLarge };
  Kind kind;
  std::string text;
};
// One line: nullopt when it is blank after trimming, else its packet. A line
// that is not valid UTF-8 fails like one that is not base64.
std::expected<std::optional<wire::Packet>, CacheLineError> decode_cache_line(std::string_view line);
// Empties the file (open for writing with create and truncate).
ClientResult truncate_cache_file(const std::filesystem::path& cache_path);

// The lines a resend drops (they do not decode, or are too large to send),
// counted and logged in records with a count, at most once a period and at
// the resend's end: a damaged cache of millions of lines costs the log a few
// records, not one per line. The records: ERROR "Failed to decode {n}
// cached events: {the last error}", "Failed to deserialize {n} cached
// events: {the last error}", "Dropping {n} cached events too large to send:
// the last {size} encoded, the limit is {limit} bytes".
class DroppedLines {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DroppedLines(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}

  void add(CacheLineError error);
  // Logs what was counted when a period has passed since the last records
  // (the first records come at once).
  void log_if_due(Clock::time_point now = Clock::now());
  // Logs what was counted, now.
  void log();

 private:
  struct Count {
    std::size_t n = 0;
    std::string last;
  };
  Clock::duration period_;
  std::optional<Clock::time_point> last_;
  Count base64_;
  Count packet_;
  Count too_large_;
};

// The resend. `send` is called with each packet in file order (a
// `wire::Packet&` it may move from once it has sent it) and returns an
// awaitable of ClientResult; its first failure ends the resend with that
// error and leaves the file as it was. The file is emptied once every packet
// is sent, not once the peer has them: a caller that may lose what it sent
// with its connection keeps the packets until they are acknowledged. A last
// line without its line feed is read as any other: a record cut short does
// not decode (a record's every shorter prefix fails), and one whose line
// feed alone is missing is whole.
//
// `file_work` runs the file's read and its emptying: called with a function
// of no arguments, it returns an awaitable of that function's result (a
// caller whose threads must not wait on the disk runs them elsewhere). By
// default they run here.
struct RunHere {
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&>> operator()(F work) const {
    co_return work();
  }
};

template <typename Send, typename FileWork = RunHere>
asio::awaitable<ClientResult> send_cached_events(const std::filesystem::path& cache_path, Send send,
                                                 FileWork file_work = {}) {
  // Named, not temporaries of the co_await expressions: each owns a copy of
  // the path for the thread that may run it.
  const auto read = [path = cache_path] { return read_cache_file(path); };
  const auto empty = [path = cache_path] { return truncate_cache_file(path); };
  auto text = co_await file_work(read);
  if (!text) co_return std::unexpected(text.error());
  if (!*text || (*text)->empty()) co_return ClientResult();
  auto lines = cache_lines(**text);
  log::info(kLogTarget, "Sending {} cached events", lines.size());
  DroppedLines dropped;
  for (std::string_view line : lines) {
    auto packet = decode_cache_line(line);
    if (!packet) {
      dropped.add(std::move(packet.error()));
      dropped.log_if_due();
      continue;
    }
    if (!*packet) continue;
    log::debug(kLogTarget, "Sending cached event: {}", wire::debug(**packet));
    ClientResult sent = co_await send(**packet);
    if (!sent && sent.error().too_large()) {
      // Refused before anything was written: the line can never be sent, and
      // the stream is as sound as before.
      dropped.add(CacheLineError{CacheLineError::Kind::TooLarge, wire::measure_packet(**packet).text()});
      dropped.log_if_due();
      continue;
    }
    if (!sent) {
      dropped.log();
      log::error(kLogTarget, "Failed to send cached event: {}", sent.error().display());
      co_return sent;
    }
  }
  dropped.log();
  auto emptied = co_await file_work(empty);
  if (!emptied) co_return emptied;
  log::info(kLogTarget, "Successfully sent all cached events");
  co_return ClientResult();
}

}  // namespace va::client
