// What a TCP socket's peer has taken of what was sent on it: a connection
// that sends over a slow link learns from it that its bytes still leave
// while nothing comes back.
#pragma once

#include <cstdint>
#include <expected>
#include <system_error>

namespace va::platform {

struct TcpSendState {
  // Bytes the peer has acknowledged since the connection began.
  std::uint64_t acked = 0;
  // Bytes in the socket's send queue: not yet sent or not yet acknowledged.
  std::uint64_t queued = 0;
};

// The state of the connected TCP socket `fd`; an error when it is not one or
// the system does not tell.
std::expected<TcpSendState, std::error_code> tcp_send_state(int fd);

}  // namespace va::platform
