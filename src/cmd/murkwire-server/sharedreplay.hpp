// The replay memory a fleet of servers shares on Redis: each connection's entries checked and
// recorded in one round trip and one atomic step, per port, in fixed memory, with a bound on the
// wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "murkwire-server/redisconn.hpp"
#include "murkwire-server/replay.hpp"  // Asio, after the standard headers

namespace murkwire::server {

// What a check says: every entry of the "must be new" set was unknown and all were recorded
// (fresh), one was known somewhere in the fleet and nothing was recorded (seen), or Redis did
// not answer within the bound (unavailable).
enum class SharedVerdict { fresh, seen, unavailable };
// What the operator wants when Redis is not there: serve on the local memory alone (open), or
// refuse (closed).
enum class SharedPolicy { open, closed };
// Whether a connection with this verdict is refused under policy.
inline bool sharedRefuses(SharedVerdict v, SharedPolicy p) {
  return v == SharedVerdict::seen || (v == SharedVerdict::unavailable && p == SharedPolicy::closed);
}

// The shape in Redis, per port: two structures (what no client may open with, and clients' own
// CFB blocks, as in ReplayMemory), each of two generations of perGeneration entries, each a
// string of 64-byte buckets of sixteen 32-bit tags.
struct SharedShape {
  uint64_t perGeneration = 0;
  uint64_t buckets = 0;       // per generation
  uint64_t bytesPerKey = 0;   // one generation's string
  uint64_t bytesPerPort = 0;  // the four strings
};
SharedShape sharedShape(uint64_t perGeneration);
// The connections a port's memory remembers at least, when each connection records
// entriesPerConnection entries in the served structure (its IV, the server's, the counter
// windows): the last perGeneration entries are always remembered, and up to twice as many.
uint64_t sharedReach(uint64_t perGeneration, uint64_t entriesPerConnection);

// The entries per generation that memoryBytes a port takes in Redis (its four strings) hold.
uint64_t sharedPerGenerationFor(uint64_t memoryBytes);

struct SharedReplaySettings {
  RedisTarget target;
  std::string password;  // read by the caller from a file or the environment; empty: none
  uint64_t perGeneration = IvFilter::defaultPerGeneration;
  // The wait for one check's answer; zero: the measured round trip plus boundMargin.
  std::chrono::microseconds bound{0};
  std::string prefix = "murkwire";           // of every key, so that fleets can share one Redis
  SharedPolicy policy = SharedPolicy::open;  // changed later with setPolicy
  bool quiet = false;  // no log lines of Redis going and coming back (see why())
};

// The fleet's memory as one process sees it: one Redis connection per worker (attach), and what
// the metrics read. Safe to read from any thread; each Worker is used on its own io_context only.
class SharedReplay {
 public:
  static constexpr std::chrono::microseconds boundMargin{5000};
  // The automatic wait before any round trip is measured: the first write of a port's
  // generation makes its string in Redis at full size, some milliseconds for Redis.
  static constexpr std::chrono::microseconds firstBound{100000};
  explicit SharedReplay(SharedReplaySettings s);
  ~SharedReplay();
  SharedReplay(const SharedReplay&) = delete;
  SharedReplay& operator=(const SharedReplay&) = delete;

  class Worker;
  // A connection of its own for the worker running io, which starts connecting at once. The
  // Worker goes before this does, on io's thread or once io no longer runs; checks still waiting
  // then end unavailable.
  std::unique_ptr<Worker> attach(asio::io_context& io);

