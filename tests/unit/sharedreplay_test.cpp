// Tests of the replay memory shared on Redis: two units against one real redis-server, which the
// tests stop, restart from its append-only file and keep busy.
#include "murkwire-server/sharedreplay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "support/log_capture.hpp"
#include "support/redis.hpp"

// g++ 12 at -O1 with the address sanitizer sees the tests' coroutine frames come from the operator
// new inside Asio's frame allocator and go to the frame's own operator delete, and warns of a
// mismatch (-Wmismatched-new-delete); a false positive: that pair is Asio's, made to match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murkwire::server {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::RedisServer;

Entry entry(uint64_t n, uint8_t kind = 0) {
  Entry e{};
  for (int i = 0; i < 8; i++) e[i] = static_cast<uint8_t>(n >> (8 * i));
  e[15] = kind;
  return e;
}

// A list of entries, made outside the coroutines (g++ 12 cannot hold a braced list's array in a
// coroutine frame).
template <class... A>
std::vector<Entry> E(A... a) {
  return {a...};
}

std::string strlenOf(RedisServer& redis, const std::string& key) {
  return redis.command({"STRLEN", key});
}
std::string flushScripts(RedisServer& redis) { return redis.command({"SCRIPT", "FLUSH"}); }
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

size_t countLines(const LogCapture& log, const std::string& what) {
  size_t n = 0;
  for (auto& l : log.lines()) n += l.find(what) != std::string::npos;
  return n;
}

// A test's io_context, running one coroutine body to its end (at most 60 s).
class SharedReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RedisServer::program().empty())
      GTEST_SKIP() << "redis-server is not installed (scripts/bootstrap installs it)";
  }

  SharedReplaySettings settings(const std::string& url, uint64_t perGeneration = 4096,
                                std::chrono::microseconds bound = 2s) {
    SharedReplaySettings s;
    std::string bad = parseRedisUrl(url, &s.target);
    EXPECT_EQ(bad, "");
    s.perGeneration = perGeneration;
    s.bound = bound;
    return s;
  }

  void run(std::function<asio::awaitable<void>()> body) {
    bool finished = false;
    std::exception_ptr failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
      failure = e;
      finished = true;
      io.stop();
    });
    io.run_for(60s);
    io.restart();
    ASSERT_TRUE(finished) << "the test's steps did not end within 60 s";
    if (failure) std::rethrow_exception(failure);
  }

  // Waits until cond holds, polling every 10 ms; false after limit.
  asio::awaitable<bool> until(std::function<bool()> cond, std::chrono::milliseconds limit = 15s) {
    asio::steady_timer t(io);
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) co_return false;
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return true;
  }

  asio::awaitable<SharedVerdict> check(SharedReplay::Worker& w, uint16_t port,
                                       std::vector<Entry> mustBeNew, std::vector<Entry> served = {},
                                       std::vector<Entry> blocks = {}) {
    co_return co_await w.check(port, mustBeNew, served, blocks);
  }

  // Keeps redis busy for seconds (DEBUG SLEEP) on a thread of its own; returns once Redis has
  // stopped answering others.
  std::thread keepBusy(RedisServer& redis, int seconds, std::atomic<bool>& over) {
    std::thread t([&redis, seconds, &over] {
      redis.command({"DEBUG", "SLEEP", std::to_string(seconds)});
      over = true;
    });
    for (;;) {
      timeval limit{0, 200000};
      redisContext* c = redisConnectUnixWithTimeout(redis.socket().c_str(), limit);
      bool answered = false;
      if (c && !c->err) {
        redisSetTimeout(c, limit);
        auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
        answered = r != nullptr;
        if (r) freeReplyObject(r);
      }
      if (c) redisFree(c);
      if (!answered || over) break;
    }
    return t;
  }

  asio::io_context io;
};

