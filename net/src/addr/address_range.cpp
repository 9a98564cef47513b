/*
 * Parses IP address texts and network ranges and walks those ranges. A literal address goes
 * through inet_pton, IPv4 first and then IPv6. A range is kept as its family plus two bounds
 * stored as 128-bit numbers, taken from the address bytes with the most significant byte first;
 * IPv4 uses only the low 32 bits. A range text is read as CIDR when it contains "/", as
 * "first-last" when it contains "-", and otherwise as one address. Iteration counts from start to
 * end and turns numbers back into addresses, so a range is never expanded into a list.
 */
#include "net/src/addr/address_range.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <vector>

namespace va::net {

std::optional<asio::ip::address> parse_literal_address(std::string_view text) {
  // inet_pton takes exactly the standard forms; a zone index is refused here
  // because asio's parser would accept it, and a null byte because inet_pton
  // would read only the text before it.
  if (text.size() >= INET6_ADDRSTRLEN ||
      text.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos)
    return std::nullopt;
  // text.size() is below INET6_ADDRSTRLEN here, so the terminating null always fits.
  char buf[INET6_ADDRSTRLEN];
  // An empty view may carry a null pointer, which memcpy must not be given.
  if (!text.empty()) std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in_addr v4{};
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    asio::ip::address_v4::bytes_type b;
    // in_addr holds the address in network byte order, the same order as bytes_type, so the bytes
    // are copied as they are.
    std::memcpy(b.data(), &v4, 4);
    return asio::ip::address(asio::ip::address_v4(b));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buf, &v6) == 1) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &v6, 16);
    return asio::ip::address(asio::ip::address_v6(b));
  }
  return std::nullopt;
}

std::string_view display(AddressRangeError error) {
  switch (error) {
    case AddressRangeError::InvalidCidr: return "invalid network address range specification in CIDR format";
    case AddressRangeError::InvalidRange: return "invalid network address range specification";
    case AddressRangeError::InvalidAddress: return "invalid network address";
  }
  // Reached only by a value outside the three enumerators; it gives an empty view.
  return {};
}

namespace {

// Shifts in the bytes most significant first; ::1 gives 1, and ::ffff:0:1 gives 0xffff00000001.
AddressNumber from_v6(const asio::ip::address_v6& a) {
  AddressNumber n = 0;
  for (auto byte : a.to_bytes()) n = (n << 8) | byte;
  return n;
}

// The inverse of from_v6: the low byte of n fills byte 15, then each shift by 8 moves the next
// byte down.
asio::ip::address_v6 to_v6(AddressNumber n) {
  asio::ip::address_v6::bytes_type b;
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n & 0xff);
    n >>= 8;
  }
  return asio::ip::address_v6(b);
}

constexpr AddressNumber kAllOnes = ~AddressNumber{0};

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto first = s.find_first_not_of(ws);
  // A text of blanks only trims to empty.
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

std::optional<unsigned> parse_prefix(std::string_view text, unsigned max) {
  // Longer than three digits can't be a prefix of at most 128; the length check comes before
  // from_chars.
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // end must reach the end of the text, so "24x" or a second "/" is refused; from_chars on an
  // unsigned takes no sign.
  if (ec != std::errc() || end != text.data() + text.size() || n > max) return std::nullopt;
  return n;
}

