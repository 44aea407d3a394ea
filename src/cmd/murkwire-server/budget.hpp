// The budgets shared by every source: the seats of connections still in the handshake, of which
// the oldest gives way when they are all taken, and the counts of pending dials per port and in
// all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace murkwire::server {

// The connections that have not yet shown they hold a password, across every source and port.
// When every seat is taken, a new connection takes the seat of the oldest, whose eviction is then
// called: so a flood of silent connections, from however many sources, ages out at the rate it
// arrives and never keeps a newcomer out. The first eviction since the seats were last half free
// logs a line. Safe to call from any thread.
class HandshakeBudget {
  struct Node;

 public:
  HandshakeBudget() = default;
  HandshakeBudget(const HandshakeBudget&) = delete;
  HandshakeBudget& operator=(const HandshakeBudget&) = delete;

  // One connection's seat while it lives, unless it was evicted first. Move-only.
  class Seat {
   public:
    Seat() = default;
    Seat(Seat&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), node_(std::move(o.node_)) {}
    Seat& operator=(Seat&& o) noexcept;
    ~Seat() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void release();

   private:
    friend class HandshakeBudget;
    HandshakeBudget* owner_ = nullptr;
    std::shared_ptr<Node> node_;
  };

  // A seat for a new connection, under cap seats in all (0: the default cap). When they are all
  // taken, the oldest seat is emptied and its evict called, on this thread and outside the lock:
  // it must only ask the connection's own worker to end it.
  Seat take(size_t cap, std::function<void()> evict);

  // The cap that take's 0 stands for: 0 until set, which means none.
  void setDefaultCap(size_t cap) { defaultCap_.store(cap, std::memory_order_relaxed); }
  size_t defaultCap() const { return defaultCap_.load(std::memory_order_relaxed); }

  size_t held() const;
  uint64_t evicted() const { return evicted_.load(std::memory_order_relaxed); }

 private:
  struct Node {
    std::function<void()> evict;
    std::list<std::shared_ptr<Node>>::iterator at;
    bool seated = false;
  };
  void give(const std::shared_ptr<Node>& n);

  mutable std::mutex mu_;
  std::list<std::shared_ptr<Node>> seats_;  // oldest first
  bool full_ = false;                       // evicting since it was last at half its cap
  std::atomic<size_t> defaultCap_{0};
  std::atomic<uint64_t> evicted_{0};
};

// A count of what is under way against a cap, such as the pending dials of one port or of all.
// Safe to call from any thread.
class Budget {
 public:
  // One count taken while it lives. Empty: refused. Move-only.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    ~Hold() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Budget;
    void release() {
      if (auto* o = std::exchange(owner_, nullptr))
        o->count_.fetch_sub(1, std::memory_order_relaxed);
    }
    Budget* owner_ = nullptr;
  };

  // A count under cap (0: the default cap); empty when cap are held already. firstRefusal, when
  // given, is set on the first refusal since the count last stood at half the cap, for one line.
  Hold take(size_t cap, bool* firstRefusal = nullptr);
  size_t held() const { return count_.load(std::memory_order_relaxed); }

  // The cap that take's 0 stands for: 0 until set, which means none.
  void setDefaultCap(size_t cap) { defaultCap_.store(cap, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> count_{0};
  std::atomic<size_t> defaultCap_{0};
  std::atomic<bool> refused_{false};
};

// The soft limit on open descriptors divided by share; 0 when there is none.
size_t shareOfDescriptorLimit(size_t share);

}  // namespace murkwire::server
