// The front end's debug switch; off until start-up reads -d.
#include "murkwire-local/debug.hpp"

namespace murkwire::local {

DebugLog debug;

}  // namespace murkwire::local