TEST(RedisUrl, FormsAndRefusals) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* unixPath;
    int db;
  } good[] = {
      {"redis://127.0.0.1:6380/2", "127.0.0.1", 6380, "", 2},
      {"redis://localhost", "127.0.0.1", 6379, "", 0},
      {"redis://[::1]:7000/0", "::1", 7000, "", 0},
      {"unix:///run/redis/redis.sock", "", 6379, "/run/redis/redis.sock", 0},
      {"unix:///tmp/r.sock?db=3", "", 6379, "/tmp/r.sock", 3},
  };
  for (auto& c : good) {
    RedisTarget t;
    EXPECT_EQ(parseRedisUrl(c.url, &t), "") << c.url;
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
    EXPECT_EQ(t.unixPath, c.unixPath) << c.url;
    EXPECT_EQ(t.db, c.db) << c.url;
  }
  struct Bad {
    const char* url;
    const char* says;
  } bad[] = {
      {"rediss://127.0.0.1:6379", "no TLS"},
      {"redis://redis.example:6379", "IP address or localhost"},
      {"redis://:secret@127.0.0.1", "password"},
      {"redis://127.0.0.1:0", "bad port"},
      {"redis://127.0.0.1:65536", "bad port"},
      {"redis://127.0.0.1/x", "bad database"},
      {"unix://relative.sock", "absolute path"},
      {"http://127.0.0.1", "redis:// or unix://"},
      {"redis://[::1", "]"},
  };
  for (auto& b : bad) {
    RedisTarget t;
    EXPECT_NE(parseRedisUrl(b.url, &t).find(b.says), std::string::npos) << b.url;
  }
}

TEST(SharedPolicy, WhatIsRefused) {
  using V = SharedVerdict;
  using P = SharedPolicy;
  EXPECT_FALSE(sharedRefuses(V::fresh, P::open));
  EXPECT_FALSE(sharedRefuses(V::fresh, P::closed));
  EXPECT_TRUE(sharedRefuses(V::seen, P::open));
  EXPECT_TRUE(sharedRefuses(V::seen, P::closed));
  EXPECT_FALSE(sharedRefuses(V::unavailable, P::open));
  EXPECT_TRUE(sharedRefuses(V::unavailable, P::closed));
}

// Two servers, one over the unix socket and one over TCP: what one records the other sees, on the
// same port only; checks pipelined on one connection; a flushed script cache.
TEST_F(SharedReplayTest, TwoServersShareEachPortsMemory) {
  RedisServer redis(testing::freePort());
  ASSERT_TRUE(redis.running());
  SharedReplay a(settings(redis.unixUrl())), b(settings(redis.tcpUrl()));
  auto wa = a.attach(io), wb = b.attach(io);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until([&] { return wa->ready() && wb->ready(); }));
    using V = SharedVerdict;
    EXPECT_EQ(co_await check(*wa, 8388, E(entry(1)), E(entry(2)), E(entry(3))), V::fresh);
    // The IV A admitted, the server IV it sent and the client's block are all known to B.
    EXPECT_EQ(co_await check(*wb, 8388, E(entry(1))), V::seen);
    EXPECT_EQ(co_await check(*wb, 8388, E(entry(2))), V::seen);
    EXPECT_EQ(co_await check(*wb, 8388, E(entry(3))), V::seen);
    // A seen check records nothing: entry 5 stays new.
    EXPECT_EQ(co_await check(*wb, 8388, E(entry(4), entry(1)), E(entry(5))), V::seen);
    EXPECT_EQ(co_await check(*wa, 8388, E(entry(5))), V::fresh);
    // Another port is another memory.
    EXPECT_EQ(co_await check(*wb, 8389, E(entry(1))), V::fresh);
    EXPECT_EQ(co_await check(*wb, 8389, E(entry(1))), V::seen);
    // record() is answered in order behind later checks on the same connection.
    wa->record(8388, E(entry(6)));
    EXPECT_EQ(co_await check(*wa, 8388, E(entry(7))), V::fresh);
    EXPECT_EQ(co_await check(*wb, 8388, E(entry(6))), V::seen);

    // Many checks in flight at once on each connection, a few entries offered by both servers:
    // of each pair exactly one is fresh.
    constexpr int n = 64;
    std::vector<V> got(2 * n, V::unavailable);
    int done = 0;
    for (int i = 0; i < 2 * n; i++) {
      auto& w = i % 2 ? *wb : *wa;
      bool shared = (i / 2) % 4 == 0;  // every fourth pair offers one entry to both servers
      uint64_t e = shared ? 1000 + i / 2 : 5000 + i;
      asio::co_spawn(io, check(w, 8388, E(entry(e))), [&, i](std::exception_ptr, V v) {
        got[i] = v;
        done++;
      });
    }
    EXPECT_TRUE(co_await until([&] { return done == 2 * n; }));
    for (int i = 0; i < 2 * n; i += 2) {
      if ((i / 2) % 4 == 0) {
        EXPECT_EQ((got[i] == V::fresh) + (got[i + 1] == V::fresh), 1) << i;
        EXPECT_EQ((got[i] == V::seen) + (got[i + 1] == V::seen), 1) << i;
      } else {
        EXPECT_EQ(got[i], V::fresh) << i;
        EXPECT_EQ(got[i + 1], V::fresh) << i;
      }
    }

    // A script cache flushed under the servers: they send the script again.
    EXPECT_EQ(flushScripts(redis), "OK");
    EXPECT_EQ(co_await check(*wb, 8388, E(entry(8))), V::fresh);
    EXPECT_EQ(co_await check(*wa, 8388, E(entry(8))), V::seen);
    EXPECT_TRUE(a.up() && b.up());
    EXPECT_EQ(a.stats().failures + b.stats().failures, 0u);
    EXPECT_GT(a.stats().roundTripUs, 0);
    EXPECT_GT(a.fill(8388), 0.0);
  });
}

