// A private snmpd (snmpd.hpp) for scripts: starts it, prints its port on
// one line ("0" when it did not start), and stops it when standard input
// ends. The walk benchmark of the script table uses it, so that snmpd is
// started one way for tests and benchmarks alike.
//
//   private_snmpd [ROWS]   serve ROWS text rows under 1.3.6.1.4.1.99999.5.1.2
//                          ("row-1" ...), beside one integer row
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "snmp/tests/support/snmpd.hpp"

int main(int argc, char** argv) {
  unsigned rows = 0;
  if (argc > 1) {
    const std::string_view text = argv[1];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rows);
    if (ec != std::errc() || end != text.data() + text.size() || rows > 1'000'000) {
      std::fprintf(stderr, "usage: private_snmpd [ROWS]  (ROWS at most 1000000)\n");
      return 2;
    }
  }
  // One fixed row: the start-up waits until the table answers too.
  va::snmp::testing::TableData table{{"1.3.6.1.4.1.99999.1.1", {"integer", "1"}}};
  for (unsigned i = 1; i <= rows; ++i)
    table.emplace("1.3.6.1.4.1.99999.5.1.2." + std::to_string(i),
                  std::pair<std::string, std::string>{"string", "row-" + std::to_string(i)});
  va::snmp::testing::Snmpd agent(table);
  std::printf("%u\n", agent.ready() ? agent.port() : 0u);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return agent.ready() ? 0 : 1;
}
