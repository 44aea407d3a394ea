// murkwire-server's stop: SIGTERM and SIGINT (systemd's stop, ^C) taken by a thread of the
// server's own, which also writes the replay state once a minute while it changes.
#pragma once

#include <string>

#include "murkwire/net/listener.hpp"

namespace murkwire::server {

struct ServerState;

// Blocks SIGTERM and SIGINT in the calling thread. Call first in main, before any thread starts,
// so that every thread inherits the mask and the stopping thread alone takes them.
void blockStopSignals();

// Starts the stopping thread. On SIGTERM or SIGINT it tells the service manager STOPPING=1,
// stops accepting, gives the connections in flight state.shutdownSeconds to end, resets both
// ends of those left (never a FIN for a cut transfer), writes the replay state to statePath
// (when given) a last time and ends the process with status 0. Meanwhile it writes the state
// once a minute when it changed.
void startStopping(ServerState& state, AcceptLoop& accepting, std::string statePath);

}  // namespace murkwire::server
