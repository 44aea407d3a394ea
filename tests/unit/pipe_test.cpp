// The relay: delivery and stop rules against scripted connections, and the read time-out on
// real loopback sockets, where an idle connection is cut and a one-sided one lives on.
#include "murkwire/pipe.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "murkwire/conn.hpp"
#include "murkwire/leakybuf.hpp"
#include "murkwire/log.hpp"
#include "support/fake_conn.hpp"

namespace murkwire {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::FakeConn;
using testing::loopbackPair;
using testing::runCo;

struct PipeTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<FakeConn> src = std::make_shared<FakeConn>(io.get_executor());
  std::shared_ptr<FakeConn> dst = std::make_shared<FakeConn>(io.get_executor());
  void TearDown() override {
    readTimeout = 0;
    SetDebug(DebugLog{false});
  }
  void pipe() { runCo(io, PipeThenClose(src, dst)); }
};

TEST_F(PipeTest, DeliversEachReadInOneWriteThenClosesOnlyDst) {
  std::string big(5000, 'x');
  src->read(std::string(4108, 'a')).read(big).read("tail", errEOF);
  size_t idleAtClose = 0;
  size_t idleBefore = leakyBuf.idle();
  dst->onClose = [&] { idleAtClose = leakyBuf.idle(); };
  pipe();
  // One write per read, at most one buffer's worth; the bytes that came with EOF are delivered.
  EXPECT_EQ(dst->writes, (std::vector<size_t>{4108, 4108, 892, 4}));
  EXPECT_EQ(dst->written, std::string(4108, 'a') + big + "tail");
  EXPECT_EQ(dst->closes, 1);
  EXPECT_EQ(src->closes, 0);
  // The relay's buffer is back in the pool before dst is closed.
  EXPECT_EQ(idleAtClose, std::max<size_t>(idleBefore, 1));
}

// Reads that keep filling the small buffer move the relay to large ones; a read that would have
// fitted a small one moves it back. Every read still leaves in one write, and both pools get
// their buffers back.
TEST_F(PipeTest, GrowsToLargeReadsWhileBusyAndShrinksWhenQuiet) {
  largeBuf.Put(largeBuf.Get());
  const size_t smallIdle = leakyBuf.idle(), largeIdle = largeBuf.idle();
  const size_t small = leakyBufSize, large = largeBufSize;
  std::string burst(2 * small + large + 5000, 'b');
  src->read(burst).read("quiet").read(std::string(small + 10, 's'), errEOF);
  pipe();
  EXPECT_EQ(dst->writes, (std::vector<size_t>{small, small, large, 5000, 5, small, 10}));
  EXPECT_EQ(dst->written, burst + "quiet" + std::string(small + 10, 's'));
  EXPECT_EQ(leakyBuf.idle(), std::max<size_t>(smallIdle, 1));
  EXPECT_EQ(largeBuf.idle(), largeIdle);
}

TEST_F(PipeTest, AnyReadErrorStopsQuietly) {
  SetDebug(DebugLog{true});
  for (Error err : {errEOF, Error("read tcp a->b: read: connection reset by peer"),
                    Error("read tcp a->b: i/o timeout", Error::Kind::timeout)}) {
    auto s = std::make_shared<FakeConn>(io.get_executor());
    auto d = std::make_shared<FakeConn>(io.get_executor());
    s->read("", err);
    ::testing::internal::CaptureStdout();
    runCo(io, PipeThenClose(s, d));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << err.message();
    EXPECT_EQ(d->closes, 1);
    EXPECT_TRUE(d->writes.empty());
  }
}

