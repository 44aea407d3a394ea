// murkwire-local: start-up, from the command line to the accept loop.
#include "murkwire/util.hpp"

int main(int argc, char** argv) {
  murkwire::PrintVersion();
  return 0;
}
