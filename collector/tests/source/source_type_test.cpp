/*
 * Checks that every source type converts to its index and name and back again, and that chosen
 * types keep fixed wire indexes and names.
 */
#include "collector/src/source/source_type.hpp"

#include <gtest/gtest.h>

namespace va {
namespace {

TEST(SourceType, IndexAndNameRoundTrip) {
  for (uint64_t i = 0; i < kSourceTypeCount; ++i) {
    auto type = source_type_from_index(i);
    ASSERT_TRUE(type);
    EXPECT_EQ(source_type_index(*type), i);
    EXPECT_EQ(source_type_from_name(source_type_name(*type)), type);
  }
  // Index 25 lies just past WebCertificate's 24 and must yield no type.
  EXPECT_EQ(source_type_from_index(25), std::nullopt);
  // Name lookup is case-sensitive: "Snmp" is a type name, so lowercase "snmp" must not match.
  EXPECT_EQ(source_type_from_name("snmp"), std::nullopt);
}

TEST(SourceType, WireIndexes) {
  struct Case {
    SourceType type;
    uint64_t index;
    std::string_view name;
  };
  for (auto c : {Case{SourceType::AgentPing, 0, "AgentPing"}, Case{SourceType::Host, 5, "Host"},
                 Case{SourceType::Lua, 13, "Lua"}, Case{SourceType::Snmp, 18, "Snmp"},
                 Case{SourceType::WebCertificate, 24, "WebCertificate"}}) {
    EXPECT_EQ(source_type_index(c.type), c.index);
    EXPECT_EQ(source_type_name(c.type), c.name);
  }
}

}  // namespace
}  // namespace va
