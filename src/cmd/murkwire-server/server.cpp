// The bundled tunnel server.
#include "murkwire-server/server.hpp"
