// The plan: everything murkwire-server runs with, read from the configuration file (when one is
// named) with the command line laid over it, at the start and at every reload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "murkwire-server/flags.hpp"
#include "murkwire-server/redisconn.hpp"
#include "murkwire/base/error.hpp"

namespace murkwire::server {

// One port to listen on and the password of its clients.
struct PortUser {
  int64_t port = 0;
  std::string password;
};

struct Plan {
  std::vector<PortUser> users;  // by port
  bool perPort = false;         // the users came from port_password
  std::string host, method;
  int64_t timeout = 0;  // seconds
  std::string metrics;  // the endpoint's listening address, empty for none
  bool accessLog = false;
  bool allowPrivate = false;
  int64_t connectSeconds = 10;
  int64_t handshakeCap = 256, dialCap = 0;
  int64_t shutdownSeconds = 5;
  int64_t handshakeSeconds = 15;  // 0: the read time-out's
  int64_t maxHandshakes = 0;      // 0: half the open-file limit
  int64_t portDialCap = 4096;     // 0: none
  int64_t maxDials = 0;           // 0: a quarter of the open-file limit
  // The fleet's shared replay memory, when sharedUrl is not empty; its password never comes
  // from the command line.
  std::string sharedUrl;
  RedisTarget sharedTarget;
  std::string sharedPassword;
  bool sharedClosed = false;    // the policy: refuse new connections while Redis is away
  int64_t sharedTimeoutMs = 0;  // 0: the measured round trip plus a margin
  int64_t sharedMiB = 43;       // of Redis memory for each port
};

// Reads the file (when one is named) and lays the command line over it; the error of the first
// fault, worded for its line on standard error. The warnings about the file (unknown keys, a
// file others can read, port_password beside a single password) go to standard error each
// time. Changes nothing of the process.
Result<Plan> loadPlan(const CommandLine& cmd);

// The file keys of murkwire-server alone that the shared record has no field for
// ("replay_state" and the "replay_shared" ones): matched as the record's keys are, exactly or
// regardless of letter case.
bool isServerKey(std::string_view key);

// The text of the file's "replay_state" key, the last one written winning; empty without one.
// Anything but a text or null there is an error.
Result<std::string> fileReplayState(const std::string& path);

}  // namespace murkwire::server
