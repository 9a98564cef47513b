// Sending one datagram on a socket whose receive side belongs to another
// task: a plain system call on the descriptor, which the operating system
// allows from any thread while a receive waits.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <span>
#include <system_error>

namespace va::snmp {

std::error_code send_datagram(int fd, std::span<const uint8_t> message,
                              const asio::ip::udp::endpoint& target);

}  // namespace va::snmp
