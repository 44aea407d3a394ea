// The server table: every remote server with its cipher template and failure counter, and the
// failure-weighted choice of server for each proxied connection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <asio.hpp>

#include "murkwire/config.hpp"
#include "murkwire/conn.hpp"

namespace murkwire::local {

// Seeds the shared pseudo-random generator (start-up passes the time in whole seconds) and draws
// uniformly from [0, n) under its lock.
void seedRand(int64_t seed);
int64_t randIntn(int64_t n);

// Builds the process-wide table from the merged configuration; fatal on a configuration error.
void parseServerConfig(const Config& config);

// Number of servers in the table.
size_t serverCount();

// Opens a tunnel through the first server that connects, passing over recently failed servers
// with a probability that grows with their failure count.
asio::awaitable<Result<std::shared_ptr<Conn>>> createServerConn(std::span<const uint8_t> rawaddr,
                                                                const std::string& addr);

}  // namespace murkwire::local
