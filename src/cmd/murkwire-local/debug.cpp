// The front end's debug switch; off until start-up reads -d. It stays process-wide, as the
// library's Debug does: a logger switch, not a setting handed down.
#include "murkwire-local/debug.hpp"

namespace murkwire::local {

DebugLog debug;

}  // namespace murkwire::local
