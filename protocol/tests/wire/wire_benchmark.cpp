// Encoding and decoding of Event packets, as the session and the event cache
// do them: items/s is events per second. The rows of a discovery event are
// also decoded on their own, beside a reference that reads the same bytes
// with the same primitives into plain standard containers.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "protocol/src/wire/packet.hpp"
#include "protocol/src/wire/value_codec.hpp"

namespace va::wire {
namespace {

// Returns a fixed instant, so the encoded events have the same size on every run.
DateTime now_ish() {
  return DateTime(static_cast<int32_t>(days_from_civil({2024, 5, 1})), 45296, 123'000'000);
}

Packet small_value_event() {
  return Packet{std::nullopt, msg::Event{ValueEvent{ItemId::item(123456), std::nullopt, now_ish(),
                                                    Value::from_f64(42.5), std::nullopt}}};
}

// Ten rows of four keys, holding only strings, integers and booleans, which are all kinds
// plain_decode handles.
Packet discovery_event() {
  Array rows;
  for (int i = 0; i < 10; ++i) {
    rows.push_back(
        Value::from_pairs({{"{#IFNAME}", Value::from_string("GigabitEthernet0/" + std::to_string(i))},
                           {"{#IFINDEX}", Value::from_i64(i + 1)},
                           {"{#IFALIAS}", Value::from_string("uplink to core switch")},
                           {"{#ADMIN}", Value::from_bool(true)}}));
  }
  return Packet{std::nullopt, msg::Event{ItemDiscoveryEvent{ItemId::item_discovery_rule(77),
                                                            Value::from_vec(std::move(rows))}}};
}

Packet error_event() {
  return Packet{std::nullopt,
                msg::Event{ErrorEvent{ItemId::item(9), std::nullopt, now_ish(),
                                      Text("Timeout: no answer from 10.0.0.1:161"), std::nullopt}}};
}

// Adds the actual output size of each iteration for bytes/s, and counts each iteration as one
// event. The encode result is dereferenced, so encoding is expected to succeed.
void encode(benchmark::State& state, const Packet& packet) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = encode_packet(packet);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Encodes once outside the timed loop, so only decode_packet is measured. Bytes/s is iterations
// times that fixed size.
void decode(benchmark::State& state, const Packet& packet) {
  auto bytes = encode_packet(packet).value();
  for (auto _ : state) {
    auto p = decode_packet(bytes);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The reference: the value tree as standard containers, objects as ordered
// maps (a key that comes twice keeps its later value), texts as strings.
struct PlainValue {
  std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<PlainValue>,
               std::map<std::string, PlainValue>>
      data;
};

// Requires count 2 and handles only the s, i, b, a and o tags, returning false on any other tag or
// on a failed read. It has none of decode_value's count-1 forms or depth limit, and objects rely
// on std::map to order their keys.
bool plain_decode(WireReader& r, PlainValue& out) {
  auto count = r.read_count();
  // The tag is read as a character string and only its first byte is switched on.
  auto tag = r.read_char();
  if (!count || !tag || *count != 2) return false;
  switch ((*tag)[0]) {
    case 's': {
      auto t = r.read_text();
      if (!t) return false;
      out.data = std::string(*t);
      return true;
    }
    case 'i': {
      auto v = r.read_i64();
      if (!v) return false;
      out.data = *v;
      return true;
    }
    case 'b': {
      auto v = r.read_bool();
      if (!v) return false;
      out.data = *v;
      return true;
    }
    case 'a': {
      auto n = r.read_count();
      if (!n) return false;
      // The vector is sized from the count before any item is read, and each item is then decoded
      // into its place.
      std::vector<PlainValue> items(*n);
      for (auto& item : items) {
        if (!plain_decode(r, item)) return false;
      }
      out.data = std::move(items);
      return true;
    }
    case 'o': {
      auto n = r.read_count();
      if (!n) return false;
      std::map<std::string, PlainValue> entries;
      for (uint64_t i = 0; i < *n; ++i) {
        auto key = r.read_text();
        PlainValue v;
        if (!key || !plain_decode(r, v)) return false;
        entries.insert_or_assign(std::string(*key), std::move(v));
      }
      out.data = std::move(entries);
      return true;
    }
    default: return false;
  }
}

// Encodes just the rows value of the discovery event, without packet framing, so both row
// benchmarks read identical bytes. The encode result is discarded.
Bytes discovery_rows_bytes() {
  const Packet packet = discovery_event();
  WireWriter w;
  (void)encode_value(w,
                     std::get<ItemDiscoveryEvent>(std::get<msg::Event>(packet.payload).event.data()).items);
  return w.take();
}

void BM_DecodeDiscoveryRows(benchmark::State& state) {
  const Bytes bytes = discovery_rows_bytes();
  for (auto _ : state) {
    WireReader r(bytes);
    auto v = decode_value(r);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// Reads the same bytes with the same reader primitives into standard containers, as a baseline for
// decode_value and its own value types.
void BM_DecodeDiscoveryRowsPlainReference(benchmark::State& state) {
  const Bytes bytes = discovery_rows_bytes();
  for (auto _ : state) {
    WireReader r(bytes);
    PlainValue v;
    bool ok = plain_decode(r, v);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EncodeValueEvent(benchmark::State& s) {
  encode(s, small_value_event());
}
void BM_DecodeValueEvent(benchmark::State& s) {
  decode(s, small_value_event());
}
void BM_EncodeErrorEvent(benchmark::State& s) {
  encode(s, error_event());
}
void BM_DecodeErrorEvent(benchmark::State& s) {
  decode(s, error_event());
}
void BM_EncodeDiscoveryEvent(benchmark::State& s) {
  encode(s, discovery_event());
}
void BM_DecodeDiscoveryEvent(benchmark::State& s) {
  decode(s, discovery_event());
}

// Each benchmark reports one item per iteration: an event for the packet benchmarks, and a whole
// set of rows for the two row decoders.
BENCHMARK(BM_EncodeValueEvent);
BENCHMARK(BM_DecodeValueEvent);
BENCHMARK(BM_EncodeErrorEvent);
BENCHMARK(BM_DecodeErrorEvent);
BENCHMARK(BM_EncodeDiscoveryEvent);
BENCHMARK(BM_DecodeDiscoveryEvent);
BENCHMARK(BM_DecodeDiscoveryRows);
BENCHMARK(BM_DecodeDiscoveryRowsPlainReference);

}  // namespace
}  // namespace va::wire
