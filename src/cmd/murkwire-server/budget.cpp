// The seats of the handshake in one list, oldest first, under one short lock; the dial counts
// as atomic counters.
#include "murkwire-server/budget.hpp"

#include <sys/resource.h>

#include <string>
#include <vector>

#include "murkwire/base/log.hpp"

namespace murkwire::server {

HandshakeBudget::Seat& HandshakeBudget::Seat::operator=(Seat&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    node_ = std::move(o.node_);
  }
  return *this;
}

void HandshakeBudget::Seat::release() {
  if (auto* o = std::exchange(owner_, nullptr)) o->give(node_);
  node_.reset();
}

HandshakeBudget::Seat HandshakeBudget::take(size_t cap, std::function<void()> evict) {
  if (cap == 0) cap = defaultCap();
  auto node = std::make_shared<Node>();
  node->evict = std::move(evict);
  std::vector<std::function<void()>> evictions;
  bool logNow = false;
  {
    std::lock_guard lock(mu_);
    if (cap != 0 && seats_.size() >= cap) logNow = !full_, full_ = true;
    if (seats_.size() <= cap / 2) full_ = false;
    while (cap != 0 && seats_.size() >= cap) {
      std::shared_ptr<Node> oldest = std::move(seats_.front());
      seats_.pop_front();
      oldest->seated = false;
      evictions.push_back(std::move(oldest->evict));
    }
    seats_.push_back(node);
    node->at = std::prev(seats_.end());
    node->seated = true;
  }
  if (logNow)
    LogPrintln("all " + std::to_string(cap) +
               " seats of connections in the handshake are taken: the oldest is closed for each "
               "new one");
  for (auto& e : evictions) {
    evicted_.fetch_add(1, std::memory_order_relaxed);
    if (e) e();
  }
  Seat s;
  s.owner_ = this;
  s.node_ = std::move(node);
  return s;
}

void HandshakeBudget::give(const std::shared_ptr<Node>& n) {
  std::function<void()> drop;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  if (!n->seated) return;
  n->seated = false;
  drop = std::move(n->evict);
  seats_.erase(n->at);
}

size_t HandshakeBudget::held() const {
  std::lock_guard lock(mu_);
  return seats_.size();
}

Budget::Hold Budget::take(size_t cap, bool* firstRefusal) {
  if (cap == 0) cap = defaultCap_.load(std::memory_order_relaxed);
  Hold h;
  size_t n = count_.load(std::memory_order_relaxed);
  do {
    if (cap != 0 && n >= cap) {
      const bool first = !refused_.exchange(true, std::memory_order_relaxed);
      if (firstRefusal) *firstRefusal = first;
      return h;
    }
  } while (!count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  if (n + 1 <= cap / 2) refused_.store(false, std::memory_order_relaxed);
  h.owner_ = this;
  return h;
}

size_t shareOfDescriptorLimit(size_t share) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(rl.rlim_cur / share);
}

}  // namespace murkwire::server
