// Dialling: a TCP connection to a "host:port" text, how a tunnel connection reaches its
// server.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "murkwire/net/stream.hpp"

namespace murkwire {

// Opens a TCP connection to addr ("host:port", an IPv6 literal in brackets), resolving host
// names, on the given executor. Errors read like "dial tcp 192.0.2.10:853: connect: connection
// refused".
asio::awaitable<Result<std::shared_ptr<IoStream>>> Dial(asio::any_io_executor ex,
                                                        const std::string& addr);

}  // namespace murkwire
