// The handshake budget: every counted connection in one list by age and in one list per source
// prefix, so that finding the oldest of a full cap and taking a connection out cost O(1).
#include "murkwire/net/handshakebudget.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "murkwire/base/check.hpp"
#include "murkwire/platform/platform.hpp"

namespace murkwire {

namespace {

// A source prefix: its length in bits (32 for an IPv4 address) and its leading bits.
struct Key {
  uint8_t bits = 0;
  uint64_t prefix = 0;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  size_t operator()(const Key& k) const {
    return std::hash<uint64_t>()(k.prefix * 0x9e3779b97f4a7c15ULL + k.bits);
  }
};

// The prefixes a source is counted under, each with its cap (those without a cap left out).
struct SourceKeys {
  std::array<Key, 3> keys;
  std::array<size_t, 3> caps{};
  size_t n = 0;

  void add(Key k, size_t cap) {
    if (cap == 0) return;
    keys[n] = k;
    caps[n++] = cap;
  }
};

SourceKeys sourceKeys(const asio::ip::address& source, const HandshakeLimits& limits) {
  SourceKeys out;
  asio::ip::address a = source;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (limits.loopbackInTotalOnly && a.is_loopback()) return out;
  if (a.is_v4()) {
    out.add({32, a.to_v4().to_uint()}, limits.perIPv4);
    return out;
  }
  const auto b = a.to_v6().to_bytes();
  uint64_t top = 0;
  for (size_t i = 0; i < 8; i++) top = top << 8 | b[i];
  out.add({64, top}, limits.perIPv6_64);
  out.add({56, top & ~uint64_t{0xff}}, limits.perIPv6_56);
  out.add({48, top & ~uint64_t{0xffff}}, limits.perIPv6_48);
  return out;
}

}  // namespace

// List 0 holds every entry by age; list i + 1 the entries of groups[i].
struct HandshakeBudget::Entry : std::enable_shared_from_this<Entry> {
  static constexpr size_t lists = 4;
  std::array<Entry*, lists> prev{}, next{};
  std::array<Key, 3> keys;
  size_t nkeys = 0;
  bool linked = false;  // under the budget's lock
  // Counted at accept and not yet claimed by its handler, claimed (or admitted by its
  // handler), or evicted while unclaimed (then closed by the handler that claims it). Leaves
  // unclaimed once, by the claim (on the connection's thread, without the lock), by the
  // eviction or by a dropped seat (both under the lock), whichever comes first.
  enum : uint8_t { unclaimed, claimed, evictedUnclaimed };
  std::atomic<uint8_t> state{claimed};
  // On the ticket's thread only: the handshake is over, so a posted eviction does nothing.
  bool released = false;
  // On the ticket's thread only: evicted while its ticket is held, so the closing it was
  // evicted for is under way until the ticket is released.
  bool closingOnRelease = false;
  std::thread::id owner;
  asio::any_io_executor ex;
  Evict evict;
};

struct HandshakeBudget::Impl {
  struct List {
    Entry* head = nullptr;
    Entry* tail = nullptr;
    size_t count = 0;
  };

  HandshakeLimits limits;
  mutable std::mutex mutex;
  List all;
  std::unordered_map<Key, List, KeyHash> groups;
  uint64_t evicted = 0;
  // Evicted and not yet closed: changed under the lock, read without it by mayHold.
  std::atomic<size_t> closing{0};
  bool full = false;  // evicting under the total since it was last at half of it
  std::vector<std::function<void()>> held;  // accepting loops to resume once closing is 0

  static void pushBack(List& l, Entry* e, size_t k) {
    e->prev[k] = l.tail;
    e->next[k] = nullptr;
    (l.tail ? l.tail->next[k] : l.head) = e;
    l.tail = e;
    l.count++;
  }
  static void unlink(List& l, Entry* e, size_t k) {
    (e->prev[k] ? e->prev[k]->next[k] : l.head) = e->next[k];
    (e->next[k] ? e->next[k]->prev[k] : l.tail) = e->prev[k];
    e->prev[k] = e->next[k] = nullptr;
    l.count--;
  }

