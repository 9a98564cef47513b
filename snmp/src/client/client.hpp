// `SnmpClient`: the process-wide SNMP client over UDP. It holds a pool of
// IPv4 sockets and a pool of IPv6 sockets used in turn, one receive task per
// socket, and a table of the requests waiting for a reply, keyed by request id
// (v1/v2c) or msgID (v3). A reply reaches its request only when it comes from
// the address the request was sent to; a request that is given up (time-out,
// cancellation) leaves the table at once.
//
// On top of the transport: `send_with_retries` (attempts with time-outs and
// optional back-off, all inside the run's deadline when the options carry
// one), GET, GETNEXT, GETBULK and the two subtree walks. Version 3 GETs and
// walks take the SNMPv3 path of v3.hpp.
//
// Two clients exist per process: `source_snmp_client()` for the SNMP sources
// and `lua_snmp_client()` for the scripts; each is created on first use on the
// runtime of that first user, and they share nothing. Their owners end them
// before that runtime goes: the agent's run with `close_source_snmp_client`,
// the script thread with `release_lua_snmp_client`.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/util/growth_charge.hpp"
#include "snmp/src/client/error.hpp"
#include "snmp/src/client/options.hpp"
#include "snmp/src/client/reply.hpp"

namespace va::snmp {

class SnmpClient;

template <typename T>
using Result = std::expected<T, Error>;
using Task = asio::awaitable<Result<std::vector<VarBind>>>;

// A draw from 100000000 to 2147483646, from a per-thread generator fed by the
// operating system's cryptographic source.
int32_t next_request_id();

// Host name or literal address to the address the request goes to.
asio::awaitable<Result<asio::ip::address>> resolve_target(std::string_view host);

// The most one walk keeps: its OIDs and values with what each entry costs
// to hold. A peer that answers with ever-increasing OIDs would otherwise
// grow a walk until the run's deadline.
inline constexpr std::size_t kWalkLimit = 16 * 1024 * 1024;

// The var-binds of one walk as they accumulate, every walk of every version
// (and so the SNMP sources and the scripts) through the same bound: `add`
// fails with WalkTooLarge once the kept entries would pass `limit`.
class WalkResult {
 public:
  // What one entry costs to hold.
  static std::size_t cost(const VarBind& vb);

  // When `charge` is given, every entry is charged to it before it is kept,
  // and a refusal fails as the limit does.
  explicit WalkResult(std::size_t limit = kWalkLimit, std::shared_ptr<GrowthCharge> charge = nullptr)
      : limit_(limit), charge_(std::move(charge)) {}
  std::expected<void, Error> add(VarBind vb);
  std::size_t bytes() const { return bytes_; }
  std::vector<VarBind> take() && { return std::move(out_); }

 private:
  std::size_t limit_;
  std::shared_ptr<GrowthCharge> charge_;
  std::size_t bytes_ = 0;
  std::vector<VarBind> out_;
};

// Counters for tests and statistics.
struct ClientStats {
  std::size_t pending = 0;            // requests waiting for a reply now
  uint64_t datagrams_sent = 0;        // successful sends
  uint64_t replies_delivered = 0;     // replies handed to a waiting request
  uint64_t replies_unmatched = 0;     // replies without a waiting request
  uint64_t replies_wrong_sender = 0;  // replies from another address than the target
};

class SnmpClient {
 public:
  static constexpr std::size_t kPoolSize = 200;

  // Binds `pool_size` IPv4 sockets (the first failure fails the creation)
  // and up to as many IPv6 sockets (failures skipped), and starts one
  // receive task per socket on `ex`.
  static Result<SnmpClient> create(asio::any_io_executor ex, std::size_t pool_size = kPoolSize);

  // One attempt: registers the request under `id`, sends `message` from the
  // next socket of the target's family and waits for the reply. No time-out
  // of its own; giving the wait up removes the registration.
  asio::awaitable<Result<std::vector<uint8_t>>> send_and_wait(int32_t id, std::vector<uint8_t> message,
                                                              asio::ip::udp::endpoint target) const;
  // Withdraws the request waiting under `id` (it ends with ChannelError).
  void cancel_request(const asio::ip::udp::endpoint& target, int32_t id) const;

  // Attempts of one request under the options' time-outs; the reply's bytes
  // or the last attempt's error.
  asio::awaitable<Result<std::vector<uint8_t>>> send_with_retries(const SnmpOptions& options,
                                                                  asio::ip::address target,
                                                                  std::vector<uint8_t> message,
                                                                  int32_t id) const;

  // GET of the OIDs; the reply's var-binds in order.
  Task get(const SnmpOptions& options, const std::vector<Oid>& oids) const;
  // One GETBULK (versions 1 and 2c).
  Task get_bulk(const SnmpOptions& options, const std::vector<Oid>& oids, uint32_t non_repeaters,
                uint32_t max_repetitions) const;
  // One GETNEXT step: the answer's last var-bind, or nothing at the end of
  // the MIB (endOfMibView, or noSuchName from a version 1 agent).
  asio::awaitable<Result<std::optional<VarBind>>> get_next(const SnmpOptions& options, const Oid& oid) const;
  // The subtree below `root` by GETNEXT steps / by GETBULK steps (both
  // v3_walk for V3 options). Both end at the first OID outside the subtree, at an
  // OID that does not come after the previous one, and at the end of the MIB.
  // A walk keeps at most `limit` bytes, charged to `charge` when given (see
  // WalkResult).
  Task walk(const SnmpOptions& options, const Oid& root, std::size_t limit = kWalkLimit,
            std::shared_ptr<GrowthCharge> charge = nullptr) const;
  Task bulk_walk(const SnmpOptions& options, const Oid& root, std::size_t limit = kWalkLimit,
                 std::shared_ptr<GrowthCharge> charge = nullptr) const;

  ClientStats stats() const;
  std::size_t ipv4_sockets() const;
  std::size_t ipv6_sockets() const;
  // The socket index the next request is sent from.
  std::size_t next_socket() const;

  // Closes the sockets and ends the receive tasks; requests still waiting
  // end with their time-outs.
  void close() const;
  // `close`, then waits (at most two seconds) for the receive tasks to end.
  // Runs on a thread of the client's executor's context or with it running.
  asio::awaitable<void> shutdown() const;
  // Once the client's context runs no more (its threads have ended, the
  // context itself not yet destroyed): drops the requests still waiting
  // without resuming them, so that their frames go with the context rather
  // than being kept alive by the client forever.
  void abandon_waits() const;

  struct Impl;

 private:
  explicit SnmpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The process-wide client of the SNMP sources / of the scripts, created on the
// first call (on the calling thread's runtime). Failure text: "failed to
// initialize snmp client"; the next call tries again.
std::expected<SnmpClient, std::string> source_snmp_client();
std::expected<SnmpClient, std::string> lua_snmp_client();

// Ends the sources' client for good: later calls of `source_snmp_client` fail,
// and the current client is shut down (sockets closed, receive tasks ended).
// The client itself goes with its last user.
asio::awaitable<void> close_source_snmp_client();
// After `close_source_snmp_client`, once the runtime's threads have ended and
// before the runtime goes: the requests still waiting are dropped.
void release_source_snmp_client();
// Drops the scripts' client and the requests still waiting on it (the script
// thread, when its loop has stopped, before the loop goes); the next user
// makes a new one.
void release_lua_snmp_client();

}  // namespace va::snmp
