// The length-framed JSON packets of the tcp table.
#include <gtest/gtest.h>

#include <string>

#include "script/src/net_modules/tcp_packets.hpp"

namespace va::script::net_binding {
namespace {

TEST(JsonPackets, LengthLimitAndEncoding) {
  // The limit is exclusive: 511999 passes, while 512000 and above are refused with the length in
  // the message.
  EXPECT_EQ(check_packet_length(511999), std::nullopt);
  EXPECT_EQ(check_packet_length(512000), "JSON packet size too large: 512000");
  EXPECT_EQ(check_packet_length(0xFFFFFFFF), "JSON packet size too large: 4294967295");
  // The header is read big-endian: 0x07 * 65536 + 0xCFFF = 511999.
  EXPECT_EQ(packet_length({0x00, 0x07, 0xCF, 0xFF}), 511999u);
  // A frame is a four-byte length, then the JSON text; "hi" becomes four bytes with its quotes.
  EXPECT_EQ(encode_packet(Value::from_string("hi")), std::string("\0\0\0\x04\"hi\"", 8));
  EXPECT_EQ(encode_packet(Value::null()), std::string("\0\0\0\x04null", 8));
  const std::string big(70000, 'x');
  auto frame = encode_packet(Value::from_string(big));
  // The length counts the quotes too: 70000 + 2 = 70002, which is 0x00011172.
  EXPECT_EQ(frame.substr(0, 4), std::string("\x00\x01\x11\x72", 4));  // 70002
}

}  // namespace
}  // namespace va::script::net_binding