// What connections queue rides on the port's next check, recorded whatever that check finds, or
// goes by itself within batchWait; another port's queue waits for its own.
TEST_F(SharedReplayTest, QueuedEntriesRideOnTheNextCheckOrGoAlone) {
  RedisServer redis;
  ASSERT_TRUE(redis.running());
  SharedReplay a(settings(redis.unixUrl())), b(settings(redis.unixUrl()));
  auto wa = a.attach(io), wb = b.attach(io);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until([&] { return wa->ready() && wb->ready(); }));
    using V = SharedVerdict;
    EXPECT_EQ(co_await check(*wa, 443, E(entry(1))), V::fresh);
    // Queued, then a check of a replay on the same port: the queue goes with it all the same.
    wa->queue(443, E(entry(2)), E(entry(3)));
    wa->queue(80, E(entry(4)));
    EXPECT_EQ(co_await check(*wa, 443, E(entry(1))), V::seen);
    EXPECT_EQ(co_await check(*wb, 443, E(entry(2))), V::seen);
    EXPECT_EQ(co_await check(*wb, 443, E(entry(3))), V::seen);
    // Port 80's entry went alone, once its wait was over.
    asio::steady_timer t(io);
    t.expires_after(3 * SharedReplay::Worker::batchWait + 50ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(co_await check(*wb, 80, E(entry(4))), V::seen);
    EXPECT_EQ(co_await check(*wb, 443, E(entry(4))), V::fresh);
    EXPECT_EQ(a.stats().failures, 0u);
    // Only the checks count as checks.
    EXPECT_EQ(a.stats().checks, 2u);
  });
}

// Generations turn when full: the last perGeneration entries are remembered, the oldest are
// forgotten, and each generation's string keeps its one size.
TEST_F(SharedReplayTest, GenerationsTurnInFixedMemory) {
  RedisServer redis;
  ASSERT_TRUE(redis.running());
  const uint64_t per = 960;
  SharedReplay a(settings(redis.unixUrl(), per));
  auto w = a.attach(io);
  const SharedShape shape = a.shape();
  EXPECT_EQ(shape.bytesPerPort, 4 * shape.bytesPerKey);
  EXPECT_EQ(sharedReach(per, 3), per / 3);
  std::string tag = "murkwire:{443}:" + std::to_string(per) + ":";
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until([&] { return w->ready(); }));
    const uint64_t total = 5 * per;
    for (uint64_t i = 0; i < total; i += 8) {
      std::vector<Entry> es;
      for (uint64_t k = i; k < i + 8; k++) es.push_back(entry(k));
      EXPECT_EQ(co_await check(*w, 443, es, E(), E(entry(i, 1))), SharedVerdict::fresh);
      for (int g = 0; g < 2; g++) {
        std::string len = strlenOf(redis, tag + "s" + std::to_string(g));
        EXPECT_TRUE(len == "0" || len == std::to_string(shape.bytesPerKey)) << g << " " << len;
      }
    }
    // The last generation's worth is all known; of the first generations nearly nothing is.
    int recentKnown = 0, oldKnown = 0;
    for (uint64_t i = total - per; i < total; i++)
      recentKnown += co_await check(*w, 443, E(entry(i))) == SharedVerdict::seen;
    for (uint64_t i = 0; i < per; i++)
      oldKnown += co_await check(*w, 443, E(entry(i))) == SharedVerdict::seen;
    EXPECT_EQ(recentKnown, static_cast<int>(per));
    EXPECT_LT(oldKnown, 3);
    EXPECT_LE(a.fill(443), 1.0);
  });
}

