// The budget of connections still in their handshake, not yet known to be a client's: a cap on
// all of them and caps per source, each making room by closing its oldest connection first.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "murkwire/net/listener.hpp"

namespace murkwire {

// The caps of a budget; 0 is no cap. A source is an IPv4 address (an IPv4-mapped IPv6 address
// counts as the IPv4 address it carries), or an IPv6 address counted by its /64, its /56 and its
// /48 at once, so that a stranger who holds a whole prefix gets no more than the cap of that
// prefix. Loopback sources, when loopbackInTotalOnly, count toward total alone: they are the
// machine's own programs.
struct HandshakeLimits {
  size_t total = 0;
  size_t perIPv4 = 0;
  size_t perIPv6_64 = 0;
  size_t perIPv6_56 = 0;
  size_t perIPv6_48 = 0;
  bool loopbackInTotalOnly = true;
  // When set: called with the total cap, outside the lock, at the first eviction under the total
  // since the budget was last at half of it, for one line.
  std::function<void(size_t total)> onFull;
};

// Half of the process's soft limit on open descriptors, at least 1: the share of descriptors a
// program may give to connections that have not yet shown themselves to be clients.
size_t halfDescriptorLimit();

// Counts connections from their acceptance until their handshake is over. A connection that
// would take a source (or all of them) past its cap makes room by closing the oldest counted
// there, so that a flood of connections that never finish cannot keep a newer, honest one out:
// the flood's own oldest make way. Safe for every worker at once (one short lock); the closing
// runs on the evicted connection's own executor. As an accepting loop's gate, it counts each
// connection at its accept, before its handler has started, and holds the accepting while
// connections it evicted have not yet been closed (their tickets or seats not yet let go), so
// that a burst never takes more descriptors than the budget and the closings still under way.
class HandshakeBudget final : public AcceptGate {
  struct Entry;

 public:
  // Closes one counted connection; run on the executor given with it, and only while its
  // ticket is still held.
  using Evict = std::function<void()>;

  // One connection's place in the budget, for as long as its handshake lasts: released by
  // release() or its destructor, both on the thread that was given the ticket (checked). It
  // must not outlive the budget. The ticket of an evicted connection holds no place, but the
  // accepting is held until it is released: release it once the connection is closed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept = default;
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket() { release(); }
    void release();
    explicit operator bool() const { return entry_ != nullptr; }

   private:
    friend class HandshakeBudget;
    HandshakeBudget* budget_ = nullptr;
    std::shared_ptr<Entry> entry_;
  };

  explicit HandshakeBudget(const HandshakeLimits& limits);
  ~HandshakeBudget() override;  // every ticket released before (checked)
  HandshakeBudget(const HandshakeBudget&) = delete;
  HandshakeBudget& operator=(const HandshakeBudget&) = delete;

  // Counts a connection from source whose executor is ex (the caller runs on it, and the
  // ticket is released there). When a cap is full, the oldest connection under it is taken out
  // of the budget at once and its evict posted to its executor.
  // total, when not 0, is the cap on all for this connection in place of the limits' own.
  Ticket admit(const asio::ip::address& source, asio::any_io_executor ex, Evict evict,
               size_t total = 0);

  // The ticket of a connection counted at its accept, from the seat accepted() gave it, taken
  // on the connection's executor with the way to close it from now on. With *evicted set when
  // it was evicted before this: the caller closes it, then lets the ticket go. Empty, *evicted
  // clear, for an empty seat (no gate on its listener): then admit it. A seat of another gate
  // stops the program. Takes no lock.
  Ticket claim(AcceptGate::Seat seat, Evict evict, bool* evicted);

  // AcceptGate: counts the accepted connection under the budget's total, and holds accepting
  // while evictions are pending.
  AcceptGate::Seat accepted(const asio::ip::tcp::endpoint& remote,
                            const asio::any_io_executor& ex) override;
  bool hold(std::function<void()> resume) override;
  bool mayHold() const override;

  // Sets the limits' total cap from now on (for one sized once the descriptor limit is known).
  void setTotal(size_t total);

  size_t size() const;       // connections counted now
  uint64_t evicted() const;  // connections evicted so far

 private:
  struct Impl;
  void dropped(std::shared_ptr<void> place) override;
  void releaseEntry(const std::shared_ptr<Entry>& e);
  // Counts a connection, making room first; atAccept keeps it unclaimed until its handler
  // claims it.
  std::shared_ptr<Entry> count(const asio::ip::address& source, asio::any_io_executor ex,
                               Evict evict, bool atAccept, size_t total);
  void evictionDone();
  std::unique_ptr<Impl> impl_;
};

}  // namespace murkwire
