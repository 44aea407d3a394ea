// The start in its order: the plan and the services (every fault fatal before anything runs),
// the one-shot modes, the replay state, then the workers, the ports, the stopping thread and the
// main thread's reloads.
#include "murkwire-server/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <system_error>

#include "murkwire-server/handout.hpp"
#include "murkwire-server/metrics.hpp"
#include "murkwire-server/ports.hpp"
#include "murkwire-server/reload.hpp"
#include "murkwire-server/replaystate.hpp"
#include "murkwire-server/scrape.hpp"
#include "murkwire-server/signals.hpp"
#include "murkwire/base/log.hpp"
#include "murkwire/base/util.hpp"
#include "murkwire/net/hostport.hpp"
#include "murkwire/net/listener.hpp"
#include "murkwire/net/resolver.hpp"

namespace murkwire::server {

namespace {

// Name servers to ask in place of resolv.conf's, "ip:port" comma-separated.
constexpr const char* nameServersEnv = "MURKWIRE_NAMESERVERS";

// A faulty setting: its line on standard error, exit status 1.
[[noreturn]] void fail(const std::string& line) { exitOnFault(FatalTo::console, line + "\n"); }

// What a one-shot mode prints, then its exit status.
int print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

std::vector<UserPort> handedOut(const Plan& plan, const std::string& host) {
  std::vector<UserPort> ports;
  for (const PortUser& u : plan.users) ports.push_back({host, u.port, u.password, plan.method});
  return ports;
}

// The replay state a start loads; a damaged one never stops it, only warns, and -check reads it
// and warns alike. A start (not -check) first removes what saves cut short left, and tells what
// it loaded.
void takeReplayState(ReplayMemories& replay, const std::string& path, bool starting) {
  if (path.empty()) return;
  if (starting)
    for (const std::string& stale : removeStaleReplaySaves(path))
      LogPrintf("removed " + stale + ", left by a save of the replay state that was cut short\n");
  LoadedState loaded;
  std::vector<std::string> skipped;
  std::string why = loadReplayState(replay, path, &loaded, &skipped);
  for (const std::string& s : skipped)
    writeStderr(Priority::warning,
                "warning: replay state " + path + ": " + s + ": its entries are dropped\n");
  if (!why.empty())
    writeStderr("warning: replay state " + path + " " + why +
                ": starting with an empty replay filter\n");
  else if (starting && loaded.found)
    LogPrintf("loaded replay state " + path + ": " + std::to_string(loaded.entries) +
              " entries, saved " + std::to_string(loaded.ageSeconds) + "s ago\n");
}

// What -check asks of the addresses a start would listen at: each port's and the metrics' are
// bound and released at once. One in use already only warns, as it may be the running server's
// that a reload keeps; any other fault is the check's failing line.
void checkListening(const Plan& plan, const std::vector<Service>& svcs) {
  std::vector<std::string> addrs;
  for (const Service& svc : svcs) addrs.push_back(svc.listenAddr);
  if (!plan.metrics.empty()) addrs.push_back(plan.metrics);
  asio::io_context ctx(1);
  const std::string inUse = ": " + sysErrorText(std::make_error_code(std::errc::address_in_use));
  for (const std::string& addr : addrs) {
    auto [ln, err] = Listen(ctx, addr);
    if (!err) continue;
    if (!err.message().ends_with(inUse)) fail(err.message());
    writeStderr(Priority::warning, "warning: " + addr +
                                       " is in use already: a start fails while it is, unless "
                                       "it is this server's own, which a reload keeps\n");
  }
}

// The entries a connection of method records in the served structure: its IV and the server's,
// and with CFB the server's blocks of its first KiB.
uint64_t servedEntriesPerConnection(const std::string& method) {
  auto c = NewCipher(method, "x");
  if (c.err || shapeOf(c.value->info()) != IvShape::feedback) return 2;
  return 2 + recordedStreamBytes / static_cast<uint64_t>(c.value->info().ivLen);
}

// The ports whose memories the plan's clients use: one for each password.
std::vector<uint16_t> memoryPorts(const Plan& plan) {
  std::vector<uint16_t> ports;
  for (const PortUser& u : plan.users) {
    bool first = true;
    for (const PortUser& o : plan.users)
      if (o.password == u.password && o.port < u.port) first = false;
    if (first) ports.push_back(static_cast<uint16_t>(u.port));
  }
  return ports;
}

std::string mib(uint64_t bytes) {
  char t[32];
  snprintf(t, sizeof t, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return t;
}

// What -check says of the shared replay memory: a connection of its own, and one check that
// records nothing for each port, within a few seconds; then its size and reach. Unreachable, it
// is a fault under the closed policy (the server would refuse every client) and a warning under
// the open one.
void checkShared(const Plan& plan) {
  if (plan.sharedUrl.empty()) return;
  asio::io_context io(1);
  SharedReplaySettings s = sharedSettings(plan);
  s.quiet = true;
  SharedReplay probe(std::move(s));
  const std::vector<uint16_t> ports = memoryPorts(plan);
  bool answered = false;
  int64_t roundTripUs = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        probe.attachHere(io);
        SharedReplay::Worker* w = probe.here();
        asio::steady_timer t(io);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!w->ready() && std::chrono::steady_clock::now() < end && probe.why().empty()) {
          t.expires_after(std::chrono::milliseconds(10));
          co_await t.async_wait(asio::use_awaitable);
        }
        if (!w->ready()) co_return;
        answered = true;
        for (uint16_t port : ports) {
          const auto sent = std::chrono::steady_clock::now();
          if (co_await w->check(port, {}) == SharedVerdict::unavailable) {
            answered = false;
            co_return;
          }
          auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - sent)
                        .count();
          roundTripUs = std::max<int64_t>(roundTripUs, us);
        }
      },
      [&](std::exception_ptr) { io.stop(); });
  io.run_for(std::chrono::seconds(5));
  const std::string where = "shared replay memory on " + plan.sharedTarget.text();
  if (!answered) {
    const std::string why = probe.why().empty() ? "no answer within 3 s" : probe.why();
    if (plan.sharedClosed)
      fail(where + ": " + why +
           ": under replay_shared_policy closed the server would refuse every new connection");
    writeStderr(Priority::warning,
                "warning: " + where + ": " + why +
                    ": the server would serve on the local replay memory alone until it answers\n");
    return;
  }
  const SharedShape& shape = probe.shape();
  const uint64_t each = servedEntriesPerConnection(plan.method);
  char rtt[32];
  snprintf(rtt, sizeof rtt, "%.2f ms", static_cast<double>(roundTripUs) / 1000);
  std::string fills;
  for (uint16_t port : ports) {
    char f[48];
    snprintf(f, sizeof f, "%s%u %.0f%%", fills.empty() ? "" : ", ", port, 100 * probe.fill(port));
    fills += f;
  }
  std::printf(
      "%s: answered in %s; %s of Redis memory a port (%zu in all, %s); each port "
      "remembers its last %llu to %llu entries: at least %llu connections with %s "
      "(%llu entries each); current generation filled: %s\n",
      where.c_str(), rtt, mib(shape.bytesPerPort).c_str(), ports.size(),
      mib(shape.bytesPerPort * ports.size()).c_str(),
      static_cast<unsigned long long>(shape.perGeneration),
      static_cast<unsigned long long>(2 * shape.perGeneration),
      static_cast<unsigned long long>(sharedReach(shape.perGeneration, each)), plan.method.c_str(),
      static_cast<unsigned long long>(each), fills.c_str());
}

