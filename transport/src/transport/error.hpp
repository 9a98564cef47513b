// The one error type of the transport layer: key, bind and connect failures,
// and the ways an established connection ends (closed by the peer with a code
// and reason, closed here, lost, timed out, protocol violation).
#pragma once

#include <cstdint>
#include <string>

namespace va::transport {

struct TransportError {
  enum class Kind {
    Key,            // bytes that are not a usable Ed25519 public key
    Bind,           // the endpoint could not be built
    Connect,        // no connection to the node could be made
    PeerClosed,     // the peer sent CLOSE with `code` and `reason`
    LocallyClosed,  // this side closed the connection or its endpoint
    Lost,           // the socket ended without CLOSE
    TimedOut,       // nothing heard from the peer for the idle limit
    Protocol,       // the peer broke the record or relay protocol
  };

  Kind kind = Kind::Connect;
  std::string message;  // detail for Key, Bind, Connect and Protocol
  std::uint64_t code = 0;
  std::string reason;

  static TransportError key(std::string message) { return {Kind::Key, std::move(message)}; }
  static TransportError bind(std::string message) { return {Kind::Bind, std::move(message)}; }
  static TransportError connect(std::string message) { return {Kind::Connect, std::move(message)}; }
  static TransportError protocol(std::string message) { return {Kind::Protocol, std::move(message)}; }
  static TransportError peer_closed(std::uint64_t code, std::string reason) {
    return {Kind::PeerClosed, {}, code, std::move(reason)};
  }
  static TransportError locally_closed() { return {Kind::LocallyClosed}; }
  static TransportError lost() { return {Kind::Lost}; }
  static TransportError timed_out() { return {Kind::TimedOut}; }

  // "connection closed by peer: code 0, reason Shutdown", "connection lost",
  // "timed out", or the kind's detail text.
  std::string display() const;
  bool operator==(const TransportError&) const = default;
};

}  // namespace va::transport