std::expected<AddressRange, AddressRangeError> parse_cidr(std::string_view text) {
  auto slash = text.find('/');
  auto address = parse_literal_address(text.substr(0, slash));
  if (!address) return std::unexpected(AddressRangeError::InvalidCidr);
  // The caller found a "/", so slash is a real position and the prefix is everything after it.
  auto prefix_text = text.substr(slash + 1);
  if (address->is_v4()) {
    auto prefix = parse_prefix(prefix_text, 32);
    if (!prefix) return std::unexpected(AddressRangeError::InvalidCidr);
    const uint32_t a = address->to_v4().to_uint();
    const uint32_t host = *prefix == 0 ? 0xffffffffu : (*prefix == 32 ? 0u : (0xffffffffu >> *prefix));
    uint32_t first = a & ~host;
    uint32_t last = a | host;
    // For /31 and /32 both ends are kept, so those ranges hold two addresses and one address.
    if (*prefix <= 30) {
      ++first;
      --last;
    }
    return AddressRange::v4(asio::ip::address_v4(first), asio::ip::address_v4(last));
  }
  auto prefix = parse_prefix(prefix_text, 128);
  if (!prefix) return std::unexpected(AddressRangeError::InvalidCidr);
  const AddressNumber a = from_v6(address->to_v6());
  // The same mask in 128 bits, with /128 special-cased for the same reason; IPv6 ranges keep both
  // ends.
  const AddressNumber host = *prefix == 0 ? kAllOnes : (*prefix == 128 ? 0 : (kAllOnes >> *prefix));
  return AddressRange::v6(to_v6(a & ~host), to_v6(a | host));
}

std::expected<AddressRange, AddressRangeError> parse_dash_range(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (;;) {
    auto dash = text.find('-', from);
    // Splits at every dash, so "a-b-c" gives three pieces and is refused below; each piece is
    // trimmed.
    pieces.push_back(trim(text.substr(from, dash == std::string_view::npos ? dash : dash - from)));
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  if (pieces.size() != 2) return std::unexpected(AddressRangeError::InvalidRange);
  auto first = parse_literal_address(pieces[0]);
  auto last = parse_literal_address(pieces[1]);
  // Both ends must parse and be of one family; an empty piece fails to parse. No order is
  // required, and a start above the end makes an empty range.
  if (!first || !last || first->is_v4() != last->is_v4())
    return std::unexpected(AddressRangeError::InvalidRange);
  if (first->is_v4()) return AddressRange::v4(first->to_v4(), last->to_v4());
  return AddressRange::v6(first->to_v6(), last->to_v6());
}

}  // namespace

AddressRange AddressRange::v4(asio::ip::address_v4 start, asio::ip::address_v4 end) {
  return AddressRange(false, start.to_uint(), end.to_uint());
}

AddressRange AddressRange::v6(asio::ip::address_v6 start, asio::ip::address_v6 end) {
  return AddressRange(true, from_v6(start), from_v6(end));
}

AddressNumber AddressRange::size() const {
  if (start_ > end_) return 0;
  const AddressNumber span = end_ - start_;
  return span == kAllOnes ? kAllOnes : span + 1;
}

asio::ip::address AddressRange::to_address(AddressNumber n) const {
  if (v6_) return to_v6(n);
  // An IPv4 range keeps its numbers in the low 32 bits, so the cast loses nothing.
  return asio::ip::address_v4(static_cast<uint32_t>(n));
}

AddressRange::iterator& AddressRange::iterator::operator++() {
  if (current_ == range_->end_) {
    // Setting range_ to null makes this iterator equal end(); incrementing instead would wrap at
    // the top of the address space.
    range_ = nullptr;  // the last address: stop here, never wrap
  } else {
    ++current_;
  }
  return *this;
}

std::expected<AddressRange, AddressRangeError> parse_address_range(std::string_view text) {
  text = trim(text);
  if (text.find('/') != std::string_view::npos) return parse_cidr(text);
  if (text.find('-') != std::string_view::npos) return parse_dash_range(text);
  auto address = parse_literal_address(text);
  if (!address) return std::unexpected(AddressRangeError::InvalidAddress);
  // A single address becomes a range whose two bounds are the same address.
  if (address->is_v4()) return AddressRange::v4(address->to_v4(), address->to_v4());
  return AddressRange::v6(address->to_v6(), address->to_v6());
}

bool is_loopback_address(const asio::ip::address& address) {
  // Any address whose first octet is 127.
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

AddressNumber address_number(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_uint();
  return from_v6(address.to_v6());
}

}  // namespace va::net
