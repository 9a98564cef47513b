/*
 * Implements the 4-byte big-endian length framing. frame_header and encode_frame build the sending
 * side, and FrameDecoder keeps received bytes in buf_ between start_ and end_. Bytes are appended
 * past end_ through prepare/commit or feed, and next() consumes whole frames from start_.
 * compact() moves the unread bytes to the front only when room is needed. Errors are
 * std::error_code values in the "frame" category.
 */
#include "protocol/src/wire/frame.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace va::wire {
namespace {

class FrameCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "frame"; }
  std::string message(int ev) const override {
    // An int that matches no FrameErrc falls through to the generic "frame error".
    switch (static_cast<FrameErrc>(ev)) {
      case FrameErrc::TooBig: return "frame size too big";
      case FrameErrc::BytesRemaining: return "bytes remaining on stream";
      case FrameErrc::WriteZero: return "failed to write frame to transport";
    }
    return "frame error";
  }
};

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

const std::error_category& frame_category() {
  static const FrameCategory category;
  return category;
}

std::error_code make_error_code(FrameErrc e) {
  return {static_cast<int>(e), frame_category()};
}

std::expected<std::array<uint8_t, 4>, std::error_code> frame_header(std::size_t length) {
  if (length > kMaxFrameLength) return std::unexpected(make_error_code(FrameErrc::TooBig));
  // The length is at most 8 MiB here, so it fits 32 bits; for example, 300 becomes the bytes 00 00
  // 01 2C.
  auto n = static_cast<uint32_t>(length);
  return std::array<uint8_t, 4>{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

std::expected<std::vector<uint8_t>, std::error_code> encode_frame(std::span<const uint8_t> payload) {
  auto header = frame_header(payload.size());
  if (!header) return std::unexpected(header.error());
  std::vector<uint8_t> out;
  out.reserve(kFrameHeaderLength + payload.size());
  out.insert(out.end(), header->begin(), header->end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void FrameDecoder::compact() {
  if (start_ == 0) return;
  if (start_ == end_) {
    start_ = end_ = 0;
    return;
  }
  // Moves the unread bytes to the front so the space before start_ can be reused, then shifts both
  // offsets down by start_.
  std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

std::span<uint8_t> FrameDecoder::prepare(std::size_t n) {
  if (buf_.size() - end_ < n) {
    compact();
    // The new size is never less than the need, and beyond it grows to at most double the size or
    // 64 KiB past the need, whichever is smaller. For example, a full 65536-byte buffer with n =
    // 65536 gives max(131072, min(131072, 196608)) = 131072.
    if (buf_.size() - end_ < n)
      buf_.resize(std::max(end_ + n, std::min(buf_.size() * 2, end_ + n + (64u << 10))));
  }
  return {buf_.data() + end_, n};
}

void FrameDecoder::commit(std::size_t n) {
  // The clamp keeps end_ inside the buffer even if the count exceeds the room that prepare() gave.
  end_ = std::min(end_ + n, buf_.size());
}

void FrameDecoder::feed(std::span<const uint8_t> bytes) {
  auto room = prepare(bytes.size());
  std::copy(bytes.begin(), bytes.end(), room.begin());
  commit(bytes.size());
}

std::size_t FrameDecoder::wanted() const {
  std::size_t have = end_ - start_;
  if (have < kFrameHeaderLength) return kFrameHeaderLength - have;
  std::size_t need = kFrameHeaderLength + read_be32(buf_.data() + start_);
  // With a whole frame already held the answer is 1, which keeps the never-0 rule. For example, a
  // header announcing 10 with 6 bytes held needs 14 in all, so 8 more.
  return need > have ? need - have : 1;
}

std::expected<std::optional<std::vector<uint8_t>>, std::error_code> FrameDecoder::next() {
  // Once a bad header has been seen, every later call fails the same way, because the stream
  // offsets can no longer be trusted.
  if (failed_) return std::unexpected(make_error_code(FrameErrc::TooBig));
  std::size_t have = end_ - start_;
  if (have < kFrameHeaderLength) return std::nullopt;
  std::size_t length = read_be32(buf_.data() + start_);
  // The length is checked as soon as the header is present, before waiting for any payload, so an
  // oversized announcement fails without buffering it.
  if (length > max_length_) {
    failed_ = true;
    return std::unexpected(make_error_code(FrameErrc::TooBig));
  }
  // A partial payload leaves start_ unchanged, so the next call reads the same header again.
  if (have - kFrameHeaderLength < length) return std::nullopt;
  const uint8_t* p = buf_.data() + start_ + kFrameHeaderLength;
  std::vector<uint8_t> payload(p, p + length);
  // start_ moves past the header and payload together; any bytes after them belong to the next
  // frame.
  start_ += kFrameHeaderLength + length;
  if (start_ == end_) {
    start_ = end_ = 0;
    // Give back the room a large frame needed once it is handed out.
    if (buf_.size() > (1u << 20)) std::vector<uint8_t>().swap(buf_);
  }
  return payload;
}

std::error_code FrameDecoder::finish() const {
  // Any held byte counts, including a partial header.
  if (end_ != start_) return make_error_code(FrameErrc::BytesRemaining);
  return {};
}

}  // namespace va::wire
