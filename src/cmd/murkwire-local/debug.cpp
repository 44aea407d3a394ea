// The front end's debug switch; off until start-up reads -d, which hands copies of it down to
// the handlers and the server table.
#include "murkwire-local/debug.hpp"

namespace murkwire::local {

DebugLog debug;

}  // namespace murkwire::local
