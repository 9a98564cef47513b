// Every seed of the fuzz corpus goes through the readers in the normal build
// too, so a seed that once crashed keeps being checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "snmp/src/ber/ber.hpp"
#include "snmp/src/client/reply.hpp"

namespace va::snmp {
namespace {

TEST(BerCorpus, SeedsReadWithoutFault) {
  const char* dir = std::getenv("SNMP_BER_CORPUS");
  ASSERT_NE(dir, nullptr);
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    (void)read_v1_request_id(data);
    (void)read_v3_msg_id(data);
    if (auto m = ParsedSnmpMessage::parse(data)) {
      while (auto vb = m->varbinds.next()) (void)snmp_value_to_value(vb->value);
    }
    (void)check_reply(data, 1, "public");
    ++seeds;
  }
  EXPECT_GT(seeds, 5u);
}

}  // namespace
}  // namespace va::snmp
