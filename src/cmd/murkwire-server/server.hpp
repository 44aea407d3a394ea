// The bundled tunnel server: per client, the address header behind the client's IV, the check
// of the destination, the dial and the two relays.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "murkwire-server/budget.hpp"
#include "murkwire-server/live.hpp"
#include "murkwire-server/metrics.hpp"
#include "murkwire-server/recordedclient.hpp"
#include "murkwire-server/replay.hpp"
#include "murkwire-server/sharedreplay.hpp"
#include "murkwire-server/sourcelimit.hpp"
#include "murkwire-server/sources.hpp"
#include "murkwire/base/error.hpp"
#include "murkwire/base/log.hpp"
#include "murkwire/encrypt/cipher.hpp"
#include "murkwire/net/destinations.hpp"
#include "murkwire/net/resolver.hpp"
#include "murkwire/net/stream.hpp"  // Asio, after the standard headers
#include "murkwire/tunnel/address.hpp"
#include "murkwire/tunnel/relaysettings.hpp"

namespace murkwire::server {

// Parses the address header at the front of b as the server takes it: an empty name or one
// holding a zero byte is an error. No address and no error: the header is not complete yet.
ParsedAddr parseHeader(std::span<const uint8_t> b);

// What the clients of one port are served with. A reload makes new settings for the clients to
// come; a connection keeps those it started with.
struct Settings {
  std::unique_ptr<Cipher> cipher;                 // template; every client works on its own Copy
  const RelaySettings* relay = nullptr;           // the relays' time-out and rule; outlives clients
  std::shared_ptr<DestinationRule> destinations;  // the addresses that may be dialled
  DebugLog debug;
  // When set: what every client sends and is sent is fed to it, and a client whose IV it knows
  // is refused before its dial.
  ReplayMemory* replay = nullptr;
  // When set (with replay): the fleet's memory, asked after the local one admits a client and
  // before its dial, under sharedPort (the port whose local memory replay is).
  SharedReplay* shared = nullptr;
  uint16_t sharedPort = 0;
  SourceLimits* limits = nullptr;  // when set, counts what one source holds against caps
  SourceCaps caps;
  // When set: every connection holds a seat until its header is read and admitted, the one
  // its accept took in this budget (the listeners' gate) or, for one accepted without a gate,
  // one taken as its handler starts; the oldest gives way to a new one.
  HandshakeBudget* handshakes = nullptr;
  // ns from the accept a client has to send its IV and address header, and a refused client is
  // held for; 0: the relays' read time-out.
  int64_t handshakeTimeout = 15'000'000'000;
  // When set: the pending dials of this port (portDialCap, 0: none) and of all (maxDials, 0: the
  // budget's default), counted from the header's admission to the dial's end.
  std::shared_ptr<Budget> portDials;
  size_t portDialCap = 0;
  Budget* allDials = nullptr;
  size_t maxDials = 0;
  // When set: every line a client can cause before its header is admitted goes through it;
  // unset, such lines are written as they come.
  StrangerLines* strangers = nullptr;
  LiveConnections* live = nullptr;          // when set, counts the connection while it lives
  int64_t connectTimeout = 10'000'000'000;  // ns for the lookup and connects of a dial; 0: none
  ResolverConfig resolver;
  int64_t port = 0;        // the listening port, which names the user in the access log
  bool accessLog = false;  // a line for every connection when it ends
  std::shared_ptr<Counters> portCounters;  // counted into as well as the totals, when set
};

// Carries one accepted client from its address header to the end of its relays, counting it
// in the metrics and, when asked, logging it on its close. Runs on the worker that owns the
// socket. A client refused before its dial (its IV or header cut short, a header that does not
// parse, an IV the replay memory knows, here or in the fleet's shared memory) meets one face
// whatever it sent: the server reads and discards until the client closes or the handshake's
// deadline (handshakeTimeout from the accept) passes, then closes with FIN, never leaving input
// unread (no reset). A client whose handshake seat is taken by a newer one meets the same face at
// once. seat is the one its accept took in settings.handshakes (empty: none taken yet).
asio::awaitable<void> handleClient(std::shared_ptr<IoStream> client,
                                   std::shared_ptr<const Settings> settings,
                                   AcceptGate::Seat seat = {});

// One listening address ("host:port") and what its clients are served with.
struct Service {
  std::string listenAddr;
  std::shared_ptr<const Settings> settings;
};

}  // namespace murkwire::server
