// The stopping thread: waits for a stop signal a minute at a time, saving the replay state in
// between, and carries out the stop in order: no new clients, the drain, the resets, the save.
#include "murkwire-server/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "murkwire-server/metrics.hpp"
#include "murkwire-server/replaystate.hpp"
#include "murkwire-server/startup.hpp"
#include "murkwire/base/log.hpp"
#include "murkwire/base/notify.hpp"

namespace murkwire::server {

namespace {

// A connection's sockets reset within this of the abort: an abort lets the peer take what was
// written before (the tunnel connection's own bound is ten seconds, one without progress).
constexpr std::chrono::seconds resetBound{11};

sigset_t stopSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  return s;
}

void saveState(const ReplayMemories& replay, const std::string& path) {
  if (Error e = saveReplayState(replay, path)) LogPrintln("error saving replay state:", e);
}

std::string plural(size_t n, const char* one) {
  return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

[[noreturn]] void stop(int sig, ServerState& state, AcceptLoop& accepting,
                       const std::string& path) {
  notifyServiceManager("STOPPING=1");
  state.stopping.store(true);
  accepting.stop();
  LogPrintln(std::string("stopping murkwire server on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
  if (const size_t open = state.live.count(); open > 0) {
    // Years at most, where the clock would overflow.
    const int64_t seconds = std::min<int64_t>(state.shutdownSeconds.load(), int64_t{1} << 30);
    LogPrintf("waiting up to " + std::to_string(seconds) + "s for " +
              plural(open, "open connection") + " to end\n");
    if (!state.live.waitEmpty(std::chrono::steady_clock::now() + std::chrono::seconds(seconds))) {
      const size_t cut = state.live.abortAll(resetBound);
      LogPrintf("reset " + plural(cut, "connection") + " still open at the shutdown timeout\n");
    }
  }
  state.strangers.flush(true);
  if (!path.empty()) saveState(state.replay, path);
  flushLog();  // the log's writer thread has written every line before the process ends
  std::fflush(stdout);
  _exit(0);
}

// Counts each port's turnovers into the metrics, and warns of a port whose memory forgets its
// oldest entries sooner than a day: replays of what its clients sent before then pass.
void countTurnovers(ReplayMemories& replay) {
  uint64_t total = 0;
  for (const ReplayMemories::Turned& t : replay.turnover(std::chrono::steady_clock::now())) {
    if (auto c = metrics().shownPort(t.port))
      c->replayTurnovers.store(t.turns, std::memory_order_relaxed);
    if (t.fast)
      LogPrintlnAt(Priority::warning,
                   "replay memory of port " + std::to_string(t.port) + " forgot its oldest " +
                       "entries " + std::to_string(t.more) + " time" + (t.more == 1 ? "" : "s") +
                       " within a day: replays of connections older than that are no longer " +
                       "refused");
  }
  for (const auto& [port, m] : replay.all()) total += m->served.turns();
  metrics().total.replayTurnovers.store(total, std::memory_order_relaxed);
}

[[noreturn]] void keepUntilStopped(ServerState* state, AcceptLoop* accepting, std::string path) {
  const sigset_t s = stopSignals();
  uint64_t saved = state->replay.changes();
  for (;;) {
    timespec minute{60, 0};
    int sig = sigtimedwait(&s, nullptr, &minute);
    if (sig == SIGTERM || sig == SIGINT) stop(sig, *state, *accepting, path);
    countTurnovers(state->replay);
    state->strangers.flush();
    if (path.empty()) continue;
    uint64_t now = state->replay.changes();
    if (now == saved) continue;
    saveState(state->replay, path);
    saved = now;
  }
}

}  // namespace

void blockStopSignals() {
  sigset_t s = stopSignals();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

void startStopping(ServerState& state, AcceptLoop& accepting, std::string statePath) {
  std::thread(keepUntilStopped, &state, &accepting, std::move(statePath)).detach();
}

}  // namespace murkwire::server
