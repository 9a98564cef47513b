// A scripted SNMP agent on a loopback UDP port for the client's tests: every
// request datagram is counted and handed to a handler, whose answers are sent
// back (from the agent's socket, or from a second socket to test replies
// from the wrong address).
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/src/async/runtime.hpp"
#include "snmp/src/ber/ber.hpp"
#include "snmp/src/client/options.hpp"

namespace va::snmp::testing {

using B = std::vector<uint8_t>;

// Wraps content in a BER tag-length-value. Lengths below 128 take one byte. Lengths below 256 take
// 0x81 and one byte. Larger ones take 0x82 and two bytes, high byte first. For example, 200
// content bytes give 0x81 0xC8, and 300 give 0x82 0x01 0x2C.
inline B tlv(uint8_t tag, const B& content) {
  B out{tag};
  const std::size_t n = content.size();
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 256) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Encodes through the codec's own integer writer, so the agent's integers are written the way the
// library writes them; the tag lets the same writer emit other integer-typed tags.
inline B ber_integer(int64_t v, uint8_t tag = tag::kInteger) {
  BerWriteBuffer buf;
  write_integer(buf, v, tag);
  return B(buf.bytes().begin(), buf.bytes().end());
}

inline B ber_oid(const Oid& arcs) {
  BerWriteBuffer buf;
  write_oid(buf, arcs);
  return B(buf.bytes().begin(), buf.bytes().end());
}

inline B ber_octets(std::string_view s) {
  return tlv(tag::kOctetString, B(s.begin(), s.end()));
}

// A BER NULL: tag 0x05 with zero length and no content.
inline B ber_null() {
  return {0x05, 0x00};
}

// One var-bind for response: the value must already be a complete TLV, because response appends it
// unchanged after the encoded OID.
struct Binding {
  Oid oid;
  B value;  // an encoded value
};

// The fields the agent reads from one request; non_repeaters and max_repetitions are copied from
// whatever the request carries in the error-status and error-index positions, whatever its PDU
// type.
struct Request {
  int64_t version = 0;
  std::string community;
  PduTag pdu = PduTag::GetRequest;
  int32_t id = 0;
  uint32_t non_repeaters = 0;    // error-status place
  uint32_t max_repetitions = 0;  // error-index place
  std::vector<Oid> oids;
};

// A datagram the parser rejects still yields a Request, left at its defaults (version 0, empty
// community, GetRequest, id 0, no OIDs), so the handler runs for it too. OIDs that fail to decode
// are dropped, so oids can be shorter than the request's var-bind list.
inline Request decode_request(Bytes datagram) {
  Request r;
  auto m = ParsedSnmpMessage::parse(datagram);
  if (!m) return r;
  r.version = m->version;
  r.community.assign(m->community.begin(), m->community.end());
  r.pdu = m->message_type;
  r.id = m->req_id;
  r.non_repeaters = m->error_status;
  r.max_repetitions = m->error_index;
  OidStore store;
  while (auto vb = m->varbinds.next()) {
    auto arcs = decode_oid_arcs(vb->oid, store);
    if (arcs) r.oids.emplace_back(arcs->begin(), arcs->end());
  }
  return r;
}

// Builds the reply from the inside out. Each binding becomes SEQUENCE{OID, value}, and the list is
// wrapped in a SEQUENCE. The PDU body is request id, status, index, list. The message is
// SEQUENCE{version, community, PDU}, with version, community and id echoed from req. pdu lets a
// test answer with another PDU tag.
inline B response(const Request& req, const std::vector<Binding>& bindings, uint32_t status = 0,
                  uint32_t index = 0, uint8_t pdu = tag::kResponse) {
  B list;
  for (const auto& b : bindings) {
    B binding = ber_oid(b.oid);
    binding.insert(binding.end(), b.value.begin(), b.value.end());
    auto wrapped = tlv(tag::kSequence, binding);
    list.insert(list.end(), wrapped.begin(), wrapped.end());
  }
  B body = ber_integer(req.id);
  auto st = ber_integer(status);
  auto ix = ber_integer(index);
  body.insert(body.end(), st.begin(), st.end());
  body.insert(body.end(), ix.begin(), ix.end());
  auto l = tlv(tag::kSequence, list);
  body.insert(body.end(), l.begin(), l.end());
  B msg = ber_integer(req.version);
  auto c = ber_octets(req.community);
  msg.insert(msg.end(), c.begin(), c.end());
  auto p = tlv(pdu, body);
  msg.insert(msg.end(), p.begin(), p.end());
  return tlv(tag::kSequence, msg);
}

// One datagram sent back to the request's sender; from_other_socket sends it from the second
// socket, so it arrives from a different port than the one the client addressed.
struct Answer {
  B datagram;
  bool from_other_socket = false;
};

class FakeAgent {
 public:
  using Handler = std::function<std::vector<Answer>(const Request&, Bytes raw)>;