TEST_F(PipeTest, FailingWriteAfterFailingReadLogsOnlyTheWrite) {
  Error broken("write tcp 127.0.0.1:1->127.0.0.1:2: write: broken pipe");
  src->read("data", Error("read tcp a->b: read: connection reset by peer"));
  dst->failWrites(broken);
  SetDebug(DebugLog{true});
  ::testing::internal::CaptureStdout();
  pipe();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("[DEBUG] ")) << out;
  EXPECT_TRUE(out.ends_with(" write: " + broken.message() + "\n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(dst->closes, 1);

  // With the library's debug switch off, nothing at all.
  SetDebug(DebugLog{false});
  auto s = std::make_shared<FakeConn>(io.get_executor());
  auto d = std::make_shared<FakeConn>(io.get_executor());
  s->read("data");
  d->failWrites(broken);
  ::testing::internal::CaptureStdout();
  runCo(io, PipeThenClose(s, d));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(PipeTest, DeadlineArmedBeforeEveryReadOnlyWithATimeout) {
  src->read("a").read("b").read("", errEOF);
  pipe();
  EXPECT_TRUE(src->readDeadlines.empty());  // readTimeout 0: never armed

  readTimeout = 2'000'000'000;
  auto s = std::make_shared<FakeConn>(io.get_executor());
  s->read("a").read("b").read("", errEOF);
  auto before = Clock::now();
  runCo(io, PipeThenClose(s, std::make_shared<FakeConn>(io.get_executor())));
  ASSERT_EQ(s->readDeadlines.size(), 3u);
  for (auto d : s->readDeadlines) {
    EXPECT_GE(d, before + 2s);
    EXPECT_LE(d, Clock::now() + 2s);
  }
}

TEST(SetReadTimeout, HugeAndNegativeTimeoutsNeitherWrapNorMeanNone) {
  asio::io_context io;
  FakeConn c(io.get_executor());
  readTimeout = std::numeric_limits<int64_t>::max();
  SetReadTimeout(c);
  readTimeout = std::numeric_limits<int64_t>::min();
  SetReadTimeout(c);
  readTimeout = -1;
  SetReadTimeout(c);
  readTimeout = 0;
  ASSERT_EQ(c.readDeadlines.size(), 3u);
  EXPECT_EQ(c.readDeadlines[0], TimePoint::max());
  for (int i : {1, 2}) {
    EXPECT_NE(c.readDeadlines[i], noDeadline);
    EXPECT_LE(c.readDeadlines[i], Clock::now());
  }
}

// A blocking call on s that waits longer than 10 s fails instead of hanging the test.
void boundSocket(tcp::socket& s) {
  timeval limit{10, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// One proxied connection on loopback: app <-> [relay] <-> origin, two relays sharing one
// activity record as the handler runs them.
struct RelayOnLoopback : ::testing::Test {
  asio::io_context io;
  tcp::socket app{io}, origin{io};
  std::shared_ptr<StreamConn> client, remote;
  int relaysDone = 0;

  void SetUp() override {
    auto [a, c] = loopbackPair(io);
    auto [r, o] = loopbackPair(io);
    app = std::move(a);
    origin = std::move(o);
    client = NewTCPConn(std::move(c));
    remote = NewTCPConn(std::move(r));
  }
  void TearDown() override { readTimeout = 0; }

  void startRelays() {
    auto activity = std::make_shared<RelayActivity>();
    auto count = [this](std::exception_ptr) { ++relaysDone; };
    asio::co_spawn(io, PipeThenClose(client, remote, activity), count);
    asio::co_spawn(io, PipeThenClose(remote, client, activity), count);
  }

  // Reads s to its end; returns the bytes.
  static asio::awaitable<std::string> drain(tcp::socket& s) {
    std::string got;
    char buf[256];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf),
                                                asio::experimental::as_tuple(asio::use_awaitable));
      got.append(buf, n);
      if (ec) co_return got;
    }
  }
};

// A burst whose size is an exact multiple of the read size (small and large) arrives whole while
// the connection stays open: the relay's hint that more is coming never holds back the last
// piece of a burst.
TEST_F(RelayOnLoopback, BurstOfWholeReadsArrivesWhole) {
  const size_t small = leakyBufSize, large = largeBufSize;
  startRelays();
  std::thread run([&] { io.run(); });
  boundSocket(origin);
  for (size_t size : {small, 3 * small, 2 * small + large, 2 * small + 3 * large}) {
    SCOPED_TRACE(size);
    std::vector<char> burst(size, 'm');
    asio::error_code ec;
    asio::write(app, asio::buffer(burst), ec);
    ASSERT_FALSE(ec);
    std::vector<char> got(size);
    asio::read(origin, asio::buffer(got), ec);  // bounded: fails after 10 s of nothing
    ASSERT_FALSE(ec) << "bytes held back: " << ec.message();
  }
  app.close();
  run.join();
}

// An idle proxied connection holds no pool buffer: both directions give theirs back when a read
// would wait, after bytes have gone each way.
TEST_F(RelayOnLoopback, IdleConnectionHoldsNoPoolBuffer) {
  std::vector<Buffer> warm;
  for (int i = 0; i < 4; ++i) warm.push_back(leakyBuf.Get());
  for (auto& b : warm) leakyBuf.Put(std::move(b));
  const size_t idle = leakyBuf.idle(), largeIdle = largeBuf.idle();
  startRelays();
  std::thread run([&] { io.run(); });
  boundSocket(app);
  boundSocket(origin);
  char b[5];
  asio::write(app, asio::buffer("ping", 4));
  asio::read(origin, asio::buffer(b, 4));
  asio::write(origin, asio::buffer("pong", 4));
  asio::read(app, asio::buffer(b, 4));
  // Both relays are waiting now; give them a moment to have let go, polling the pool.
  auto end = Clock::now() + 5s;
  while (leakyBuf.idle() != idle && Clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(leakyBuf.idle(), idle);
  EXPECT_EQ(largeBuf.idle(), largeIdle);
  app.close();
  origin.close();
  run.join();
}

TEST_F(RelayOnLoopback, IdleConnectionIsCutAfterTheTimeoutBothWays) {
  readTimeout = 300'000'000;
  auto t0 = Clock::now();
  startRelays();
  std::string fromOrigin;
  asio::co_spawn(io, drain(origin), [&](std::exception_ptr, std::string s) { fromOrigin = s; });
  std::string fromApp = runCo(io, drain(app));
  auto cutAfter = Clock::now() - t0;
  runCo(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, 10ms);
    while (relaysDone < 2) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_GE(cutAfter, 290ms);
  EXPECT_LT(cutAfter, 10s);
  EXPECT_EQ(fromApp, "");
  EXPECT_EQ(relaysDone, 2);
}

TEST_F(RelayOnLoopback, SteadyDownloadKeepsTheSilentClientSideAlive) {
  readTimeout = 300'000'000;
  startRelays();
  // The origin sends a byte every 100 ms for four time-outs; the app never sends anything.
  const int total = 12;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        for (int i = 0; i < total; ++i) {
          t.expires_after(100ms);
          co_await t.async_wait(asio::use_awaitable);
          char b = static_cast<char>('a' + i);
          co_await asio::async_write(origin, asio::buffer(&b, 1), asio::use_awaitable);
        }
        origin.shutdown(tcp::socket::shutdown_send);
      },
      asio::detached);
  std::string got = runCo(io, drain(app));
  EXPECT_EQ(got, "abcdefghijkl");
}