// Attaches the shared replay memory on every worker, each on its own thread, and waits until
// all are; registers its metrics.
void attachShared(SharedReplay& shared, WorkerPool& workers) {
  std::latch attached(static_cast<std::ptrdiff_t>(workers.size()));
  for (size_t i = 0; i < workers.size(); i++)
    asio::post(workers.at(i), [&shared, &attached, &io = workers.at(i)] {
      shared.attachHere(io);
      attached.count_down();
    });
  attached.wait();
  SharedReplay* s = &shared;
  metrics().addGauge("murkwire_replay_shared_up",
                     "1 while the last word from the shared replay memory's Redis was an answer.",
                     [s] { return s->up() ? 1.0 : 0.0; });
  metrics().addGauge("murkwire_replay_shared_round_trip_seconds",
                     "Moving average of the shared replay memory's round trips answered in time.",
                     [s] { return static_cast<double>(s->stats().roundTripUs) / 1e6; });
  metrics().addGauge("murkwire_replay_shared_checks_total",
                     "Connections checked in the shared replay memory since the start.",
                     [s] { return static_cast<double>(s->stats().checks); });
  metrics().addGauge("murkwire_replay_shared_seen_total",
                     "Connections the shared replay memory knew from anywhere in the fleet.",
                     [s] { return static_cast<double>(s->stats().seen); });
  metrics().addGauge("murkwire_replay_shared_failures_total",
                     "Checks and records the shared replay memory did not answer in time, or "
                     "could not take for want of a connection.",
                     [s] { return static_cast<double>(s->stats().failures); });
  metrics().addGauge("murkwire_replay_shared_fill",
                     "Share of the fullest port's current generation in the shared replay "
                     "memory, as of its last answer (0 to 1).",
                     [s] { return s->fullest(); });
}

