// The ICMP echo client for one address family: sends echo requests from one
// shared socket and hands each answer (an echo reply, or an error message
// that quotes the request) to the request it answers, matched by the peer's
// address, the identifier and the sequence number. Identifiers are leased so
// that no two requests in flight share one; a reply from one host never
// completes a request to another.
//
// The socket is raw when the process may open one, else an unprivileged ICMP
// datagram socket (the system then picks the identifier on the wire and
// delivers only echo replies; the client matches by peer and a wire sequence
// number of its own). Its receive loop runs on the background context; a
// request made on that context is resumed by its answer on the reading
// thread, one from another context is handed over to it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "platform/src/net/icmp_socket.hpp"

namespace va::net {

enum class IpFamily : uint8_t { V4, V6 };

// An answer to one request: its ICMP type and code and the round-trip time.
struct EchoAnswer {
  uint8_t type = 0;
  uint8_t code = 0;
  std::chrono::steady_clock::duration rtt{};
  IpFamily family = IpFamily::V4;

  // Type 0 (IPv4) or 129 (IPv6).
  bool is_echo_reply() const { return type == (family == IpFamily::V4 ? 0 : 129); }
};

class EchoError {
 public:
  enum class Kind : uint8_t { Timeout, Send, Closed };

  static EchoError timeout(uint16_t sequence) { return EchoError(Kind::Timeout, sequence, {}); }
  static EchoError send(std::string reason) { return EchoError(Kind::Send, 0, std::move(reason)); }
  static EchoError closed() { return EchoError(Kind::Closed, 0, {}); }

  Kind kind() const { return kind_; }
  // "Request timeout for icmp_seq <n>", "Error sending ICMP request: <reason>",
  // "ICMP client closed".
  std::string display() const;

 private:
  EchoError(Kind kind, uint16_t seq, std::string reason)
      : kind_(kind), seq_(seq), reason_(std::move(reason)) {}
  Kind kind_;
  uint16_t seq_;
  std::string reason_;
};

class IcmpClient {
 public:
  struct Options {
    // False: an unprivileged datagram socket even where a raw one is allowed.
    bool allow_raw = true;
  };

  // The reason when no ICMP socket of the family can be opened.
  static std::expected<std::shared_ptr<IcmpClient>, std::string> create(IpFamily family, Options options);
  static std::expected<std::shared_ptr<IcmpClient>, std::string> create(IpFamily family) {
    return create(family, Options{});
  }
  ~IcmpClient();
  IcmpClient(const IcmpClient&) = delete;
  IcmpClient& operator=(const IcmpClient&) = delete;

  // A random identifier that no other lease (of any client) holds; given
  // back when the lease is dropped.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    uint16_t value() const { return value_; }

   private:
    friend class IcmpClient;
    struct Owner;
    Lease(std::shared_ptr<Owner> owner, uint16_t value) : owner_(std::move(owner)), value_(value) {}
    std::shared_ptr<Owner> owner_;
    uint16_t value_;
  };
  Lease lease_identifier();

  // One echo request with `payload` after the 8-byte header; waits up to
  // `timeout` for its answer. Cancellable: a cancelled request is forgotten.
  // `payload` must stay valid until the request ends.
  asio::awaitable<std::expected<EchoAnswer, EchoError>> echo(asio::ip::address peer, uint16_t identifier,
                                                             uint16_t sequence,
                                                             std::span<const uint8_t> payload,
                                                             std::chrono::steady_clock::duration timeout);

  IpFamily family() const;
  platform::IcmpSocketKind socket_kind() const;

  // Closes the socket; requests in flight end with EchoError::closed().
  void close();

  struct Impl;

 private:
  explicit IcmpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// "Failed to create ping client", "Failed to create IPv6 ping client".
std::string_view client_create_failed_text(IpFamily family);

// The process-wide client of the family, built on first use. A failed build
// gives client_create_failed_text (and is tried again by the next user).
std::expected<std::shared_ptr<IcmpClient>, std::string> shared_ping_client(IpFamily family);

inline IpFamily family_of(const asio::ip::address& a) {
  return a.is_v4() ? IpFamily::V4 : IpFamily::V6;
}

}  // namespace va::net