// The origin neither reads nor sends while the app floods: the client-to-tunnel direction gets
// stuck in a write, the other direction times out and ends, and the stuck write must not hold
// the tunnel (its socket and buffers) open for ever: both directions end, both sockets close.
TEST_F(RelayOnLoopback, WriteStuckOnAPeerThatNeverReadsEndsWithTheConnection) {
  readTimeout = 300'000'000;
  timeval limit{10, 0};
  setsockopt(app.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  startRelays();
  std::thread flood([&] {
    std::vector<char> chunk(65536, 'f');
    asio::error_code ec;
    while (!ec) asio::write(app, asio::buffer(chunk), ec);  // until the relay closes on it
  });
  auto end = Clock::now() + 10s;
  while (relaysDone < 2 && Clock::now() < end) {
    io.restart();
    io.run_for(20ms);
  }
  EXPECT_EQ(relaysDone, 2);
  flood.join();
}

}  // namespace
}  // namespace murkwire

// Allocations made on the relay's thread while a long transfer is in full flow. Every
// allocation of the process passes through malloc or aligned_alloc (Asio's recycled handler
// and coroutine-frame memory uses the latter), so both are counted here. Sanitizer builds keep
// their own allocator and skip this.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define MURKWIRE_COUNT_ALLOCATIONS 1
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
namespace {
thread_local bool onRelayThread = false;
std::atomic<bool> inWindow = false;
size_t windowAllocations = 0;  // written by the relay thread only
inline void countAllocation() {
  if (onRelayThread && inWindow.load(std::memory_order_relaxed)) ++windowAllocations;
}
}  // namespace
extern "C" void* malloc(size_t n) {
  countAllocation();
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  countAllocation();
  return __libc_calloc(n, m);
}
extern "C" void* aligned_alloc(size_t align, size_t n) {
  countAllocation();
  return __libc_memalign(align, n);
}
extern "C" int posix_memalign(void** p, size_t align, size_t n) {
  countAllocation();
  *p = __libc_memalign(align, n);
  return *p ? 0 : ENOMEM;
}
#endif

