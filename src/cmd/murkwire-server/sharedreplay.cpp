// SharedReplay: entries placed by a keyed hash the fleet shares (drawn once and kept in Redis),
// and one Lua script that looks them up and records them in one atomic step.
#include "murkwire-server/sharedreplay.hpp"

#include <sodium.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <cstring>
#include <utility>

#include "murkwire/base/check.hpp"
#include "murkwire/base/log.hpp"

namespace murkwire::server {

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// KEYS: the port's meta hash, served generations 0 and 1, blocks generations 0 and 1.
// ARGV: buckets per generation, entries per generation, then five strings of 12-byte entries
// (first bucket, second bucket, tag: big-endian 32-bit each): must be new, served, blocks (all
// three recorded only when no entry of the first is known), and served and blocks recorded in
// any case (what other connections of the worker queued).
// Answers {seen, entries in the current served generation, in the current blocks one}.
// A generation's string is made at its full size when first written, so that Redis gives it its
// memory once; a turn deletes the older generation, which becomes the current one.
constexpr std::string_view script = R"(
local buckets, per = tonumber(ARGV[1]), tonumber(ARGV[2])
local function u32(s, i)
  local a, b, c, d = string.byte(s, i, i + 3)
  return ((a * 256 + b) * 256 + c) * 256 + d
end
local function bucket(key, at)
  return redis.call('GETRANGE', key, at * 64, at * 64 + 63)
end
local function holds(line, tag)
  local j = string.find(line, tag, 1, true)
  while j do
    if j % 4 == 1 then return true end
    j = string.find(line, tag, j + 1, true)
  end
  return false
end
local empty = '\0\0\0\0'
local function free(line)
  local n, j = 0, string.find(line, empty, 1, true)
  while j do
    if j % 4 == 1 then
      n = n + 1
      j = string.find(line, empty, j + 4, true)
    else
      j = string.find(line, empty, j + 1, true)
    end
  end
  return n
end
-- Each entry costs three calls: its two buckets read once, for the look-up and the choice of
-- the emptier, and its tag written.
local function record(name, first, s)
  if #s == 0 then return tonumber(redis.call('HGET', KEYS[1], name .. 'n') or 0) end
  local cur = tonumber(redis.call('HGET', KEYS[1], name .. 'cur') or 0)
  local n = tonumber(redis.call('HGET', KEYS[1], name .. 'n') or 0)
  local made = false
  for i = 1, #s, 12 do
    local key = KEYS[first + cur]
    if not made then
      if redis.call('STRLEN', key) == 0 then
        redis.call('SETRANGE', key, buckets * 64 - 1, '\0')
      end
      made = true
    end
    local tag, a1, a2 = string.sub(s, i + 8, i + 11), u32(s, i), u32(s, i + 4)
    local l1, l2 = bucket(key, a1), bucket(key, a2)
    if not (holds(l1, tag) or holds(l2, tag)) then
      local at, line = a1, l1
      if free(l2) > free(l1) then at, line = a2, l2 end
      local slot = u32(s, i + 8) % 16
      local j = string.find(line, empty, 1, true)
      while j and j % 4 ~= 1 do j = string.find(line, empty, j + 1, true) end
      if j then slot = (j - 1) / 4 end
      redis.call('SETRANGE', key, at * 64 + slot * 4, tag)
      n = n + 1
      if n >= per then
        cur = 1 - cur
        n = 0
        redis.call('DEL', KEYS[first + cur])
        made = false
      end
    end
  end
  redis.call('HSET', KEYS[1], name .. 'cur', cur, name .. 'n', n)
  return n
end
local check = ARGV[3]
local function seen()
  for i = 1, #check, 12 do
    local tag, a1, a2 = string.sub(check, i + 8, i + 11), u32(check, i), u32(check, i + 4)
    for k = 2, 5 do
      if holds(bucket(KEYS[k], a1), tag) or holds(bucket(KEYS[k], a2), tag) then return true end
    end
  end
  return false
end
if seen() then
  return {1, record('s', 2, ARGV[6]), record('b', 4, ARGV[7])}
end
return {0, record('s', 2, check .. ARGV[4] .. ARGV[6]), record('b', 4, ARGV[5] .. ARGV[7])}
)";

uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void store32(uint32_t v, char* p) {
  p[0] = static_cast<char>(v >> 24), p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8), p[3] = static_cast<char>(v);
}

}  // namespace

