// Dialling: a TCP connection to a "host:port" text (how a tunnel connection reaches its server),
// and which addresses of an answer a destination's dial tries.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "murkwire/net/destinations.hpp"
#include "murkwire/net/stream.hpp"

namespace murkwire {

// Opens a TCP connection to addr ("host:port", an IPv6 literal in brackets), resolving host
// names, on the given executor. Errors read like "dial tcp 192.0.2.10:853: connect: connection
// refused".
asio::awaitable<Result<std::shared_ptr<IoStream>>> Dial(asio::any_io_executor ex,
                                                        const std::string& addr);

// How many addresses of one answer a destination's dial connects to at most: a name that
// answers hundreds of addresses costs one client no more than this many connects. Twelve covers
// the round-robin sets of large sites, and both families of a dual-stack one.
inline constexpr size_t maxAddressesPerDial = 12;

// The addresses of an answer that a destination's dial tries, in the answer's order: those
// rule permits, at most maxAddressesPerDial of them. Every address of the answer is checked,
// and the first one refused is kept for the refusal's message.
struct DialPlan {
  std::vector<asio::ip::tcp::endpoint> tries;
  asio::ip::address refused;  // meaningful when why is not Refusal::none
  Refusal why = Refusal::none;
};
DialPlan planDial(const std::vector<asio::ip::tcp::endpoint>& answer, DestinationRule& rule);

}  // namespace murkwire
