// The service manager's notices on Windows: there is no NOTIFY_SOCKET to tell, and the console's
// own events end the process (platform_windows.cpp).
#include "murkwire/base/notify.hpp"

namespace murkwire {

bool notifyServiceManager(std::string_view) { return false; }

void notifyStoppingOnSignal() {}

}  // namespace murkwire
