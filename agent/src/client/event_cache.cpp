#include "agent/src/client/event_cache.hpp"

#include "core/src/value/utf8.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/src/codec/base64.hpp"
#include "platform/src/cache_file/cache_file.hpp"
#include "platform/src/files/files.hpp"
#include "platform/src/os/dirs.hpp"
#include "platform/src/os/private_files.hpp"
#include "protocol/src/wire/frame.hpp"
#include "protocol/src/wire/oversize.hpp"
#include "protocol/src/wire/reader.hpp"

namespace va::client {
namespace {

// The base64 form of the largest packet one frame carries.
constexpr std::size_t kMaxCachedLine = (wire::kMaxFrameLength + 2) / 3 * 4;
// cache_events writes once this much is gathered.
constexpr std::size_t kCacheWriteBytes = std::size_t{4} << 20;
// and writes it in slices of this size, each its own progress: a slow disk
// (a card, a network file system at 100 KB/s) still shows progress within
// the stop's bound.
constexpr std::size_t kCacheSliceBytes = std::size_t{256} << 10;

// The bytes of the cache line of `packet` (one too large for a frame
// replaced first, as it could never be sent again).
wire::Result<wire::Bytes> cache_bytes(const wire::Packet& packet) {
  auto bytes = wire::encode_packet(packet);
  if (!bytes && bytes.error() == wire::WireError::Kind::TooLarge) {
    if (auto replacement = replace_oversized(packet)) bytes = wire::encode_packet(*replacement);
  }
  return bytes;
}

}  // namespace

std::filesystem::path default_cache_dir() {
  return platform::agent_data_dir() / "cache";
}

std::filesystem::path prepare_cache_path(const std::filesystem::path& dir) {
  (void)platform::create_private_directories(dir);
  return dir / "events.cache";
}

std::optional<wire::Packet> replace_oversized(const wire::Packet& packet) {
  const wire::PacketSize size = wire::measure_packet(packet);
  auto replacement = wire::oversized_replacement(packet, size);
  const auto* event = std::get_if<wire::msg::Event>(&packet.payload);
  if (replacement && event) {
    const auto origin = event->event.origin_id();
    log::error(kLogTarget,
               "Event of {} too large to send ({} encoded, the limit is {} bytes): sent as an Error event",
               origin ? origin->debug() : std::string("no item"), size.text(), wire::kMaxFrameLength);
  } else if (replacement) {
    log::error(kLogTarget,
               "Reply {} to request {} too large to send ({} encoded, the limit is {} bytes): sent as an "
               "Error reply",
               wire::message_name(packet.payload), packet.id.value_or(0), size.text(), wire::kMaxFrameLength);
  } else {
    log::error(kLogTarget, "Packet {} too large to send ({} encoded, the limit is {} bytes): dropped",
               wire::message_name(packet.payload), size.text(), wire::kMaxFrameLength);
  }
  return replacement;
}

ClientResult cache_event(const std::filesystem::path& cache_path, const wire::Packet& packet) {
  auto bytes = cache_bytes(packet);
  if (!bytes) return std::unexpected(ClientError::cache(bytes.error().display()));

  auto file = platform::cache_file::AppendFile::open(cache_path);
  if (!file) return std::unexpected(ClientError::cache(file.error().message()));

  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(cache_path, ec);
  if (ec) return std::unexpected(ClientError::io(ec));
  if (size >= kCacheFileLimit) {
    log::warn(kLogTarget, "Cache file too large, discarding event");
    return {};
  }

  std::string line;
  line.reserve(bytes->size() * 4 / 3 + 8);
  // A record cut short by a failed write has no line feed; close it so
  // that only the damaged record is lost, not this one too.
  auto clean_end = file->ends_with_line_feed();
  if (!clean_end) return std::unexpected(ClientError::cache(clean_end.error().message()));
  if (!*clean_end) line += '\n';
  line += codec::base64_encode(*bytes);
  line += '\n';
  if (auto err = file->append(line)) return std::unexpected(ClientError::cache(err.message()));

  log::info(kLogTarget, "Cached event to {}", cache_path.string());
  return {};
}

namespace {

std::mutex g_gate_mutex;
std::shared_ptr<const CacheWriteGate> g_gate;

std::shared_ptr<const CacheWriteGate> write_gate() {
  std::lock_guard lock(g_gate_mutex);
  return g_gate;
}

// The records of `lines` whose text its first `took` bytes (with
// `line_feeds` line feeds) hold whole: each line feed ends one (but the one
// that closes a damaged record, when `starts_closed`), and a record whose
// line feed alone is missing is whole too: the next append's line feed
// closes it as it is (and a start reads a last line without one as it is).
std::size_t whole_records(std::string_view lines, std::size_t took, std::size_t line_feeds,
                          bool starts_closed) {
  std::size_t whole = line_feeds;
  if (starts_closed && whole > 0) --whole;
  if (took > 0 && took < lines.size() && lines[took] == '\n' && lines[took - 1] != '\n') ++whole;
  return whole;
}

}  // namespace

void set_cache_write_gate(CacheWriteGate gate) {
  std::lock_guard lock(g_gate_mutex);
  g_gate = gate ? std::make_shared<const CacheWriteGate>(std::move(gate)) : nullptr;
}

CacheResult append_events(const std::filesystem::path& cache_path, std::span<const wire::Packet> packets,
                          const CacheProgress& progress) {
  CacheCounts counts;
  if (packets.empty()) return counts;
  auto fail = [&](ClientError error, std::size_t lost) -> CacheResult {
    return std::unexpected(CacheFailure{std::move(error), counts, lost});
  };
  auto file = platform::cache_file::AppendFile::open(cache_path);
  if (!file) return fail(ClientError::cache(file.error().message()), packets.size());
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(cache_path, ec);
  if (ec) return fail(ClientError::io(ec), packets.size());
  auto clean_end = file->ends_with_line_feed();
  if (!clean_end) return fail(ClientError::cache(clean_end.error().message()), packets.size());

  std::string lines;
  bool close_damaged = !*clean_end;
  bool starts_closed = false;  // `lines` begins with the line feed that closes a damaged record
  std::size_t gathered = 0;
  // Writes what is gathered, in slices that each report their progress; on
  // a failure, the packets of a line the file does not hold whole are lost,
  // with those not reached yet.
  auto write = [&](std::size_t not_reached) -> std::optional<CacheFailure> {
    if (lines.empty()) return std::nullopt;
    const auto gate = write_gate();
    std::size_t took = 0;
    std::size_t line_feeds = 0;
    std::size_t reported = 0;
    std::error_code err;
    while (took < lines.size() && !err) {
      std::size_t piece = std::min(kCacheSliceBytes, lines.size() - took);
      if (gate) err = (*gate)(piece);
      std::size_t landed = 0;
      if (piece > 0) {
        if (auto e = file->append(std::string_view(lines).substr(took, piece), &landed)) {
          err = e;
        } else {
          landed = piece;
        }
      }
      const std::string_view new_bytes = std::string_view(lines).substr(took, landed);
      line_feeds += static_cast<std::size_t>(std::count(new_bytes.begin(), new_bytes.end(), '\n'));
      took += landed;
      if (progress && landed > 0) {
        const std::size_t whole = whole_records(lines, took, line_feeds, starts_closed);
        progress(whole - reported);
        reported = whole;
      }
    }
    if (err) {
      const std::size_t whole = whole_records(lines, took, line_feeds, starts_closed);
      counts.written += whole;
      return CacheFailure{ClientError::cache(err.message()), counts, gathered - whole + not_reached};
    }
    counts.written += gathered;
    gathered = 0;
    starts_closed = false;
    lines.clear();
    return std::nullopt;
  };
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const wire::Packet& packet = packets[i];
    // The file's size as the line would find it, as for one call per line.
    if (size >= kCacheFileLimit) {
      ++counts.discarded;
      continue;
    }
    auto bytes = cache_bytes(packet);
    if (!bytes) {
      log::error(kLogTarget, "Failed to cache event {}: {}", wire::message_name(packet.payload),
                 bytes.error().display());
      continue;
    }
    const std::size_t before = lines.size();
    if (close_damaged) {
      // A record cut short by a failed write: only it is lost.
      lines += '\n';
      close_damaged = false;
      starts_closed = true;
    }
    lines += codec::base64_encode(*bytes);
    lines += '\n';
    size += lines.size() - before;
    ++gathered;
    if (lines.size() >= kCacheWriteBytes) {
      if (auto failed = write(packets.size() - i - 1)) return std::unexpected(std::move(*failed));
    }
  }
  if (auto failed = write(0)) return std::unexpected(std::move(*failed));
  return counts;
}

