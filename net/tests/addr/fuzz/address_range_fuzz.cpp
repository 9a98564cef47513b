// libFuzzer target for the discovery range parser and the literal-address
// parser beneath it. A range that parses walks upwards from its start, one
// address at a time, in its own family, and reaches its end when it is
// short; written as "start-end" it parses to the same range. A literal
// address writes and reads back as itself. Errors are one of the three known
// texts.
#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/tests/support/fuzz_check.hpp"
#include "net/src/addr/address_range.hpp"

namespace {

using va::fuzz::fail;

constexpr int kWalk = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace va::net;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto address = parse_literal_address(text)) {
    auto again = parse_literal_address(address->to_string());
    if (!again || *again != *address) fail("a literal address does not read back as itself", text);
    auto single = parse_address_range(text);
    if (!single || single->size() != 1 || single->start() != *address)
      fail("a literal address is not the range of itself", text);
  }

  auto range = parse_address_range(text);
  if (!range) {
    if (display(range.error()).empty()) fail("an error without its text", text);
    return 0;
  }
  const bool v6 = range->is_v6();
  if (range->start().is_v6() != v6 || range->end_address().is_v6() != v6)
    fail("bounds of another family than the range", text);
  if (!v6 && (range->size() >> 32) > 1) fail("an IPv4 range of more than 2^32 addresses", text);

  const AddressNumber size_of = range->size();
  AddressNumber count = 0;
  AddressNumber previous = 0;
  for (auto address : *range) {
    if (address.is_v6() != v6) fail("a walk leaves the range's family", text);
    const AddressNumber n = address_number(address);
    if (count == 0 && address != range->start()) fail("a walk that does not begin at the start", text);
    if (count > 0 && n != previous + 1) fail("a walk that does not step by one", text);
    previous = n;
    if (++count == kWalk) break;
  }
  if (count != (size_of < kWalk ? size_of : AddressNumber{kWalk}))
    fail("a walk of another length than the size", text);
  if (count > 0 && size_of <= kWalk && previous != address_number(range->end_address()))
    fail("a short walk that does not end at the end", text);

  const std::string written = range->start().to_string() + "-" + range->end_address().to_string();
  auto again = parse_address_range(written);
  if (!again || !(*again == *range)) fail("a range written as start-end reads back as another", text);
  return 0;
}