SharedShape sharedShape(uint64_t perGeneration) {
  SharedShape s;
  s.perGeneration = perGeneration < 1 ? 1 : perGeneration;
  // Twelve entries to a bucket of sixteen slots when a generation is full, as the local filter.
  s.buckets = (s.perGeneration + 11) / 12;
  if (s.buckets < 2) s.buckets = 2;
  s.bytesPerKey = s.buckets * 64;
  s.bytesPerPort = 4 * s.bytesPerKey;
  return s;
}

uint64_t sharedPerGenerationFor(uint64_t memoryBytes) {
  // Four strings of buckets, twelve entries to a bucket when its generation is full.
  const uint64_t buckets = memoryBytes / (4 * 64);
  return buckets < 2 ? 24 : buckets * 12;
}

uint64_t sharedReach(uint64_t perGeneration, uint64_t entriesPerConnection) {
  return perGeneration / (entriesPerConnection ? entriesPerConnection : 1);
}

SharedReplay::SharedReplay(SharedReplaySettings s)
    : s_(std::move(s)), shape_(sharedShape(s_.perGeneration)) {
  bound_.store(s_.bound.count());
  policy_.store(s_.policy);
}

namespace {
// The worker attached on this thread, and the unit it belongs to.
thread_local const SharedReplay* hereUnit = nullptr;
thread_local SharedReplay::Worker* hereWorker = nullptr;
}  // namespace

SharedReplay::~SharedReplay() {
  if (hereUnit == this) hereUnit = nullptr, hereWorker = nullptr;
}

SharedReplay::Worker* SharedReplay::here() const { return hereUnit == this ? hereWorker : nullptr; }

void SharedReplay::attachHere(asio::io_context& io) {
  MURKWIRE_CHECK(io.get_executor().running_in_this_thread(),
                 "SharedReplay::attachHere called off its io_context's thread");
  auto w = attach(io);
  hereUnit = this;
  hereWorker = w.get();
  std::lock_guard<std::mutex> lock(attachedMu_);
  attached_.push_back(std::move(w));
}

std::unique_ptr<SharedReplay::Worker> SharedReplay::attach(asio::io_context& io) {
  return std::make_unique<Worker>(*this, io);
}

SharedReplay::Stats SharedReplay::stats() const {
  constexpr auto r = std::memory_order_relaxed;
  return {checks_.load(r), seen_.load(r), failures_.load(r), rttUs_.load(r)};
}

double SharedReplay::fill(uint16_t port) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = served_.find(port);
  return it == served_.end()
             ? 0.0
             : static_cast<double>(it->second) / static_cast<double>(shape_.perGeneration);
}

double SharedReplay::fullest() const {
  std::lock_guard<std::mutex> lock(mu_);
  long long most = 0;
  for (const auto& [port, n] : served_) most = std::max(most, n);
  return static_cast<double>(most) / static_cast<double>(shape_.perGeneration);
}

std::chrono::microseconds SharedReplay::bound() const {
  if (int64_t b = bound_.load(std::memory_order_relaxed); b > 0)
    return std::chrono::microseconds(b);
  const int64_t rtt = rttUs_.load(std::memory_order_relaxed);
  return rtt == 0 ? firstBound : std::chrono::microseconds(rtt) + boundMargin;
}

std::string SharedReplay::why() const {
  std::lock_guard<std::mutex> lock(mu_);
  return why_;
}

void SharedReplay::markUp() {
  State was = state_.exchange(State::up);
  if (was == State::down && !s_.quiet)
    LogPrintf(Priority::notice, "shared replay memory on " + s_.target.text() +
                                    " is back: new connections are checked in it again\n");
}

void SharedReplay::markDown(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    why_ = why;
  }
  State was = state_.exchange(State::down);
  if (was != State::down && !s_.quiet)
    LogPrintf(Priority::warning,
              "shared replay memory on " + s_.target.text() + " unavailable: " + why +
                  (policy() == SharedPolicy::open
                       ? ": serving new connections on the local replay memory alone\n"
                       : ": refusing new connections until it is back\n"));
}

void SharedReplay::answered(std::chrono::steady_clock::duration rtt, uint16_t port,
                            long long servedCount, bool seen, bool check) {
  constexpr auto r = std::memory_order_relaxed;
  // A moving average over about eight answers, of those in time only: a bound taken from late
  // answers would grow with every slow spell. A lost update between workers costs nothing.
  if (rtt.count() > 0) {
    int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(rtt).count();
    int64_t avg = rttUs_.load(r);
    rttUs_.store(avg == 0 ? us : avg + (us - avg) / 8, r);
  }
  if (check) checks_.fetch_add(1, r);
  if (seen) seen_.fetch_add(1, r);
  std::lock_guard<std::mutex> lock(mu_);
  served_[port] = servedCount;
}

