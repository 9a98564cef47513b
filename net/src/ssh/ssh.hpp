// Commands over SSH, on libssh in non-blocking mode driven by the asio loop:
// TCP connection, handshake, host-key check against the trusted keys (before
// any password is sent), password login, then one exec channel per command
// whose output is read until the channel closes. Abandoning a coroutine (a
// deadline) frees what it holds: the channel, or the session and the socket.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/src/util/growth_charge.hpp"
#include "net/src/ssh/host_keys.hpp"

namespace va::net {

class SshClientError {
 public:
  enum class Kind : uint8_t { PasswordRejected, Transport, NoExitStatus, HostKeyMismatch, OutputTooLarge };

  static SshClientError password_rejected() { return {Kind::PasswordRejected, {}}; }
  static SshClientError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static SshClientError no_exit_status() { return {Kind::NoExitStatus, {}}; }
  static SshClientError host_key_mismatch() { return {Kind::HostKeyMismatch, {}}; }
  static SshClientError output_too_large(std::size_t limit) {
    return {Kind::OutputTooLarge, "command output exceeds the limit of " + std::to_string(limit) + " bytes"};
  }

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

// A logged-in connection. Commands run on it one channel each, also side by
// side; it closes when the last owner lets go.
class SshConnection {
 public:
  struct Impl;
  explicit SshConnection(std::unique_ptr<Impl> impl);
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects, checks the host key against `keys` (when given) and logs in
// with the password.
asio::awaitable<std::expected<std::shared_ptr<SshConnection>, SshClientError>> ssh_connect(
    asio::ip::address address, uint16_t port, std::string username, std::string password, HostKeyStore* keys);

// Runs one command on a channel of its own: its standard output (raw bytes)
// once the channel has closed with an exit status. Holds the connection
// while it runs. Output and error together beyond `limit` fail the run; so
// does a refusal of `charge` (when given), to which the output's buffer is
// charged as it grows.
asio::awaitable<std::expected<std::string, SshClientError>> ssh_exec(
    std::shared_ptr<SshConnection> connection, std::string command, std::size_t limit = kSshOutputLimit,
    std::shared_ptr<GrowthCharge> charge = nullptr);

// Connect, one command, close. The command's standard output (raw bytes) once
// the channel has closed with an exit status.
asio::awaitable<std::expected<std::string, SshClientError>> ssh_run_command(asio::ip::address address,
                                                                            uint16_t port, SshCommand command,
                                                                            HostKeyStore* keys);

}  // namespace va::net