  // Both sockets bind port 0 on loopback, so the system picks free ports. endpoint_ is read after
  // bind, so port() gives the real one. The serve coroutine holds its own shared_ptr to State,
  // which keeps the sockets alive for as long as it runs.
  FakeAgent(async::Runtime& rt, Handler handler, bool ipv6 = false)
      : state_(std::make_shared<State>(rt.executor(), std::move(handler))) {
    using asio::ip::udp;
    const auto loopback = ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                               : asio::ip::address(asio::ip::address_v4::loopback());
    state_->socket.open(ipv6 ? udp::v6() : udp::v4());
    state_->socket.bind(udp::endpoint(loopback, 0));
    state_->other.open(ipv6 ? udp::v6() : udp::v4());
    state_->other.bind(udp::endpoint(loopback, 0));
    endpoint_ = state_->socket.local_endpoint();
    async::spawn(state_->strand, serve(state_));
  }
  // The runtime has several threads: the sockets are closed on the strand
  // that serves them, never while an answer is being sent.
  ~FakeAgent() {
    // The lambda keeps its own shared_ptr, so State outlives this object until the close has run.
    // Closing makes the pending receive complete with an error, and serve returns.
    asio::post(state_->strand, [s = state_] {
      s->stopped = true;
      asio::error_code ec;
      s->socket.close(ec);
      s->other.close(ec);
    });
  }

  asio::ip::udp::endpoint endpoint() const { return endpoint_; }
  uint16_t port() const { return endpoint_.port(); }
  // received is incremented only after the request is stored, so a test that reads n here finds at
  // least n entries in requests().
  std::size_t received() const { return state_->received.load(); }
  // Returns a copy taken under the mutex, because serve appends from the strand while tests read
  // from their own thread.
  std::vector<Request> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }

 private:
  // Everything serve and the destructor touch, shared through a shared_ptr by the agent object and
  // the coroutine.
  struct State {
    State(asio::any_io_executor ex, Handler h)
        : strand(asio::make_strand(ex)), socket(strand), other(strand), handler(std::move(h)) {}
    // Serving, answering and closing all run here, one at a time.
    asio::strand<asio::any_io_executor> strand;
    asio::ip::udp::socket socket;
    asio::ip::udp::socket other;
    Handler handler;
    bool stopped = false;  // on the strand
    // Atomic because tests read it from outside the strand; the mutex guards only requests.
    std::atomic<std::size_t> received{0};
    std::mutex mutex;
    std::vector<Request> requests;
  };

  static asio::awaitable<void> serve(std::shared_ptr<State> self) {
    // 65536 bytes holds any UDP datagram, so no request is cut short.
    std::vector<uint8_t> buf(65536);
    asio::ip::udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await self->socket.async_receive_from(
          asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
      // Ends on any receive error, including the one close causes, or when a datagram arrives
      // after stopped was set.
      if (ec || self->stopped) co_return;
      const Bytes raw(buf.data(), n);
      Request req = decode_request(raw);
      {
        std::lock_guard lock(self->mutex);
        self->requests.push_back(req);
      }
      self->received.fetch_add(1);
      // The handler runs on the strand, and its answers are sent synchronously in the order
      // returned to the sender's endpoint, with send errors ignored. An empty vector means the
      // agent stays silent, which lets tests provoke client timeouts.
      for (const auto& a : self->handler(req, raw)) {
        asio::error_code ignored;
        (a.from_other_socket ? self->other : self->socket)
            .send_to(asio::buffer(a.datagram), from, 0, ignored);
      }
    }
  }

  std::shared_ptr<State> state_;
  asio::ip::udp::endpoint endpoint_;
};

}  // namespace va::snmp::testing