// Listens on every port, reloads and stops as planned; never returns.
[[noreturn]] void runServer(const Invocation& inv, const Plan& plan,
                            const std::vector<Service>& svcs, ServerState& state,
                            const std::string& replayState) {
  SetDebug(inv.cmd.debug);
  takeReplayState(state.replay, replayState, true);
  metrics().addGauge("murkwire_resolver_pending_lookups",
                     "Name lookups of destinations under way now, on every worker.",
                     [] { return static_cast<double>(pendingLookups()); });
  raiseOpenFileLimit();
  // The pending dials' default share of the raised limit: a quarter (half the descriptors
  // again: a dial holds two). The handshakes' is set with the plan, counted from each accept.
  Reloader::commit(plan, state);
  gateAccepts(&state.handshakes);
  state.allDials.setDefaultCap(shareOfDescriptorLimit(4));

  const Serving serving = startServing();
  if (state.shared) attachShared(*state.shared, serving.workers);
  // Never destroyed, as the workers they serve on.
  Ports* ports = nullptr;
  Reloader* reloader = nullptr;
  try {
    ports = new Ports(serving.workers, serving.accepting);
    reloader = new Reloader(inv.cmd, plan, *ports, state);
  } catch (const std::system_error& e) {
    LogFatal("starting: " + std::string(e.what()).substr(0, std::string(e.what()).find(':')) +
             ": " + sysErrorText(e.code()));
  }
  if (!plan.metrics.empty())
    if (Error e = serveMetrics(reloader->context(), plan.metrics)) LogFatal(e.message());
  if (auto [changes, e] = ports->apply(svcs); e) LogFatal(e.message());
  if (!plan.metrics.empty()) LogPrintf("serving metrics at http://" + plan.metrics + "/metrics\n");
  // The stopping thread starts once the accepting has: a stop signal that comes earlier waits,
  // blocked, until then, and the thread that stops the accepting never races its start.
  keepServing(serving, [&state, &serving, &replayState, reloader] {
    startStopping(state, serving.accepting, replayState);
    reloader->run();
  });
}

}  // namespace

ServerState::ServerState() : handshakes(handshakeLimits()) {
  ReplayMemories* memory = &replay;
  metrics().addGauge("murkwire_replay_filter_fill",
                     "Share of the fullest port's replay memory's current generation in use (0 "
                     "to 1); at 1 the older generation is forgotten.",
                     [memory] { return memory->fullness(); });
  HandshakeBudget* seats = &handshakes;
  metrics().addGauge("murkwire_handshakes", "Connections in the handshake now, on every port.",
                     [seats] { return static_cast<double>(seats->size()); });
  metrics().addGauge("murkwire_handshake_evictions",
                     "Connections in the handshake closed since the start to seat a newer one.",
                     [seats] { return static_cast<double>(seats->evicted()); });
  Budget* dials = &allDials;
  metrics().addGauge("murkwire_pending_dials",
                     "Dials of destinations under way now, on every port.",
                     [dials] { return static_cast<double>(dials->held()); });
}

SharedReplaySettings sharedSettings(const Plan& plan) {
  SharedReplaySettings s;
  s.target = plan.sharedTarget;
  s.password = plan.sharedPassword;
  s.perGeneration = sharedPerGenerationFor(static_cast<uint64_t>(plan.sharedMiB) << 20);
  s.bound = std::chrono::milliseconds(plan.sharedTimeoutMs);
  s.policy = plan.sharedClosed ? SharedPolicy::closed : SharedPolicy::open;
  return s;
}

