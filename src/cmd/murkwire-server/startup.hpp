// murkwire-server's start: from the invocation to serving, with the state every part after it
// shares, and the settings of each port as a plan makes them at the start and at each reload.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "murkwire-server/budget.hpp"
#include "murkwire-server/flags.hpp"
#include "murkwire-server/live.hpp"
#include "murkwire-server/plan.hpp"
#include "murkwire-server/replay.hpp"
#include "murkwire-server/server.hpp"
#include "murkwire-server/sharedreplay.hpp"
#include "murkwire-server/sourcelimit.hpp"
#include "murkwire-server/sources.hpp"
#include "murkwire/tunnel/relaysettings.hpp"

namespace murkwire::server {

// What a start makes once for the whole process and never destroys: a replay memory for each
// port, kept across reloads (one user's connections cannot push another's entries out), the
// per-source counts the caps are held against, the seats of the handshake and the counts of
// pending dials (per port, kept across reloads, and in all), the live connections a stop drains,
// and the settings a reload stores anew for the relays (the read time-out) and the stop (its
// drain).
struct ServerState {
  ServerState();
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  ReplayMemories replay;
  SourceLimits limits;
  HandshakeBudget handshakes;
  StrangerLines strangers;  // what clients not yet authenticated cause in the log
  Budget allDials;
  std::map<int64_t, std::shared_ptr<Budget>> portDials;  // made by services(), never removed
  LiveConnections live;
  RelaySettings relay;
  std::atomic<int64_t> shutdownSeconds{5};
  // Set once a stop has begun: a reload then changes nothing, so that no port listens again.
  std::atomic<bool> stopping{false};
  // The fleet's shared replay memory, made at the start when the plan names one (a reload
  // changes its policy and wait, not where it is), attached on every worker before serving.
  std::unique_ptr<SharedReplay> shared;
};

// What the shared replay memory of a plan is made with.
SharedReplaySettings sharedSettings(const Plan& plan);

// The services of a plan: one per port, each with its own cipher, and all with the plan's
// destination rule and caps.
Result<std::vector<Service>> services(const Plan& plan, const CommandLine& cmd, ServerState& state);

// Carries out the invocation: prints what a one-shot mode asks for and returns its exit status,
// or serves for ever. Every fault before serving ends the process with its line and status 1.
int start(const Invocation& inv);

}  // namespace murkwire::server
