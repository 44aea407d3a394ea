// The front end's debug switch, set by -d at start-up; start-up copies it into the handlers'
// context and the server table, whose debug-log lines it gates, and nothing else reads it.
#pragma once

#include "murkwire/base/log.hpp"

namespace murkwire::local {

extern DebugLog debug;

}  // namespace murkwire::local