namespace murkwire {
namespace {

// A blocking call on s that waits longer than 10 s fails instead of hanging the test.
[[maybe_unused]] void boundBlockingCalls(tcp::socket& s) {
  timeval limit{10, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

TEST(RelayAllocations, NonePerReadOrWriteInSteadyState) {
#ifndef MURKWIRE_COUNT_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted in the release build only";
#else
  // app <-> relay <-> tunnel Conn <-> echo peer: the peer sends the ciphertext straight back,
  // which deciphers to what the app sent (after the address header), as both directions of one
  // tunnel use the same key and, echoed, the same IV.
  // The hook sees allocations: of a coroutine frame and of a plain object alike.
  onRelayThread = true;
  inWindow = true;
  int* volatile object = new int(1);
  void* volatile block = aligned_alloc(16, 64);
  delete object;
  free(block);
  inWindow = false;
  onRelayThread = false;
  ASSERT_EQ(windowAllocations, 2u);
  windowAllocations = 0;

  asio::io_context io;
  readTimeout = 300'000'000'000;
  tcp::acceptor echoAcc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::thread echo([&] {
    tcp::socket s = echoAcc.accept();
    boundBlockingCalls(s);
    std::vector<char> buf(1 << 16);
    asio::error_code ec;
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec || asio::write(s, asio::buffer(buf.data(), n), ec) != n) break;
    }
  });
  const std::string header("\x01\x7f\x00\x00\x01\x00\x50", 7);
  auto tmpl = NewCipher("aes-256-cfb", "pw").value;
  auto echoAddr = "127.0.0.1:" + std::to_string(echoAcc.local_endpoint().port());
  auto tunnel =
      runCo(io, DialWithRawAddr(io.get_executor(), testing::bytes(header), echoAddr, tmpl->Copy()));
  ASSERT_FALSE(tunnel.err) << tunnel.err.message();
  auto [app, clientSide] = loopbackPair(io);
  boundBlockingCalls(app);
  {
    auto client = NewTCPConn(std::move(clientSide));
    auto activity = std::make_shared<RelayActivity>();
    asio::co_spawn(io, PipeThenClose(client, tunnel.value, activity), asio::detached);
    asio::co_spawn(io, PipeThenClose(tunnel.value, client, activity), asio::detached);
    tunnel.value.reset();
  }

  const size_t total = 64 << 20, from = 8 << 20, to = 56 << 20;
  auto byteAt = [](size_t i) { return static_cast<char>(i * 131 + (i >> 12)); };
  std::atomic<bool> received = false;
  bool intact = true;
  std::thread writer([&] {
    std::vector<char> chunk(16384);
    asio::error_code ec;
    for (size_t at = 0; at < total && !ec; at += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = byteAt(at + i);
      asio::write(app, asio::buffer(chunk), ec);
    }
  });
  std::thread reader([&] {
    std::vector<char> buf(65536);
    std::string head;
    size_t got = 0;
    asio::error_code ec;
    while (head.size() < header.size() && !ec) {
      size_t n = app.read_some(asio::buffer(buf.data(), header.size() - head.size()), ec);
      head.append(buf.data(), n);
    }
    intact = head == header;
    while (got < total && !ec) {
      size_t n = app.read_some(asio::buffer(buf), ec);
      for (size_t i = 0; i < n; ++i) intact = intact && buf[i] == byteAt(got + i);
      got += n;
      if (got >= from) inWindow = got < to;
    }
    inWindow = false;
    received = got == total;
    app.shutdown(tcp::socket::shutdown_both, ec);  // ends the proxied connection
  });

  // The relays run as on a worker: inside one io_context::run(), whose thread cache recycles
  // coroutine frames and operation memory (a run_one() per event would start a fresh cache).
  // The reader's close ends them; the watchdog only bounds a test gone wrong.
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !io.stopped(); ++i) std::this_thread::sleep_for(100ms);
    io.stop();
  });
  onRelayThread = true;
  io.restart();
  io.run();
  onRelayThread = false;
  writer.join();
  reader.join();
  echo.join();
  watchdog.join();
  readTimeout = 0;

  ASSERT_TRUE(received);
  EXPECT_TRUE(intact);
  EXPECT_EQ(windowAllocations, 0u) << "over " << ((to - from) >> 20) << " MiB each way";
#endif
}

}  // namespace
}  // namespace murkwire
