/*
 * Checks that each ClientError factory produces the expected display text, both through display()
 * and through fmt formatting, and that io and encoding errors keep their underlying error code or
 * wire error kind for callers to inspect.
 */
#include <gtest/gtest.h>

#include "agent/src/client/client_error.hpp"

namespace va::client {
namespace {

// Supplies the cause text for the bind and connection cases, whose expected display is the prefix
// followed by this text.
struct TransportLike {
  std::string display() const { return "connection lost"; }
};

TEST(ClientError, DisplayTexts) {
  struct Case {
    ClientError error;
    const char* text;
  };
  const Case cases[] = {
      {ClientError::bind(TransportLike{}), "Bind error: connection lost"},
      {ClientError::connect(std::string("unknown node")), "Connect error: unknown node"},
      {ClientError::connection(TransportLike{}), "Connection error: connection lost"},
      {ClientError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "IO error: No such file or directory"},
      {ClientError::io(std::string("frame size too big")), "IO error: frame size too big"},
      {ClientError::encoding(wire::WireError::Kind::EndOfInput),
       "Wire encoding error: Hit the end of buffer, expected more data"},
      {ClientError::connection_closed(), "Connection closed"},
      {ClientError::cache("Permission denied"), "Cache error: Permission denied"},
  };
  // Each case is checked twice, since display() and the fmt formatter must give the same text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
  EXPECT_EQ(ClientError::io(std::make_error_code(std::errc::io_error)).code(),
            std::make_error_code(std::errc::io_error));
  EXPECT_EQ(ClientError::encoding(wire::WireError::Kind::Rejected).wire_error(),
            wire::WireError::Kind::Rejected);
}

}  // namespace
}  // namespace va::client
