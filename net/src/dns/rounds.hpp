// The questions of one name asked of the system's name servers in rounds, as
// the system's resolver asks them: all to one server, then those still
// unanswered to the next after its wait, round after round as "attempts:"
// says, a reply from any server asked taken while the exchange lasts. A
// server that refuses is passed over at once, one that fails a question
// (server failure, refused, not implemented) is passed over for it, and a
// truncated reply is asked again of the same server over TCP, whole, however
// long ("use-vc" asks every one over TCP).
//
// Every exchange shares one datagram socket per name server (replies matched
// to their question by identifier and question), and TCP connections are
// few and short-lived, so the descriptors the resolver holds stay a small
// constant however many lookups wait.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/src/dns/resolv_conf.hpp"

namespace va::net::dns {

// The name servers an exchange asks, and how.
struct ServerSet {
  std::vector<asio::ip::udp::endpoint> servers;
  LookupLimits limits;
};

// What became of one question of an exchange.
struct Reply {
  enum class Outcome : uint8_t {
    // A server's answer, whatever it says (addresses, no such name, no data):
    // `message` holds it whole.
    Answered,
    // Every server that replied failed it (server failure, refused, not
    // implemented): `message` holds the last such reply.
    Failed,
    // No reply at all, and some server was waited out.
    TimedOut,
    // No reply at all, and no server could be reached (each refused).
    Unreachable,
  };
  Outcome outcome = Outcome::Unreachable;
  std::string message;
};

class Rounds {
 public:
  // Whether the questions are still wanted (asked before each server; a
  // lookup whose caller has gone answers false and the exchange ends).
  using Wanted = std::function<bool()>;
  // The replies, one per type asked, in the order asked. Called once, on
  // the resolver's executor.
  using Done = std::function<void(std::vector<Reply>)>;

  // Exchanges run on `ex` (the background context; one thread).
  static std::shared_ptr<Rounds> create(asio::any_io_executor ex);
  virtual ~Rounds() = default;

  // Asks `types` (kTypeA, kTypeAaaa) of the name `wire_name` (wire labels,
  // as wire_name() makes them) of the servers of `servers`, starting at
  // server `first` (rotation is the caller's). An empty server list ends at
  // once, every question Unreachable.
  virtual void ask(std::shared_ptr<const ServerSet> servers, std::string wire_name,
                   std::vector<uint16_t> types, std::size_t first, Wanted wanted, Done done) = 0;

  // Descriptors held now (tests and the bound's own check).
  virtual std::size_t open_descriptors() const = 0;
};

}  // namespace va::net::dns
