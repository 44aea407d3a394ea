// Notices to the service manager that started the program (systemd's readiness protocol: one
// datagram per notice to the socket NOTIFY_SOCKET names). Without NOTIFY_SOCKET nothing is sent.
#pragma once

#include <string_view>

namespace murkwire {

// Sends state, such as "READY=1", to the service manager: one datagram to the socket
// NOTIFY_SOCKET names, a path or an abstract name written with a leading '@'. False when the
// variable is unset or malformed or the send failed; nothing is logged, a notice being a
// courtesy to the manager and never a reason to stop.
bool notifyServiceManager(std::string_view state);

// Tells the service manager "STOPPING=1" when SIGTERM or SIGINT arrives, and then lets that
// signal end the process as it would have without this, so that the exit status stays the
// same. Does nothing without NOTIFY_SOCKET.
void notifyStoppingOnSignal();

}  // namespace murkwire
