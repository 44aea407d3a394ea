// The served ports: one accepting set-up per listening address, whose handler reads the port's
// current settings at every accept, so that a reload changes them without a gap in accepting.
#include "murkwire-server/ports.hpp"

#include <atomic>
#include <exception>
#include <set>

#include "murkwire/base/log.hpp"
#include "murkwire/net/tcpconn.hpp"

namespace murkwire::server {

// The settings of one address, swapped whole by a reload and read by every accept.
using SettingsCell = std::atomic<std::shared_ptr<const Settings>>;

struct Ports::Served {
  std::unique_ptr<asio::ip::tcp::acceptor> ln;
  std::shared_ptr<SettingsCell> settings = std::make_shared<SettingsCell>();
  std::function<void()> start, stop;
};

Ports::Ports(WorkerPool& workers) : workers_(workers) {}

Ports::~Ports() {
  for (auto& [addr, s] : served_)
    if (s->stop) s->stop();
}

Result<Ports::Changes> Ports::apply(const std::vector<Service>& services) {
  using R = Result<Changes>;
  Changes changes;
  std::set<std::string> wanted;
  std::map<std::string, std::unique_ptr<Served>> fresh;
  for (const Service& svc : services) {
    wanted.insert(svc.listenAddr);
    if (served_.count(svc.listenAddr) || fresh.count(svc.listenAddr)) continue;
    auto s = std::make_unique<Served>();
    auto [ln, err] = Listen(listenContext_, svc.listenAddr);
    if (err) return R{{}, err};  // the fresh listeners close with fresh
    s->ln = std::move(ln);
    s->settings->store(svc.settings);
    auto [start, setupErr] = acceptOnWorkers(
        *s->ln, workers_,
        [cell = s->settings](AddressedSocket a, WorkerSlot slot) {
          auto ex = a.sock.get_executor();
          asio::co_spawn(ex, handleClient(NewTCPConn(std::move(a)), cell->load()),
                         [slot = std::move(slot)](std::exception_ptr e) {
                           if (e) std::rethrow_exception(e);
                         });
        },
        &s->stop);
    if (setupErr) {
      if (s->stop) s->stop();
      for (auto& [addr, f] : fresh) f->stop();
      return R{{}, Error("starting workers: " + setupErr.message())};
    }
    s->start = std::move(start);
    fresh.emplace(svc.listenAddr, std::move(s));
  }

  for (const Service& svc : services) {
    auto it = served_.find(svc.listenAddr);
    if (it == served_.end()) continue;
    it->second->settings->store(svc.settings);
    changes.kept.push_back(svc.listenAddr);
  }
  for (auto it = served_.begin(); it != served_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    it->second->stop();
    asio::error_code ec;
    it->second->ln->close(ec);
    LogPrintf("stopped listening at " + it->first + "\n");
    changes.removed.push_back(it->first);
    it = served_.erase(it);
  }
  // In the order given, as at start-up.
  for (const Service& svc : services) {
    auto it = fresh.find(svc.listenAddr);
    if (it == fresh.end()) continue;
    LogPrintf("starting murkwire server at " + svc.listenAddr + " ...\n");
    changes.added.push_back(svc.listenAddr);
  }
  for (auto& [addr, s] : fresh) {
    s->start();
    served_.emplace(addr, std::move(s));
  }
  return R{std::move(changes), Error()};
}

}  // namespace murkwire::server
