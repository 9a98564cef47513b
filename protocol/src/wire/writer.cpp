#include "protocol/src/wire/writer.hpp"

#include <bit>
#include <cstring>

namespace va::wire {

void WireWriter::write_f64(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  uint8_t out[8];
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
  buf_.insert(buf_.end(), out, out + 8);
}

}  // namespace va::wire
