// murkwire-server's command line: the options, read once at start into what the plan lays over
// the file at every start and reload, and the one-shot modes that print and exit.
#pragma once

#include <cstdint>
#include <string>

#include "murkwire/base/log.hpp"
#include "murkwire/config/config.hpp"

namespace murkwire::server {

// The method when neither -m nor the file names one.
inline constexpr const char* defaultMethod = "aes-256-cfb";

// What the command line says, kept to be laid over the file again at every reload.
struct CommandLine {
  std::string configFile;
  Config config;
  std::string metrics;
  bool accessLog = false;
  bool allowPrivate = false;
  DebugLog debug;
  // Settings in seconds or counts, with whether the command line gave them.
  int64_t connectTimeout = 10, perSourceHandshakes = 256, perSourceDials = 0;
  int64_t shutdownTimeout = 5;
  int64_t handshakeTimeout = 15, maxHandshakes = 0, perPortDials = 4096, maxDials = 0;
  bool connectTimeoutGiven = false, handshakesGiven = false, dialsGiven = false;
  bool shutdownTimeoutGiven = false;
  // The fleet's shared replay memory: its URL, policy, wait (ms) and size (MiB a port), and the
  // file of its password.
  std::string shared, sharedPolicy, sharedPasswordFile;
  int64_t sharedTimeout = 0, sharedMemory = 43;
  bool sharedGiven = false, sharedPolicyGiven = false, sharedPasswordFileGiven = false,
       sharedTimeoutGiven = false, sharedMemoryGiven = false;
  bool handshakeTimeoutGiven = false, maxHandshakesGiven = false, perPortDialsGiven = false,
       maxDialsGiven = false;
};

// The whole invocation: the settings, and what else the program is asked to do.
struct Invocation {
  CommandLine cmd;
  bool printVersion = false;
  bool check = false;  // -check
  bool uriGiven = false, clientConfigGiven = false, dirGiven = false;
  std::string uriHost, clientHost, clientDir;
  bool replayStateGiven = false;
  std::string replayState;
};

// Reads the options; a faulty one ends the process as the option parser does (its line and the
// usage, exit status 2). Hides -k's value from other users' ps.
Invocation parseFlags(int argc, char** argv);

}  // namespace murkwire::server
