// The live connections as a set of nodes under one short lock, touched by each connection's
// worker twice (enter and leave); a node's ends are set and reset on that worker alone.
#include "murkwire-server/live.hpp"

#include <atomic>
#include <thread>
#include <vector>

namespace murkwire::server {

// The ends are weak: the registry never keeps a socket open. Only the connection's worker
// writes client, remote and aborted, and it writes none of them once aborted is set (setRemote
// then resets the end it is given instead): the stopping thread reads the two ends only once
// watchable says the abort has run, and then only their counts.
struct LiveConnections::Node {
  asio::any_io_executor ex;
  std::weak_ptr<StreamConn> client, remote;
  bool aborted = false;
  std::atomic<bool> watchable{false};

  void abort() {
    aborted = true;
    if (auto c = client.lock()) c->Abort();
    if (auto r = remote.lock()) r->Abort();
    watchable.store(true, std::memory_order_release);
  }
  bool gone() const {
    return watchable.load(std::memory_order_acquire) && client.expired() && remote.expired();
  }
};

LiveConnections::Entry LiveConnections::enter(asio::any_io_executor ex,
                                              const std::shared_ptr<StreamConn>& client) {
  Entry e;
  e.owner_ = this;
  e.node_ = std::make_shared<Node>();
  e.node_->ex = std::move(ex);
  e.node_->client = client;
  std::lock_guard lock(mu_);
  nodes_.insert(e.node_);
  return e;
}

LiveConnections::Entry& LiveConnections::Entry::operator=(Entry&& o) noexcept {
  if (this != &o) {
    leave();
    owner_ = std::exchange(o.owner_, nullptr);
    node_ = std::move(o.node_);
  }
  return *this;
}

LiveConnections::Entry::~Entry() { leave(); }

void LiveConnections::Entry::leave() {
  if (!owner_ || !node_) return;
  LiveConnections* owner = std::exchange(owner_, nullptr);
  std::lock_guard lock(owner->mu_);
  owner->nodes_.erase(node_);
  node_.reset();
  if (owner->nodes_.empty()) owner->emptied_.notify_all();
}

void LiveConnections::Entry::setRemote(const std::shared_ptr<StreamConn>& remote) {
  if (!node_) return;
  if (node_->aborted) {
    if (remote) remote->Abort();
    return;
  }
  node_->remote = remote;
}

size_t LiveConnections::count() const {
  std::lock_guard lock(mu_);
  return nodes_.size();
}

bool LiveConnections::waitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return emptied_.wait_until(lock, deadline, [&] { return nodes_.empty(); });
}

size_t LiveConnections::abortAll(std::chrono::milliseconds bound) {
  std::vector<std::shared_ptr<Node>> left;
  {
    std::lock_guard lock(mu_);
    left.assign(nodes_.begin(), nodes_.end());
  }
  for (const auto& node : left) asio::post(node->ex, [node] { node->abort(); });
  // An abort lets the peer take what was written before its reset goes out, so a socket lives
  // on for a while after it; only once it is gone has its reset gone out, where the process's
  // end would have closed it with FIN instead. The ends are weak: watching them from this
  // thread reads only their counts.
  auto gone = [&] {
    for (const auto& node : left)
      if (!node->gone()) return false;
    return true;
  };
  for (auto end = std::chrono::steady_clock::now() + bound;
       !gone() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return left.size();
}

}  // namespace murkwire::server