Result<std::vector<Service>> services(const Plan& plan, const CommandLine& cmd,
                                      ServerState& state) {
  using R = Result<std::vector<Service>>;
  // One rule for the ports of a plan; connections keep the rule they started under.
  auto destinations = std::make_shared<DestinationRule>(plan.allowPrivate);
  ResolverConfig resolver;
  if (const char* servers = std::getenv(nameServersEnv)) resolver.servers = servers;
  std::vector<Service> out;
  for (const PortUser& u : plan.users) {
    auto cipher = NewCipher(plan.method, u.password);
    if (cipher.err) return R{{}, Error("Failed generating ciphers:" + cipher.err.message())};
    auto settings = std::make_shared<Settings>();
    settings->cipher = std::move(cipher.value);
    settings->relay = &state.relay;
    settings->destinations = destinations;
    settings->limits = &state.limits;
    settings->caps = {static_cast<size_t>(plan.handshakeCap), static_cast<size_t>(plan.dialCap)};
    settings->handshakes = &state.handshakes;
    settings->strangers = &state.strangers;
    settings->handshakeTimeout = plan.handshakeSeconds * 1000000000;
    auto& portDials = state.portDials[u.port];
    if (!portDials) portDials = std::make_shared<Budget>();
    settings->portDials = portDials;
    settings->portDialCap = static_cast<size_t>(plan.portDialCap);
    settings->allDials = &state.allDials;
    settings->maxDials = static_cast<size_t>(plan.maxDials);
    settings->live = &state.live;
    settings->connectTimeout = plan.connectSeconds * 1000000000;
    settings->resolver = resolver;
    settings->debug = cmd.debug;
    // Ports of one password share a memory: a recording sent to the other port deciphers too.
    int64_t memoryPort = u.port;
    for (const PortUser& o : plan.users)
      if (o.password == u.password) {
        memoryPort = o.port;
        break;
      }
    settings->replay = &state.replay.of(memoryPort);
    settings->shared = state.shared.get();
    settings->sharedPort = static_cast<uint16_t>(memoryPort);
    settings->port = u.port;
    settings->accessLog = plan.accessLog;
    if (plan.perPort) settings->portCounters = metrics().port(u.port);
    out.push_back({JoinHostPort(plan.host, std::to_string(u.port)), std::move(settings)});
  }
  return R{std::move(out), Error()};
}

int start(const Invocation& inv) {
  const CommandLine& cmd = inv.cmd;
  // Never destroyed: the workers and the stopping thread use it until the process ends.
  auto* state = new ServerState();
  auto [plan, err] = loadPlan(cmd);
  if (err) fail(err.message());
  if (!plan.sharedUrl.empty()) state->shared = std::make_unique<SharedReplay>(sharedSettings(plan));
  // The ports of the start share one memory's room; those a reload adds take the same share.
  state->replay.setPerGeneration(ReplayMemories::perGenerationFor(plan.users.size()));
  auto [svcs, svcErr] = services(plan, cmd, *state);
  if (svcErr) fail(svcErr.message());
  std::string replayState = inv.replayState;
  if (!inv.replayStateGiven && !cmd.configFile.empty()) {
    auto fromFile = fileReplayState(cmd.configFile);
    if (fromFile.err) fail(fromFile.err.message());
    replayState = std::move(fromFile.value);
  }

  if (!replayState.empty() && !inv.uriGiven && !inv.clientConfigGiven) {
    std::vector<std::string> warnings;
    if (Error e = checkReplayStatePath(replayState, &warnings)) fail(e.message());
    for (const std::string& w : warnings) writeStderr(Priority::warning, w + "\n");
  }
  if (inv.check) {
    checkListening(plan, svcs);
    takeReplayState(state->replay, replayState, false);
    checkShared(plan);
    return print("configuration ok\n");
  }
  if (inv.uriGiven) {
    if (std::string fault = hostFault("uri", inv.uriHost); !fault.empty()) fail(fault);
    std::string out;
    for (const UserPort& u : handedOut(plan, inv.uriHost)) out += uriOf(u) + "\n";
    return print(out);
  }
  if (inv.clientConfigGiven) {
    if (std::string fault = hostFault("client-config", inv.clientHost); !fault.empty()) fail(fault);
    auto files = clientConfigs(handedOut(plan, inv.clientHost), inv.clientDir);
    if (files.err) fail(files.err.message());
    return print(files.value);
  }
  if (inv.dirGiven) fail("-o names the directory of -client-config's files");
  runServer(inv, plan, svcs, *state, replayState);
}

}  // namespace murkwire::server
