// The served ports: one listener of the accepting loop per address, whose handler reads the
// port's current settings at every accept, so that a reload changes them without a gap in
// accepting.
#include "murkwire-server/ports.hpp"

#include <exception>
#include <mutex>
#include <set>

#include "murkwire/base/log.hpp"
#include "murkwire/net/tcpconn.hpp"

namespace murkwire::server {

// The settings of one address, swapped whole by a reload and read by every accept. A short lock
// rather than std::atomic<std::shared_ptr>: libstdc++ 12 guards that with a lock bit that the
// thread sanitizer cannot see, and an accept takes the lock once.
class SettingsCell {
 public:
  void store(std::shared_ptr<const Settings> s) {
    std::lock_guard lock(mu_);
    settings_.swap(s);
  }
  std::shared_ptr<const Settings> load() const {
    std::lock_guard lock(mu_);
    return settings_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Settings> settings_;
};

struct Ports::Served {
  asio::ip::tcp::endpoint local;  // the listener's, which the loop owns
  std::shared_ptr<SettingsCell> settings = std::make_shared<SettingsCell>();
};

Ports::Ports(WorkerPool& workers, AcceptLoop& loop) : workers_(workers), loop_(loop) {}

Ports::~Ports() = default;

Result<Ports::Changes> Ports::apply(const std::vector<Service>& services) {
  using R = Result<Changes>;
  Changes changes;
  std::set<std::string> wanted;
  // The new addresses listen first, all of them, before anything changes.
  std::map<std::string, std::unique_ptr<asio::ip::tcp::acceptor>> fresh;
  for (const Service& svc : services) {
    wanted.insert(svc.listenAddr);
    if (served_.count(svc.listenAddr) || fresh.count(svc.listenAddr)) continue;
    auto [ln, err] = Listen(listenContext_, svc.listenAddr);
    if (err) return R{{}, err};  // the fresh listeners close with fresh
    fresh.emplace(svc.listenAddr, std::move(ln));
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
    loop_.remove(it->second->local);
    LogPrintf("stopped listening at " + it->first + "\n");
    changes.removed.push_back(it->first);
    it = served_.erase(it);
  }
  // In the order given, as at start-up.
  for (const Service& svc : services) {
    auto f = fresh.find(svc.listenAddr);
    if (f == fresh.end()) continue;
    auto s = std::make_unique<Served>();
    asio::error_code ec;
    s->local = f->second->local_endpoint(ec);
    s->settings->store(svc.settings);
    Error err = loop_.add(
        std::move(f->second), workers_,
        [cell = s->settings](AddressedSocket a, WorkerSlot slot, AcceptGate::Seat seat) {
          auto ex = a.sock.get_executor();
          spawnClient(ex, handleClient(NewTCPConn(std::move(a)), cell->load(), std::move(seat)),
                      std::move(slot));
        });
    // Only a listener that lost its address could fail here; the others stay as they are.
    if (err) {
      LogPrintlnAt(Priority::err, "listen tcp " + svc.listenAddr + ":", err);
      continue;
    }
    LogPrintf("starting murkwire server at " + svc.listenAddr + " ...\n");
    changes.added.push_back(svc.listenAddr);
    served_.emplace(svc.listenAddr, std::move(s));
  }
  return R{std::move(changes), Error()};
}

}  // namespace murkwire::server
