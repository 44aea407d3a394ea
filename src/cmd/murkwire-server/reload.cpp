// The reload: a new plan, its services, the ports changed to serve them, and only then the
// process-wide settings, so that a reload that fails at any step changes nothing.
#include "murkwire-server/reload.hpp"

#include <csignal>
#include <string>
#include <vector>

#include "murkwire-server/metrics.hpp"
#include "murkwire-server/startup.hpp"
#include "murkwire/base/log.hpp"
#include "murkwire/base/notify.hpp"

namespace murkwire::server {

Reloader::Reloader(CommandLine cmd, Plan plan, Ports& ports, ServerState& state)
    : cmd_(std::move(cmd)),
      plan_(std::move(plan)),
      ports_(ports),
      state_(state),
      signals_(ctx_, SIGHUP) {}

void Reloader::commit(const Plan& plan, ServerState& state) {
  state.relay.readTimeout = readTimeoutNanos(plan.timeout);
  state.shutdownSeconds.store(plan.shutdownSeconds);
  // Seats in the handshake: the plan's, or half the descriptors.
  state.handshakes.setTotal(plan.maxHandshakes > 0 ? static_cast<size_t>(plan.maxHandshakes)
                                                   : shareOfDescriptorLimit(2));
  if (state.shared) {
    state.shared->setPolicy(plan.sharedClosed ? SharedPolicy::closed : SharedPolicy::open);
    state.shared->setBound(std::chrono::milliseconds(plan.sharedTimeoutMs));
  }
  std::vector<int64_t> kept;
  if (plan.perPort)
    for (const PortUser& u : plan.users) kept.push_back(u.port);
  metrics().keepPorts(kept);
}

void Reloader::run() {
  waitForSignal();
  for (;;) {
    ctx_.run();
    ctx_.restart();
  }
}

void Reloader::waitForSignal() {
  signals_.async_wait([this](const asio::error_code& ec, int) {
    if (ec) return;
    reload();
    waitForSignal();
  });
}

void Reloader::reload() {
  notifyServiceManager("RELOADING=1");
  LogPrintf("reloading " + (cmd_.configFile.empty() ? "the settings" : cmd_.configFile) + "\n");
  Error err = apply();
  if (err) LogPrintlnAt(Priority::err, "reload failed, keeping the previous settings:", err);
  notifyServiceManager("READY=1");
}

Error Reloader::apply() {
  if (state_.stopping.load()) return Error("the server is stopping");
  auto [plan, err] = loadPlan(cmd_);
  if (err) return err;
  auto [svcs, svcErr] = services(plan, cmd_, state_);
  if (svcErr) return svcErr;
  auto [changes, applyErr] = ports_.apply(svcs);
  if (applyErr) return applyErr;
  commit(plan, state_);
  if (plan.metrics != plan_.metrics)
    LogPrintlnAt(Priority::warning,
                 "reload: the new metrics address takes effect at the next start");
  // Where the shared memory is, with which password and size, holds for the process: its
  // connections are the workers', made at the start. Its policy and wait follow the file.
  if (plan.sharedUrl != plan_.sharedUrl || plan.sharedPassword != plan_.sharedPassword ||
      (!plan.sharedUrl.empty() && plan.sharedMiB != plan_.sharedMiB))
    LogPrintlnAt(Priority::warning,
                 "reload: the new replay_shared URL, password or memory take effect at the next "
                 "start; the shared replay memory stays on",
                 plan_.sharedUrl.empty() ? "none" : plan_.sharedTarget.text());
  const std::string metricsAddr = plan_.metrics;
  const Plan kept = plan_;
  plan_ = std::move(plan);
  plan_.metrics = metricsAddr;
  plan_.sharedUrl = kept.sharedUrl;
  plan_.sharedTarget = kept.sharedTarget;
  plan_.sharedPassword = kept.sharedPassword;
  plan_.sharedMiB = kept.sharedMiB;
  LogPrintf("reloaded: " + std::to_string(changes.added.size()) + " added, " +
            std::to_string(changes.kept.size()) + " kept, " +
            std::to_string(changes.removed.size()) + " removed\n");
  return {};
}

}  // namespace murkwire::server