  void link(Entry* e) {
    pushBack(all, e, 0);
    for (size_t i = 0; i < e->nkeys; i++) pushBack(groups[e->keys[i]], e, i + 1);
    e->linked = true;
  }
  void take(Entry* e) {
    unlink(all, e, 0);
    for (size_t i = 0; i < e->nkeys; i++) {
      auto it = groups.find(e->keys[i]);
      unlink(it->second, e, i + 1);
      if (it->second.count == 0) groups.erase(it);
    }
    e->linked = false;
  }
};

size_t halfDescriptorLimit() {
  const size_t cur = openFileLimit();
  if (cur == 0) return 512;
  return std::max<size_t>(cur / 2, 1);
}

HandshakeBudget::HandshakeBudget(const HandshakeLimits& limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
}

HandshakeBudget::~HandshakeBudget() {
  MURKWIRE_CHECK(impl_->all.count == 0, "HandshakeBudget destroyed with tickets held");
}

std::shared_ptr<HandshakeBudget::Entry> HandshakeBudget::count(const asio::ip::address& source,
                                                               asio::any_io_executor ex,
                                                               Evict evict, bool atAccept,
                                                               size_t total) {
  auto e = std::make_shared<Entry>();
  if (atAccept) e->state.store(Entry::unclaimed, std::memory_order_relaxed);
  e->owner = std::this_thread::get_id();
  e->evict = std::move(evict);
  const SourceKeys sk = sourceKeys(source, impl_->limits);
  e->keys = sk.keys;
  e->nkeys = sk.n;
  e->ex = std::move(ex);

  // The connections to close, taken out under the lock and closed after it.
  std::vector<std::pair<asio::any_io_executor, std::function<void()>>> victims;
  bool tellFull = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (total == 0) total = impl_->limits.total;
    auto evictOldest = [&](Impl::List& l) {
      Entry* v = l.head;
      impl_->take(v);
      impl_->evicted++;
      impl_->closing++;
      // Not yet claimed: its handler closes it on claiming it (or its dropped seat counts it
      // closed).
      uint8_t was = Entry::unclaimed;
      if (v->state.compare_exchange_strong(was, Entry::evictedUnclaimed, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
        return;
      // Linked, so its ticket still holds it: the posted call keeps it alive to look at it
      // on its own thread, where its ticket is released.
      victims.emplace_back(v->ex, [this, held = v->shared_from_this()] {
        if (held->released) return evictionDone();
        held->evict();
        held->closingOnRelease = true;
      });
    };
    for (size_t i = 0; i < sk.n; i++) {
      for (;;) {
        auto it = impl_->groups.find(sk.keys[i]);
        if (it == impl_->groups.end() || it->second.count < sk.caps[i]) break;
        evictOldest(it->second);
      }
    }
    if (total > 0 && impl_->all.count >= total) {
      tellFull = !impl_->full;
      impl_->full = true;
      while (impl_->all.count >= total) evictOldest(impl_->all);
    }
    if (impl_->all.count <= total / 2) impl_->full = false;
    impl_->link(e.get());
  }
  if (tellFull && impl_->limits.onFull) impl_->limits.onFull(total);
  for (auto& [vex, call] : victims) asio::post(vex, std::move(call));
  return e;
}

HandshakeBudget::Ticket HandshakeBudget::admit(const asio::ip::address& source,
                                               asio::any_io_executor ex, Evict evict,
                                               size_t total) {
  Ticket t;
  t.budget_ = this;
  t.entry_ = count(source, std::move(ex), std::move(evict), false, total);
  return t;
}

AcceptGate::Seat HandshakeBudget::accepted(const asio::ip::tcp::endpoint& remote,
                                           const asio::any_io_executor& ex) {
  return seat(count(remote.address(), ex, {}, true, 0));
}

HandshakeBudget::Ticket HandshakeBudget::claim(AcceptGate::Seat seat, Evict evict, bool* evicted) {
  *evicted = false;
  auto e = std::static_pointer_cast<Entry>(take(seat));
  if (!e) return {};
  // Set before the claim shows: an eviction that finds the entry claimed posts its call to
  // this thread, which reads them there.
  e->owner = std::this_thread::get_id();
  e->evict = std::move(evict);
  uint8_t was = Entry::unclaimed;
  if (e->state.compare_exchange_strong(was, Entry::claimed, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    Ticket t;
    t.budget_ = this;
    t.entry_ = std::move(e);
    return t;
  }
  *evicted = true;
  e->closingOnRelease = true;
  Ticket t;
  t.budget_ = this;
  t.entry_ = std::move(e);
  return t;
}

void HandshakeBudget::dropped(std::shared_ptr<void> place) {
  auto e = std::static_pointer_cast<Entry>(std::move(place));
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    uint8_t was = Entry::unclaimed;
    // Unclaimed, it is still linked: evictions take it out under this lock.
    if (e->state.compare_exchange_strong(was, Entry::claimed, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      impl_->take(e.get());
      return;
    }
  }
  // Evicted before its handler ran: its socket has been closed with the seat.
  evictionDone();
}

bool HandshakeBudget::mayHold() const {
  return impl_->closing.load(std::memory_order_acquire) != 0;
}

bool HandshakeBudget::hold(std::function<void()> resume) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->closing == 0) return false;
  impl_->held.push_back(std::move(resume));
  return true;
}

void HandshakeBudget::evictionDone() {
  std::vector<std::function<void()>> resume;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (--impl_->closing == 0) resume.swap(impl_->held);
  }
  for (auto& r : resume) r();
}

void HandshakeBudget::releaseEntry(const std::shared_ptr<Entry>& e) {
  MURKWIRE_CHECK(e->owner == std::this_thread::get_id(),
                 "HandshakeBudget ticket released on another thread");
  e->released = true;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (e->linked) impl_->take(e.get());
  }
  if (std::exchange(e->closingOnRelease, false)) evictionDone();
}

void HandshakeBudget::setTotal(size_t total) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->limits.total = total;
}

size_t HandshakeBudget::size() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->all.count;
}

uint64_t HandshakeBudget::evicted() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->evicted;
}

HandshakeBudget::Ticket& HandshakeBudget::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = std::exchange(o.budget_, nullptr);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

void HandshakeBudget::Ticket::release() {
  if (!entry_) return;
  budget_->releaseEntry(entry_);
  entry_.reset();
  budget_ = nullptr;
}

}  // namespace murkwire