// Redis killed while a check waits on it, then started again from its append-only file: the
// check ends unavailable at once, later ones too, one line says so; then the unit reconnects
// by itself, says so once, and what was recorded before the kill is still known.
TEST_F(SharedReplayTest, RedisGoneAndBack) {
  RedisServer redis;
  ASSERT_TRUE(redis.running());
  LogCapture log;
  SharedReplay a(settings(redis.unixUrl(), 4096, 30s));
  auto w = a.attach(io);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until([&] { return w->ready(); }));
    EXPECT_EQ(co_await check(*w, 443, E(entry(1))), SharedVerdict::fresh);

    std::atomic<bool> over{false};
    std::thread sleeper = keepBusy(redis, 5, over);
    std::optional<SharedVerdict> inFlight;
    asio::co_spawn(io, check(*w, 443, E(entry(2))),
                   [&](std::exception_ptr, SharedVerdict v) { inFlight = v; });
    asio::steady_timer t(io);
    t.expires_after(50ms);
    co_await t.async_wait(asio::use_awaitable);
    redis.stop();
    // Well before the 30 s bound and the 5 s sleep.
    EXPECT_TRUE(co_await until([&] { return inFlight.has_value(); }, 4s));
    EXPECT_EQ(inFlight, SharedVerdict::unavailable);
    sleeper.join();
    for (int i = 0; i < 5; i++)
      EXPECT_EQ(co_await check(*w, 443, E(entry(100 + i))), SharedVerdict::unavailable);
    EXPECT_FALSE(a.up());
    EXPECT_EQ(countLines(log, "unavailable"), 1u);
    EXPECT_GE(a.stats().failures, 6u);

    EXPECT_TRUE(redis.start());
    EXPECT_TRUE(co_await until([&] { return w->ready(); }));
    EXPECT_EQ(co_await check(*w, 443, E(entry(1))), SharedVerdict::seen);
    EXPECT_EQ(co_await check(*w, 443, E(entry(3))), SharedVerdict::fresh);
    EXPECT_TRUE(a.up());
    EXPECT_EQ(countLines(log, "is back"), 1u);
    EXPECT_EQ(countLines(log, "unavailable"), 1u);
  });
  // A unit started after the restart, with a hash key read back from Redis, knows it too.
  SharedReplay b(settings(redis.unixUrl()));
  auto wb = b.attach(io);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until([&] { return wb->ready(); }));
    EXPECT_EQ(co_await check(*wb, 443, E(entry(3))), SharedVerdict::seen);
  });
}

// A Redis that does not answer in time: the check ends unavailable at its bound while Redis is
// still busy, the worker's loop runs other work meanwhile, and the late answer brings it back.
TEST_F(SharedReplayTest, SlowRedisBoundedAndLoopFree) {
  RedisServer redis;
  ASSERT_TRUE(redis.running());
  LogCapture log;
  SharedReplay a(settings(redis.unixUrl(), 4096, 200ms));
  auto w = a.attach(io);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until([&] { return w->ready(); }));
    std::atomic<bool> over{false};
    std::thread sleeper = keepBusy(redis, 3, over);
    std::vector<std::string> order;
    asio::steady_timer other(io);
    other.expires_after(10ms);
    other.async_wait([&](asio::error_code) { order.push_back("timer"); });
    SharedVerdict v = co_await check(*w, 443, E(entry(9)));
    order.push_back(over ? "check after redis woke" : "check");
    EXPECT_EQ(v, SharedVerdict::unavailable);
    EXPECT_EQ(joined(order), "timer check");
    EXPECT_FALSE(a.up());
    EXPECT_EQ(countLines(log, "unavailable"), 1u);
    sleeper.join();
    // The late answer recorded the entry, and did not say Redis is back: the next answer in
    // time does.
    EXPECT_FALSE(a.up());
    EXPECT_EQ(co_await check(*w, 443, E(entry(9))), SharedVerdict::seen);
    EXPECT_TRUE(a.up());
    EXPECT_EQ(countLines(log, "is back"), 1u);
    // The late answer's round trip is left out of the average the automatic bound follows.
    EXPECT_LT(a.stats().roundTripUs, 200000);
  });
  // A worker that goes while its check waits, far from the bound, ends that check.
  SharedReplay patient(settings(redis.unixUrl(), 4096, 30s));
  auto pw = patient.attach(io);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until([&] { return pw->ready(); }));
    std::atomic<bool> over{false};
    std::thread sleeper = keepBusy(redis, 2, over);
    std::optional<SharedVerdict> ended;
    asio::co_spawn(io, check(*pw, 443, E(entry(10))),
                   [&](std::exception_ptr, SharedVerdict v) { ended = v; });
    asio::steady_timer t(io);
    t.expires_after(20ms);
    co_await t.async_wait(asio::use_awaitable);
    pw.reset();
    EXPECT_TRUE(co_await until([&] { return ended.has_value(); }, 10s));
    EXPECT_EQ(ended, SharedVerdict::unavailable);
    sleeper.join();
  });
}

}  // namespace
}  // namespace murkwire::server

#pragma GCC diagnostic pop
