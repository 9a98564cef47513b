// Length-delimited frames: a 4-byte big-endian payload length, then the
// payload. Payloads of up to kMaxFrameLength bytes are accepted either way.
//
// FrameDecoder is the reading side. It owns every byte received so far, so a
// read that is abandoned half-way (a select that took another branch, a
// cancelled timer race) loses nothing: the next read continues the frame.
// The I/O loop hands it bytes as they arrive (prepare/commit, or feed) and
// pulls whole payloads with next().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace va::wire {

inline constexpr std::size_t kMaxFrameLength = 8 * 1024 * 1024;
inline constexpr std::size_t kFrameHeaderLength = 4;

enum class FrameErrc {
  TooBig = 1,      // "frame size too big"
  BytesRemaining,  // "bytes remaining on stream": the stream ended inside a frame
  WriteZero,       // "failed to write frame to transport"
};

const std::error_category& frame_category();
std::error_code make_error_code(FrameErrc e);

// The 4-byte header of a payload of `length` bytes; TooBig above the limit.
std::expected<std::array<uint8_t, 4>, std::error_code> frame_header(std::size_t length);
// Header and payload in one buffer; TooBig above the limit.
std::expected<std::vector<uint8_t>, std::error_code> encode_frame(std::span<const uint8_t> payload);

class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t max_length = kMaxFrameLength) : max_length_(max_length) {}

  // Room for at least `n` more bytes; write received bytes there and then
  // commit() how many arrived. Bytes not committed are not seen.
  std::span<uint8_t> prepare(std::size_t n);
  void commit(std::size_t n);
  // Copies received bytes in (prepare + commit in one).
  void feed(std::span<const uint8_t> bytes);
  void feed(std::string_view bytes) {
    feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  // The next whole payload, nullopt when more bytes are needed, or TooBig
  // once a header announces more than the limit (the decoder then stays
  // failed: the stream cannot be resynchronised).
  std::expected<std::optional<std::vector<uint8_t>>, std::error_code> next();

  // What the end of the stream means now: success when no partial frame is
  // held, BytesRemaining otherwise.
  std::error_code finish() const;

  // Bytes received but not yet handed out as a payload.
  std::size_t buffered() const { return end_ - start_; }
  // How many more bytes the frame in progress needs at least (a header counts
  // as 4); never 0.
  std::size_t wanted() const;

 private:
  void compact();

  std::size_t max_length_;
  std::vector<uint8_t> buf_;
  std::size_t start_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last received byte
  bool failed_ = false;
};

}  // namespace va::wire

template <>
struct std::is_error_code_enum<va::wire::FrameErrc> : std::true_type {};
