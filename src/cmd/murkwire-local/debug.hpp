// The front end's debug switch, set by -d at start-up and read-only afterwards; it gates the
// handler's and the server table's debug-log lines.
#pragma once

#include "murkwire/base/log.hpp"

namespace murkwire::local {

extern DebugLog debug;

}  // namespace murkwire::local
