// Name lookups that wait for nothing but their own answer, sharing c-ares channels per event
// loop, and a budget of pending lookups for all sources together and for each one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "murkwire/base/error.hpp"
#include "murkwire/net/stream.hpp"  // Asio, TimePoint

namespace murkwire {

// How many lookups may be pending at once; 0 means no cap. The defaults serve a burst of
// thousands of connections through one client program (one source) asking for a handful of
// names; the cap per source keeps one host from taking all of the total.
struct LookupCaps {
  size_t total = 8192;
  size_t perSource = 4096;
};

// Where lookups go and how many may wait. Empty servers: the system's configuration as the C
// library reads it (/etc/hosts first, read at every lookup; resolv.conf for the name servers,
// read again at the first lookup after the file changed).
struct ResolverConfig {
  // Name servers asked in place of resolv.conf's, "ip:port" or "[ipv6]:port", comma-separated.
  std::string servers;
  // The file that names the name servers when servers is empty; empty: /etc/resolv.conf.
  std::string resolvConf;
  LookupCaps caps;
};

// The IPv4 and IPv6 addresses of host, names in /etc/hosts first as the system resolves them,
// asked on behalf of source (whose lookups count against config.caps.perSource; an IPv6 source
// counts by its /64). Ends at deadline (noDeadline: never) with "lookup NAME: i/o timeout". A
// terminal cancellation of the awaiting coroutine ends the lookup at once with "lookup NAME:
// operation canceled". A lookup beyond the caps fails at once with "lookup NAME: too many
// pending lookups ..." saying which cap. Other failures read like "lookup NAME: no such host".
// NAME is nameText, the host as the caller shows it. The arguments are copied: the lookup may
// run after the caller's own values are gone. Runs on an executor whose context one thread
// runs (a worker's io_context); a lookup from a second thread of the same context fails.
asio::awaitable<Result<std::vector<asio::ip::address>>> lookupHost(std::string host,
                                                                   std::string nameText,
                                                                   TimePoint deadline,
                                                                   ResolverConfig config,
                                                                   asio::ip::address source = {});

// Lookups whose callers are waiting now, on every worker together (a figure for the server's
// metrics).
int64_t pendingLookups();

// Lookups counted against the budget now: those waited for, and those whose caller left before
// the answer while their query still runs (it ends at the name servers' own time-out, or at
// once when no lookup that is still waited for shares its channel). For source: that source's.
size_t budgetedLookups();
size_t budgetedLookups(const asio::ip::address& source);

}  // namespace murkwire