void log_cache_counts(const std::filesystem::path& cache_path, const CacheCounts& counts) {
  if (counts.discarded) log::warn(kLogTarget, "Cache file too large, discarding {} events", counts.discarded);
  if (counts.written) log::info(kLogTarget, "Cached {} events to {}", counts.written, cache_path.string());
}

CacheResult cache_events(const std::filesystem::path& cache_path, std::span<const wire::Packet> packets) {
  auto result = append_events(cache_path, packets);
  log_cache_counts(cache_path, result ? *result : result.error().counts);
  return result;
}

void CacheRecords::add(const CacheResult& result) {
  if (result) {
    counts_ += *result;
    return;
  }
  counts_ += result.error().counts;
  lost_ += result.error().lost;
  error_ = result.error().error;
}

bool CacheRecords::due(Clock::time_point now) const {
  if (last_ && now - *last_ < period_) return false;
  return counts_.written || counts_.discarded || lost_;
}

void CacheRecords::log_if_due(Clock::time_point now) {
  if (!due(now)) return;
  log();
  last_ = now;
}

void CacheRecords::log() {
  log_cache_counts(cache_path_, counts_);
  if (lost_ && error_)
    log::error(kLogTarget, "Failed to cache {} events {}: {}", lost_, context_, error_->display());
  counts_ = {};
  lost_ = 0;
  error_.reset();
}