  // For murkwire_replay_shared_up: true while the last thing heard from Redis was an answer.
  bool up() const { return state_.load() == State::up; }
  // Why Redis was last found unavailable; empty when it never was.
  std::string why() const;
  struct Stats {
    uint64_t checks = 0;  // answers to checks of connections, late ones included
    uint64_t seen = 0;
    uint64_t failures = 0;    // unavailable: no connection, an error or past the bound
    int64_t roundTripUs = 0;  // moving average of the round trips answered in time
  };
  Stats stats() const;
  // How full port's current served generation was at the last answer, from 0 to 1.
  double fill(uint16_t port) const;
  // How full the fullest port's current served generation was at its last answer.
  double fullest() const;
  // The wait a check is given now.
  std::chrono::microseconds bound() const;
  // A reload's: the wait (zero: automatic) and the policy, which the log lines name.
  void setBound(std::chrono::microseconds b) { bound_.store(b.count()); }
  void setPolicy(SharedPolicy p) { policy_.store(p); }
  SharedPolicy policy() const { return policy_.load(); }
  bool refuses(SharedVerdict v) const { return sharedRefuses(v, policy()); }

  // The worker attached on the calling thread (see attachHere), or null.
  Worker* here() const;
  // Attaches a worker for io, kept until this goes, and makes it the one here() finds on the
  // calling thread. Call on io's thread (checked).
  void attachHere(asio::io_context& io);
  const SharedReplaySettings& settings() const { return s_; }
  const SharedShape& shape() const { return shape_; }

 private:
  enum class State { starting, up, down };
  friend class Worker;
  void markUp();
  void markDown(const std::string& why);
  // rtt zero: an answer past the bound, which does not move the average.
  void answered(std::chrono::steady_clock::duration rtt, uint16_t port, long long servedCount,
                bool seen, bool check);
  void failed() { failures_.fetch_add(1, std::memory_order_relaxed); }

  SharedReplaySettings s_;
  SharedShape shape_;
  std::atomic<State> state_{State::starting};
  std::atomic<int64_t> bound_{0};  // us; zero: automatic
  std::atomic<SharedPolicy> policy_{SharedPolicy::open};
  std::mutex attachedMu_;
  std::vector<std::unique_ptr<Worker>> attached_;
  std::atomic<uint64_t> checks_{0}, seen_{0}, failures_{0};
  std::atomic<int64_t> rttUs_{0};
  mutable std::mutex mu_;
  std::map<uint16_t, long long> served_;  // port: entries in its current served generation
  std::string why_;
};

class SharedReplay::Worker {
 public:
  Worker(SharedReplay& unit, asio::io_context& io);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // One round trip, one atomic step on port's memory: if no entry of mustBeNew is known there,
  // records mustBeNew and served in the served structure and blocks in the blocks one (fresh);
  // else records nothing (seen). Unavailable at once when there is no connection, and after the
  // bound when the answer is late (a late answer still counts as recorded in Redis).
  asio::awaitable<SharedVerdict> check(uint16_t port, std::span<const Entry> mustBeNew,
                                       std::span<const Entry> served = {},
                                       std::span<const Entry> blocks = {});
  // Records without waiting for the answer: what a connection sends after its check (the
  // server's own CFB blocks, counter windows crossed later).
  void record(uint16_t port, std::span<const Entry> served, std::span<const Entry> blocks = {});
  // As record, batched: what the connections of this worker queue goes to Redis with the next
  // check of the port, or within batchWait in one command per port, whichever comes first.
  void queue(uint16_t port, std::span<const Entry> served, std::span<const Entry> blocks = {});
  static constexpr std::chrono::microseconds batchWait{1000};
  bool ready() const { return conn_.ready(); }

 private:
  struct Pending;
  struct Batch {
    std::vector<Entry> served, blocks;
  };
  void flush();
  std::map<uint16_t, Batch> batches_;
  std::map<uint16_t, std::array<std::string, 5>> keys_;  // each port's, as the script takes them
  std::string buckets_, per_;
  bool flushing_ = false;
  asio::steady_timer flushTimer_;  // ends the batches' wait
  std::string encode(std::span<const Entry> es) const;
  void send(uint16_t port, std::shared_ptr<Pending> p, bool withScript);
  void setup(std::function<void(bool)> ready);

  SharedReplay& unit_;
  asio::io_context& io_;
  RedisConn conn_;
  std::string sha_;
  std::array<uint8_t, 16> hashKey_{};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace murkwire::server
