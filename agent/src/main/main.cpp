// The varagent executable.
#include "agent/src/main/host.hpp"

int main(int argc, char** argv) {
  return va::agent::host_main(argc, argv);
}
