// Name lookups that wait for nothing but their own answer: each lookup is a c-ares channel of
// its own driven by the worker's event loop, so a name server that never answers one name
// delays only the connection that asked for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "murkwire/base/error.hpp"
#include "murkwire/net/stream.hpp"  // Asio, TimePoint

namespace murkwire {

// Where lookups go. Empty: the system's configuration, read for each lookup as the C library
// reads it (/etc/resolv.conf for the name servers, /etc/hosts first).
struct ResolverConfig {
  // Name servers asked in place of resolv.conf's, "ip:port" or "[ipv6]:port", comma-separated.
  std::string servers;
};

// The IPv4 and IPv6 addresses of host, names in /etc/hosts first as the system resolves them.
// Ends at deadline (noDeadline: never) with "lookup NAME: i/o timeout". A terminal
// cancellation of the awaiting coroutine ends the lookup at once, its sockets closed, with
// "lookup NAME: operation canceled". Other failures read like "lookup NAME: no such host".
// NAME is nameText, the host as the caller shows it. The arguments are copied: the lookup may
// run after the caller's own values are gone.
asio::awaitable<Result<std::vector<asio::ip::address>>> lookupHost(std::string host,
                                                                   std::string nameText,
                                                                   TimePoint deadline,
                                                                   ResolverConfig config);

// Lookups under way now, on every worker together (a figure for the server's metrics).
int64_t pendingLookups();

}  // namespace murkwire
