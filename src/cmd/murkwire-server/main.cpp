// murkwire-server: start-up of the bundled tunnel server.
#include "murkwire/util.hpp"

int main(int argc, char** argv) {
  murkwire::PrintVersion();
  return 0;
}
