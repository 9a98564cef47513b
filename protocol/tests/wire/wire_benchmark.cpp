// Encoding and decoding of Event packets, as the session and the event cache
// do them: items/s is events per second.
#include <benchmark/benchmark.h>

#include "protocol/src/wire/packet.hpp"

namespace va::wire {
namespace {

DateTime now_ish() {
  return DateTime(static_cast<int32_t>(days_from_civil({2024, 5, 1})), 45296, 123'000'000);
}

Packet small_value_event() {
  return Packet{std::nullopt, msg::Event{ValueEvent{ItemId::item(123456), std::nullopt, now_ish(),
                                                    Value::from_f64(42.5), std::nullopt}}};
}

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

void decode(benchmark::State& state, const Packet& packet) {
  auto bytes = encode_packet(packet).value();
  for (auto _ : state) {
    auto p = decode_packet(bytes);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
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

BENCHMARK(BM_EncodeValueEvent);
BENCHMARK(BM_DecodeValueEvent);
BENCHMARK(BM_EncodeErrorEvent);
BENCHMARK(BM_DecodeErrorEvent);
BENCHMARK(BM_EncodeDiscoveryEvent);
BENCHMARK(BM_DecodeDiscoveryEvent);

}  // namespace
}  // namespace va::wire
