// IP address texts and ranges: the literal-address parser shared by the
// resolver, the ranges of network discovery (a CIDR network, "first-last",
// or one address) walked in ascending order in constant memory, and the
// loopback test.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace va::net {

// Addresses as numbers: IPv4 in the low 32 bits, IPv6 in all 128.
__extension__ typedef unsigned __int128 AddressNumber;

// A literal IPv4 (dotted decimal) or IPv6 address in its standard text form;
// nothing is trimmed, and brackets, ports or zone indexes are refused.
std::optional<asio::ip::address> parse_literal_address(std::string_view text);

enum class AddressRangeError : uint8_t { InvalidCidr = 0, InvalidRange, InvalidAddress };

// "invalid network address range specification in CIDR format",
// "invalid network address range specification", "invalid network address".
std::string_view display(AddressRangeError error);

// Two bounds of one family, both included; start above end holds nothing.
// Never expanded: walking it takes constant memory.
class AddressRange {
 public:
  static AddressRange v4(asio::ip::address_v4 start, asio::ip::address_v4 end);
  static AddressRange v6(asio::ip::address_v6 start, asio::ip::address_v6 end);

  bool is_v6() const { return v6_; }
  asio::ip::address start() const { return to_address(start_); }
  asio::ip::address end_address() const { return to_address(end_); }
  // How many addresses the range holds (0 when start lies above end); the
  // whole IPv6 space (2^128) reads as the largest number.
  AddressNumber size() const;

  // Ascending walk from start to end; stops at end, never wraps.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = asio::ip::address;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    value_type operator*() const { return range_->to_address(current_); }
    iterator& operator++();
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.range_ == b.range_; }

   private:
    friend class AddressRange;
    iterator(const AddressRange* range, AddressNumber current) : range_(range), current_(current) {}
    const AddressRange* range_ = nullptr;  // null: past the end
    AddressNumber current_ = 0;
  };
  iterator begin() const { return start_ <= end_ ? iterator(this, start_) : iterator(); }
  iterator end() const { return iterator(); }

  friend bool operator==(const AddressRange&, const AddressRange&) = default;

 private:
  AddressRange(bool v6, AddressNumber start, AddressNumber end) : v6_(v6), start_(start), end_(end) {}
  asio::ip::address to_address(AddressNumber n) const;

  bool v6_;
  AddressNumber start_;
  AddressNumber end_;
};

// One element of a discovery list, trimmed: a text holding "/" is a CIDR
// network (IPv4 leaves out its network and broadcast addresses up to /30;
// IPv6 keeps both ends), else one holding "-" is "first-last" (blanks
// allowed around each), else one address.
std::expected<AddressRange, AddressRangeError> parse_address_range(std::string_view text);

// 127.0.0.0/8 or ::1 (an IPv4-mapped IPv6 address is not loopback here).
bool is_loopback_address(const asio::ip::address& address);

AddressNumber address_number(const asio::ip::address& address);

}  // namespace va::net