std::expected<std::optional<std::string>, ClientError> read_cache_file(
    const std::filesystem::path& cache_path) {
  std::error_code ec;
  auto st = std::filesystem::status(cache_path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    return std::optional<std::string>();  // no metadata, nothing to resend
  }
  // In large reads, not a byte at a time: the session reads the file while
  // its connection waits on the same strand, and a cache of 100 MiB must not
  // hold it up for long.
  auto text = platform::read_file(cache_path, std::numeric_limits<std::size_t>::max());
  if (!text) return std::unexpected(ClientError::cache(text.error().message()));
  return std::optional<std::string>(std::move(*text));
}

std::vector<std::string_view> cache_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string_view trim_white_space(std::string_view text) {
  return trim_unicode_space(text);
}

std::expected<std::optional<wire::Packet>, CacheLineError> decode_cache_line(std::string_view line) {
  // Checked line by line, not for the whole file: a damaged line costs only itself.
  if (!va::is_valid_utf8(line))
    return std::unexpected(CacheLineError{CacheLineError::Kind::Base64, "line did not contain valid UTF-8"});
  line = trim_white_space(line);
  if (line.empty()) return std::optional<wire::Packet>();
  // Refused before decoding, so that a huge line costs no second copy.
  if (line.size() > kMaxCachedLine) {
    const std::size_t padding = line.ends_with("==") ? 2 : line.ends_with('=') ? 1 : 0;
    const wire::PacketSize size{line.size() / 4 * 3 - padding, line.size() % 4 == 0};
    return std::unexpected(CacheLineError{CacheLineError::Kind::TooLarge, size.text()});
  }
  auto bytes = codec::base64_decode(line);
  if (!bytes) return std::unexpected(CacheLineError{CacheLineError::Kind::Base64, bytes.error()});
  auto packet = wire::decode_packet(*bytes);
  if (!packet) return std::unexpected(CacheLineError{CacheLineError::Kind::Packet, packet.error().display()});
  return std::optional<wire::Packet>(std::move(*packet));
}

void DroppedLines::add(CacheLineError error) {
  Count& count = error.kind == CacheLineError::Kind::Base64   ? base64_
                 : error.kind == CacheLineError::Kind::Packet ? packet_
                                                              : too_large_;
  ++count.n;
  count.last = std::move(error.text);
}

void DroppedLines::log_if_due(Clock::time_point now) {
  if (last_ && now - *last_ < period_) return;
  if (!base64_.n && !packet_.n && !too_large_.n) return;
  log();
  last_ = now;
}

void DroppedLines::log() {
  if (base64_.n) log::error(kLogTarget, "Failed to decode {} cached events: {}", base64_.n, base64_.last);
  if (packet_.n)
    log::error(kLogTarget, "Failed to deserialize {} cached events: {}", packet_.n, packet_.last);
  if (too_large_.n) {
    log::error(kLogTarget,
               "Dropping {} cached events too large to send: the last {} encoded, the limit is {} bytes",
               too_large_.n, too_large_.last, wire::kMaxFrameLength);
  }
  base64_ = {};
  packet_ = {};
  too_large_ = {};
}

ClientResult truncate_cache_file(const std::filesystem::path& cache_path) {
  if (auto ec = platform::cache_file::truncate(cache_path))
    return std::unexpected(ClientError::cache(ec.message()));
  return {};
}

}  // namespace va::client
