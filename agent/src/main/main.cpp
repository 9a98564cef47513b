// Entry point of the agent. The full command line arrives with the host
// module; until then the program only describes itself.
#include <cstdio>

int main() {
  std::puts("varagent 1.0.28\nUsage: varagent <COMMAND>\n\nCommands:\n  run\n  test-log\n  test-connect\n  install-service\n  uninstall-service\n  update");
  return 0;
}