// One check under way: its answer, or the bound's end, whichever comes first.
struct SharedReplay::Worker::Pending {
  explicit Pending(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  bool done = false;
  SharedVerdict result = SharedVerdict::unavailable;
  std::chrono::steady_clock::time_point sent = std::chrono::steady_clock::now();
  // The entries as the script takes them; the last two other connections' (see queue).
  std::string check, served, blocks, alwaysServed, alwaysBlocks;
};

SharedReplay::Worker::Worker(SharedReplay& unit, asio::io_context& io)
    : flushTimer_(io),
      unit_(unit),
      io_(io),
      conn_(io, unit.s_.target, unit.s_.password,
            RedisConn::Hooks{[this](std::function<void(bool)> ready) { setup(std::move(ready)); },
                             [this](bool up, const std::string& why) {
                               if (up)
                                 unit_.markUp();
                               else
                                 unit_.markDown(why);
                             }}) {
  conn_.start();
}

SharedReplay::Worker::~Worker() {
  *alive_ = false;
  if (hereWorker == this) hereUnit = nullptr, hereWorker = nullptr;
}

// Every server of the fleet places entries with one key: the first to connect draws it, the
// others read it. Then the script is loaded, once per connection.
void SharedReplay::Worker::setup(std::function<void(bool)> ready) {
  std::array<uint8_t, 16> fresh;
  randombytes_buf(fresh.data(), fresh.size());
  std::string keyName = unit_.s_.prefix + ":hashkey";
  std::string drawn(reinterpret_cast<const char*>(fresh.data()), fresh.size());
  conn_.command({"SET", keyName, drawn, "NX"}, [](RedisReply) {});
  auto ok = std::make_shared<bool>(true);
  conn_.command({"GET", keyName}, [this, alive = alive_, ok](RedisReply r) {
    if (!*alive) return;
    if (r.type != RedisReply::Type::string || r.str.size() != hashKey_.size())
      *ok = false;
    else
      std::copy(r.str.begin(), r.str.end(), hashKey_.begin());
  });
  conn_.command({"SCRIPT", "LOAD", script}, [this, alive = alive_, ok, ready](RedisReply r) {
    if (!*alive) return;
    if (r.type != RedisReply::Type::string) *ok = false;
    sha_ = r.str;
    ready(*ok);
  });
}

std::string SharedReplay::Worker::encode(std::span<const Entry> es) const {
  std::string out(es.size() * 12, '\0');
  const uint64_t buckets = unit_.shape_.buckets;
  static_assert(crypto_shorthash_siphash24_KEYBYTES == sizeof hashKey_);
  for (size_t i = 0; i < es.size(); i++) {
    // SipHash under the fleet's key, twice (the entry, then the entry and a byte): the buckets
    // from the first, the tag from the second; a fifth of a keyed BLAKE2b's cost.
    uint8_t h[16], in[17];
    std::memcpy(in, es[i].data(), 16);
    in[16] = 1;
    crypto_shorthash_siphash24(h, in, 16, hashKey_.data());
    crypto_shorthash_siphash24(h + 8, in, 17, hashKey_.data());
    uint32_t b1 = static_cast<uint32_t>(load32(h) % buckets);
    uint32_t b2 = static_cast<uint32_t>(load32(h + 4) % buckets);
    if (b2 == b1) b2 = static_cast<uint32_t>((b1 + 1) % buckets);
    uint32_t tag = load32(h + 8);
    if (tag == 0) tag = 1;  // zero marks an empty slot
    store32(b1, &out[i * 12]);
    store32(b2, &out[i * 12 + 4]);
    store32(tag, &out[i * 12 + 8]);
  }
  return out;
}

void SharedReplay::Worker::send(uint16_t port, std::shared_ptr<Pending> p, bool withScript) {
  std::array<std::string, 5>& keys = keys_[port];
  if (keys[0].empty()) {
    const std::string tag = unit_.s_.prefix + ":{" + std::to_string(port) +
                            "}:" + std::to_string(unit_.shape_.perGeneration) + ":";
    keys = {tag + "m", tag + "s0", tag + "s1", tag + "b0", tag + "b1"};
  }
  if (buckets_.empty()) {
    buckets_ = std::to_string(unit_.shape_.buckets);
    per_ = std::to_string(unit_.shape_.perGeneration);
  }
  const std::array<std::string_view, 15> args = {withScript ? "EVAL" : "EVALSHA",
                                                 withScript ? script : std::string_view(sha_),
                                                 "5",
                                                 keys[0],
                                                 keys[1],
                                                 keys[2],
                                                 keys[3],
                                                 keys[4],
                                                 buckets_,
                                                 per_,
                                                 p->check,
                                                 p->served,
                                                 p->blocks,
                                                 p->alwaysServed,
                                                 p->alwaysBlocks};
  conn_.command(args, [this, alive = alive_, port, p, withScript](RedisReply r) {
    if (!*alive) {  // the worker went first: end the wait without touching it
      if (!p->done) p->done = true, p->timer.cancel();
      return;
    }
    if (!withScript && r.type == RedisReply::Type::error && r.str.starts_with("NOSCRIPT")) {
      send(port, p, true);  // the script cache was flushed
      return;
    }
    bool good = r.type == RedisReply::Type::array && r.elements.size() == 3;
    if (good) {
      // Only an answer within the bound says Redis is back: late ones would bring it back
      // and a check's wait take it away again, a pair of log lines for every late answer.
      const auto took = std::chrono::steady_clock::now() - p->sent;
      const bool inTime = !p->done && took <= unit_.bound();
      if (inTime) unit_.markUp();
      unit_.answered(inTime ? took : std::chrono::steady_clock::duration::zero(), port,
                     r.elements[1].integer, r.elements[0].integer == 1, !p->check.empty());
    } else {
      if (r.type == RedisReply::Type::error) unit_.markDown(r.str);
      if (!p->done) unit_.failed();
    }
    if (p->done) return;  // past the bound
    p->done = true;
    p->result = !good                        ? SharedVerdict::unavailable
                : r.elements[0].integer == 1 ? SharedVerdict::seen
                                             : SharedVerdict::fresh;
    p->timer.cancel();
  });
}

asio::awaitable<SharedVerdict> SharedReplay::Worker::check(uint16_t port,
                                                           std::span<const Entry> mustBeNew,
                                                           std::span<const Entry> served,
                                                           std::span<const Entry> blocks) {
  if (!conn_.ready()) {
    unit_.failed();
    co_return SharedVerdict::unavailable;
  }
  auto p = std::make_shared<Pending>(io_);
  p->check = encode(mustBeNew);
  p->served = encode(served);
  p->blocks = encode(blocks);
  if (auto b = batches_.find(port); b != batches_.end()) {
    p->alwaysServed = encode(b->second.served);
    p->alwaysBlocks = encode(b->second.blocks);
    batches_.erase(b);
  }
  send(port, p, false);
  if (!p->done) {
    p->timer.expires_after(unit_.bound());
    co_await p->timer.async_wait(asTuple);
  }
  if (!p->done) {
    p->done = true;
    unit_.failed();
    unit_.markDown("no answer within " + std::to_string(unit_.bound().count()) + " us");
  }
  co_return p->result;
}

void SharedReplay::Worker::record(uint16_t port, std::span<const Entry> served,
                                  std::span<const Entry> blocks) {
  if (!conn_.ready()) {
    unit_.failed();
    return;
  }
  auto p = std::make_shared<Pending>(io_);
  p->served = encode(served);
  p->blocks = encode(blocks);
  send(port, p, false);
}

}  // namespace murkwire::server

namespace murkwire::server {

void SharedReplay::Worker::queue(uint16_t port, std::span<const Entry> served,
                                 std::span<const Entry> blocks) {
  if (served.empty() && blocks.empty()) return;
  Batch& b = batches_[port];
  b.served.insert(b.served.end(), served.begin(), served.end());
  b.blocks.insert(b.blocks.end(), blocks.begin(), blocks.end());
  if (flushing_) return;
  flushing_ = true;
  flushTimer_.expires_after(batchWait);
  flushTimer_.async_wait([this, alive = alive_](asio::error_code ec) {
    if (!ec && *alive) flush();
  });
}

void SharedReplay::Worker::flush() {
  flushing_ = false;
  for (auto& [port, b] : batches_)
    if (!b.served.empty() || !b.blocks.empty()) record(port, b.served, b.blocks);
  batches_.clear();
}

}  // namespace murkwire::server
