// The varagent executable.
#include "agent/src/main/host.hpp"

int main(int argc, char** argv) {
  va::agent::end_run(va::agent::host_main(argc, argv));
}
