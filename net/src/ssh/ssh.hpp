// One command over SSH, on libssh in non-blocking mode driven by the asio
// loop: TCP connection, handshake, host-key check against the trusted keys
// (before any password is sent), password login, one exec channel whose
// output is read until the channel closes. Abandoning the coroutine (a
// deadline) frees the channel, the session and the socket.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "net/src/ssh/host_keys.hpp"

namespace va::net {

class SshClientError {
 public:
  enum class Kind : uint8_t { PasswordRejected, Transport, NoExitStatus, HostKeyMismatch };

  static SshClientError password_rejected() { return {Kind::PasswordRejected, {}}; }
  static SshClientError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static SshClientError no_exit_status() { return {Kind::NoExitStatus, {}}; }
  static SshClientError host_key_mismatch() { return {Kind::HostKeyMismatch, {}}; }

  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  SshClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct SshCommand {
  std::string username;
  std::string password;
  std::string command;
};

// Output of one command beyond this fails the run instead of filling memory.
inline constexpr std::size_t kSshOutputLimit = 16 * 1024 * 1024;

// The command's standard output (raw bytes) once the channel has closed with
// an exit status.
asio::awaitable<std::expected<std::string, SshClientError>> ssh_run_command(asio::ip::address address,
                                                                            uint16_t port, SshCommand command,
                                                                            HostKeyStore* keys);

}  // namespace va::net
