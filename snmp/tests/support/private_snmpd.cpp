// A private snmpd (snmpd.hpp) for scripts: starts it, prints its port on
// one line ("0" when it did not start), and stops it when standard input
// ends. The walk benchmark of the script table uses it, so that snmpd is
// started one way for tests and benchmarks alike.
#include <cstdio>
#include <iostream>
#include <string>

#include "snmp/tests/support/snmpd.hpp"

int main() {
  // One table row: the start-up waits until the table answers too.
  va::snmp::testing::Snmpd agent({{"1.3.6.1.4.1.99999.1.1", {"integer", "1"}}});
  std::printf("%u\n", agent.ready() ? agent.port() : 0u);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return agent.ready() ? 0 : 1;
}
