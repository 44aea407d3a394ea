// The server table: every remote server with its cipher template and failure counter, and the
// failure-weighted choice of server for each proxied connection.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "murkwire/base/log.hpp"
#include "murkwire/config/config.hpp"
#include "murkwire/tunnel/conn.hpp"

namespace murkwire::local {

// Seeds the shared pseudo-random generator (start-up passes the time in whole seconds) and draws
// uniformly from [0, n) under its lock.
void seedRand(int64_t seed);
int64_t randIntn(int64_t n);

// One server: the address dialled and the cipher template every attempt copies. Several
// entries may share one template.
struct ServerCipher {
  std::string server;
  std::shared_ptr<const Cipher> cipher;
};

// Counters hold 0 to 30: raised by each failed attempt, reset by a successful one.
inline constexpr int64_t maxFailCnt = 30;

// The table: two lists of equal length, fixed once built; only the counters change, from any
// worker, hence atomics. Start-up builds one (parseServerConfig) before the listener starts and
// hands it to every connection's handler; it lives as long as the listener.
struct ServerTable {
  std::vector<std::shared_ptr<ServerCipher>> srvCipher;
  std::vector<std::atomic<int64_t>> failCnt;
  // Gates the line each tunnel opened writes to the debug log; start-up copies -d into it.
  DebugLog debug;

  // Number of servers in the table.
  size_t serverCount() const { return srvCipher.size(); }

  // One attempt on server serverId: logs and counts a failure, resets the counter on success.
  asio::awaitable<Result<std::shared_ptr<Conn>>> connectToServer(size_t serverId,
                                                                 std::span<const uint8_t> rawaddr,
                                                                 const std::string& addr);

  // Opens a tunnel through the first server that connects, passing over recently failed
  // servers with a probability that grows with their failure count. Dials on the calling
  // coroutine's executor. Returns exactly one of a Conn and the last attempt's error.
  asio::awaitable<Result<std::shared_ptr<Conn>>> createServerConn(std::span<const uint8_t> rawaddr,
                                                                  const std::string& addr);
};

// True when s splits into host and port and the port is not empty.
bool hasPort(const std::string& s);

// Builds a table from the merged configuration, writing its main-log lines. On a configuration
// error it returns the fatal line's text instead (entries before the faulty one are built).
Result<ServerTable> buildServerTable(const Config& config);

// The table start-up serves with, from the merged configuration; fatal on a configuration
// error.
ServerTable parseServerConfig(const Config& config);

// Whether the first pass passes over a server with c failures on record: a draw from
// [0, c + 20) that is not 0. Never for c = 0.
bool skipServer(int64_t c);

}  // namespace murkwire::local
