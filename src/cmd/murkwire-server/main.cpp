// murkwire-server: the bundled tunnel server's main, which readies the process (signals, core
// dumps, the log) and hands the command line to the start-up.
#include <sys/prctl.h>
#include <unistd.h>

#include "murkwire-server/flags.hpp"
#include "murkwire-server/signals.hpp"
#include "murkwire-server/startup.hpp"
#include "murkwire/base/log.hpp"
#include "murkwire/base/util.hpp"

int main(int argc, char** argv) {
  using namespace murkwire;
  // Before any thread starts, so that every thread inherits the mask and the stopping thread
  // alone takes these signals.
  server::blockStopSignals();
  // No core dump and no other user's ptrace: the process holds every user's key.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  SetLogOutput(STDOUT_FILENO);
  markPrioritiesForJournal();

  const server::Invocation inv = server::parseFlags(argc, argv);
  if (inv.printVersion) {
    PrintVersion();
    return 0;
  }
  return server::start(inv);
}
