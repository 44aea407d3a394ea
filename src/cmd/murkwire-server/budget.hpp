// The budgets shared by every source: the limits of the handshake budget, and the counts of
// pending dials per port and in all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "murkwire/net/handshakebudget.hpp"

namespace murkwire::server {

// The limits of the handshake budget of every source and port: no cap until the descriptor
// limit is known (HandshakeBudget::setTotal), and a line at the first eviction since the budget
// was last at half its cap.
HandshakeLimits handshakeLimits();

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
