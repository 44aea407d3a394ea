// The relay: delivery and stop rules against scripted connections, and the read time-out on
// real loopback sockets, where an idle connection is cut and a one-sided one lives on.
#include "murkwire/tunnel/pipe.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cctype>
#include <cstdio>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "murkwire/base/log.hpp"
#include "murkwire/net/tcpconn.hpp"
#include "murkwire/tunnel/cipherthread.hpp"
#include "murkwire/tunnel/conn.hpp"
#include "murkwire/tunnel/leakybuf.hpp"
#include "support/fake_conn.hpp"
#include "support/log_capture.hpp"
#include "support/net_helpers.hpp"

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
  RelaySettings settings;
  void TearDown() override { SetDebug(DebugLog{false}); }
  void pipe() { runCo(io, PipeThenClose(settings, src, dst)); }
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

// Reads that keep filling the small buffer move the relay to large ones, and those that keep
// filling the large ones to huge ones while the process has one to spare; a read that would
// have fitted a smaller buffer moves it back. Every read still leaves in one write, and every
// pool gets its buffers back.
TEST_F(PipeTest, ReadSizeFollowsTheFlowWithinTheHugeBuffersBudget) {
  const size_t small = leakyBufSize, large = largeBufSize, huge = hugeBufSize;
  for (bool spare : {true, false}) {
    SCOPED_TRACE(spare ? "huge buffers to spare" : "none to spare");
    src = std::make_shared<FakeConn>(io.get_executor());
    dst = std::make_shared<FakeConn>(io.get_executor());
    std::vector<PoolBuffer> taken;  // without a spare, every huge buffer is out
    while (!spare && hugeBuf.Spare()) taken.emplace_back(hugeBuf);
    const int64_t smallOut = leakyBuf.inUse(), largeOut = largeBuf.inUse();
    const int64_t hugeOut = hugeBuf.inUse();
    std::string burst(2 * small + 2 * large + huge + 5000, 'b');
    src->read(burst).read("quiet").read(std::string(small + 10, 's'), errEOF);
    pipe();
    std::vector<size_t> want{small, small, large, large};
    if (spare) {
      want.push_back(huge);
    } else {
      want.insert(want.end(), huge / large, large);
    }
    want.insert(want.end(), {5000, 5, small, 10});
    EXPECT_EQ(dst->writes, want);
    EXPECT_EQ(dst->written, burst + "quiet" + std::string(small + 10, 's'));
    EXPECT_EQ(leakyBuf.inUse(), smallOut);
    EXPECT_EQ(largeBuf.inUse(), largeOut);
    EXPECT_EQ(hugeBuf.inUse(), hugeOut);
  }
}

TEST_F(PipeTest, AnyReadErrorStopsQuietly) {
  SetDebug(DebugLog{true});
  for (Error err : {errEOF, Error("read tcp a->b: read: connection reset by peer"),
                    Error("read tcp a->b: i/o timeout", Error::Kind::timeout)}) {
    auto s = std::make_shared<FakeConn>(io.get_executor());
    auto d = std::make_shared<FakeConn>(io.get_executor());
    s->read("", err);
    testing::LogCapture log;
    runCo(io, PipeThenClose(settings, s, d));
    EXPECT_EQ(log.lines(), std::vector<std::string>{}) << err.message();
    EXPECT_EQ(log.debugLines(), std::vector<std::string>{}) << err.message();
    EXPECT_EQ(d->closes, 1);
    EXPECT_TRUE(d->writes.empty());
  }
}

// dst is closed once, either way; with a reset only when the direction ended on a failure, its
// own or, once the other direction closed src under it, the other direction's.
TEST_F(PipeTest, FailuresCloseDstWithAResetEndsAndTimeOutsPlainly) {
  const Error reset("read tcp a->b: read: connection reset by peer");
  const Error closed("read tcp a->b: use of closed network connection", Error::Kind::closed);
  const Error writeTimeout("write tcp a->b: i/o timeout", Error::Kind::timeout);
  struct Case {
    const char* name;
    Error readErr, writeErr;
    bool otherFailed, aborts;
  } cases[] = {
      {"end of stream", errEOF, {}, false, false},
      {"time-out", Error("read tcp a->b: i/o timeout", Error::Kind::timeout), {}, false, false},
      {"reset", reset, {}, false, true},
      {"IV cut short", errUnexpectedEOF, {}, false, true},
      {"closed by the other direction", closed, {}, false, false},
      {"closed by the other direction after its failure", closed, {}, true, true},
      {"end of stream after the other direction's failure", errEOF, {}, true, true},
      {"failed write", {}, Error("write tcp a->b: write: broken pipe"), false, true},
      // A write that timed out has cut the transfer as any failed write does (a silent reader
      // is no silent connection): dst's peer must not take what it got for the whole stream.
      {"timed-out write", {}, writeTimeout, false, true},
      {"timed-out write of the last bytes", errEOF, writeTimeout, false, true},
      {"write on a closed dst",
       {},
       Error("write tcp a->b: use of closed network connection", Error::Kind::closed),
       false,
       true},
  };
  for (const Case& c : cases) {
    auto s = std::make_shared<FakeConn>(io.get_executor());
    auto d = std::make_shared<FakeConn>(io.get_executor());
    s->read("data", c.readErr);
    if (c.writeErr) d->failWrites(c.writeErr);
    auto activity = std::make_shared<RelayActivity>();
    activity->failed = c.otherFailed;
    runCo(io, PipeThenClose(settings, s, d, activity));
    EXPECT_EQ(d->closes, 1) << c.name;
    EXPECT_EQ(d->aborts, c.aborts ? 1 : 0) << c.name;
    EXPECT_EQ(activity->failed, c.aborts) << c.name;
    EXPECT_EQ(s->closes, 0) << c.name;
  }
}

TEST_F(PipeTest, FailingWriteAfterFailingReadLogsOnlyTheWrite) {
  Error broken("write tcp 127.0.0.1:1->127.0.0.1:2: write: broken pipe");
  src->read("data", Error("read tcp a->b: read: connection reset by peer"));
  dst->failWrites(broken);
  SetDebug(DebugLog{true});
  {
    testing::LogCapture log;
    pipe();
    EXPECT_EQ(log.debugLines(), std::vector<std::string>{"write: " + broken.message()});
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  }
  EXPECT_EQ(dst->closes, 1);

  // With the library's debug switch off, nothing at all.
  SetDebug(DebugLog{false});
  auto s = std::make_shared<FakeConn>(io.get_executor());
  auto d = std::make_shared<FakeConn>(io.get_executor());
  s->read("data");
  d->failWrites(broken);
  testing::LogCapture log;
  runCo(io, PipeThenClose(settings, s, d));
  EXPECT_EQ(log.debugLines(), std::vector<std::string>{});
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(PipeTest, DeadlineArmedBeforeEveryReadOnlyWithATimeout) {
  src->read("a").read("b").read("", errEOF);
  pipe();
  EXPECT_TRUE(src->readDeadlines.empty());  // no time-out: never armed

  settings.readTimeout = 2'000'000'000;
  auto s = std::make_shared<FakeConn>(io.get_executor());
  s->read("a").read("b").read("", errEOF);
  auto before = Clock::now();
  runCo(io, PipeThenClose(settings, s, std::make_shared<FakeConn>(io.get_executor())));
  ASSERT_EQ(s->readDeadlines.size(), 3u);
  for (auto d : s->readDeadlines) {
    EXPECT_GE(d, before + 2s);
    EXPECT_LE(d, Clock::now() + 2s);
  }
}

TEST(SetReadTimeout, HugeAndNegativeTimeoutsNeitherWrapNorMeanNone) {
  asio::io_context io;
  FakeConn c(io.get_executor());
  RelaySettings settings;
  for (int64_t timeout :
       {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), int64_t{-1}}) {
    settings.readTimeout = timeout;
    SetReadTimeout(settings, c);
  }
  ASSERT_EQ(c.readDeadlines.size(), 3u);
  EXPECT_EQ(c.readDeadlines[0], TimePoint::max());
  for (int i : {1, 2}) {
    EXPECT_NE(c.readDeadlines[i], noDeadline);
    EXPECT_LE(c.readDeadlines[i], Clock::now());
  }
}

// Reads that keep filling the large buffers make a bulk run: the relay then reads the
// connection under the tunnel (its raw view) and deciphers each piece itself, in place or on
// the cipher thread, by the settings' rule. The fake tunnel's own reads give plain bytes; the
// bytes under it are the ciphertext of what follows them.
TEST_F(PipeTest, BulkRunCiphersUnderTheTunnel) {
  // As a worker's, the event loop outlives the cipher thread's last hand-back (which may still
  // be waking it when the relay has ended).
  static asio::io_context& io = *new asio::io_context;
  auto tmpl = NewCipher("aes-128-cfb", "pw").value;
  for (ApartRule rule : {ApartRule::never, ApartRule::always}) {
    SCOPED_TRACE(rule == ApartRule::never ? "in place" : "apart");
    auto peer = tmpl->Copy(), ours = tmpl->Copy();
    Iv iv = peer->initEncrypt().value;
    ASSERT_FALSE(ours->initDecrypt(iv.span()));
    // Two full reads of each smaller size lead up to the run.
    const std::string lead(2 * leakyBufSize + 2 * largeBufSize, 'p');
    const auto plain = testing::pattern(7, 3 * hugeBufSize + 5);
    testing::Bytes ct(plain.size());
    ASSERT_FALSE(peer->encrypt(ct, plain));
    auto tunnel = std::make_shared<FakeConn>(io.get_executor());
    auto under = std::make_shared<FakeConn>(io.get_executor());
    auto d = std::make_shared<FakeConn>(io.get_executor());
    tunnel->read(lead);
    under->read(std::string(ct.begin(), ct.end()));
    tunnel->view = {under.get(), ours.get(), nullptr};
    RelayStats stats;
    settings.apart = rule;
    settings.stats = &stats;
    runCo(io, PipeThenClose(settings, tunnel, d));
    EXPECT_EQ(d->written, lead + std::string(plain.begin(), plain.end()));
    EXPECT_GT(under->reads, 0);
    const uint64_t here = stats.cipheredInPlace, apart = stats.cipheredApart;
    // A piece for every read under the tunnel; the run's end took the reads back to the tunnel,
    // which gave the end of stream.
    EXPECT_EQ(here + apart, static_cast<uint64_t>(under->reads));
    // A run's last piece, which no longer fills its buffer, is ciphered in place.
    if (rule == ApartRule::never) {
      EXPECT_EQ(apart, 0u);
    } else {
      EXPECT_GE(apart, 2u);
    }
    EXPECT_EQ(d->aborts, 0);
  }
}

// A reset's error goes to the first call that meets it: here the upload's write, while the
// relay has its next piece on the cipher thread; the download's read then finds a plain end of
// stream. The upload's failure must be known before its wait for that piece, so that the
// download resets the tunnel rather than closing it plainly.
// Bytes that are there at once: each read on the spot takes as many as fit, so that a bulk run
// reads its next piece while the one before is on the cipher thread. Then the script's steps.
class ReadyBytes : public FakeConn {
 public:
  using FakeConn::FakeConn;
  bool ReadNow(std::span<uint8_t> b, IoResult& r) override {
    if (at == data.size() || b.empty()) return false;
    size_t n = std::min(b.size(), data.size() - at);
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(at), n, b.begin());
    at += n;
    r = {n, {}};
    return true;
  }
  std::string data;
  size_t at = 0;
};

TEST_F(PipeTest, AFailedWriteIsKnownToTheOtherDirectionBeforeItsPieceIsBack) {
  static asio::io_context& io = *new asio::io_context;  // outlives the cipher thread's hand-back
  auto tmpl = NewCipher("aes-128-cfb", "pw").value;
  auto peer = tmpl->Copy(), ours = tmpl->Copy();
  Iv iv = peer->initEncrypt().value;
  ASSERT_FALSE(ours->initDecrypt(iv.span()));
  const auto plain = testing::pattern(9, 4 * hugeBufSize);
  testing::Bytes ct(plain.size());
  ASSERT_FALSE(peer->encrypt(ct, plain));
  auto tunnel = std::make_shared<FakeConn>(io.get_executor());
  auto under = std::make_shared<ReadyBytes>(io.get_executor());
  auto origin = std::make_shared<FakeConn>(io.get_executor());
  tunnel->read(std::string(2 * leakyBufSize + 2 * largeBufSize, 'p')).block();
  under->data.assign(ct.begin(), ct.end());
  under->block();
  tunnel->view = {under.get(), ours.get(), nullptr};
  origin->block();
  // The fifth write is the first of the bulk run, with the piece after it on the cipher thread.
  origin->onWrite = [&] {
    if (origin->writes.size() != 5) return;
    origin->failWrites(Error("write tcp a->b: write: connection reset by peer"));
    // After the write's failure has reached the relay: the read's end of stream.
    asio::post(io, [&] { asio::post(io, [&] { origin->unblock(errEOF); }); });
  };
  settings.apart = ApartRule::always;
  auto activity = std::make_shared<RelayActivity>();
  int done = 0;
  auto count = [&](std::exception_ptr) { ++done; };
  asio::co_spawn(io, PipeThenClose(settings, tunnel, origin, activity), count);
  asio::co_spawn(io, PipeThenClose(settings, origin, tunnel, activity), count);
  io.restart();
  for (auto end = Clock::now() + 20s; done < 2 && Clock::now() < end;) io.run_one_for(10ms);
  ASSERT_EQ(done, 2);
  EXPECT_EQ(origin->aborts, 1);
  EXPECT_EQ(tunnel->aborts, 1) << "the download closed the tunnel plainly";
}

TEST(ReadTimeout, SecondsSaturateInsteadOfOverflowing) {
  EXPECT_EQ(readTimeoutNanos(9'223'372'037), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(readTimeoutNanos(-9'223'372'037), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(readTimeoutNanos(9'223'372'036), 9'223'372'036'000'000'000);
  EXPECT_EQ(readTimeoutNanos(0), 0);
}

// Gives s send and receive time-outs of 10 s. They bound direct system calls only: Asio's
// blocking calls wait again, with no limit, after one, so a test that blocks in those needs a
// deadline of its own (see TunnelRelay's).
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
  RelaySettings settings;

  void SetUp() override {
    auto [a, c] = loopbackPair(io);
    auto [r, o] = loopbackPair(io);
    app = std::move(a);
    origin = std::move(o);
    client = NewTCPConn(std::move(c));
    remoteFd_ = r.native_handle();
    remote = NewTCPConn(std::move(r));
  }

  int remoteFd_ = -1;  // the socket under remote, for a look at its send queue

  void startRelays() {
    auto activity = std::make_shared<RelayActivity>();
    auto count = [this](std::exception_ptr) { ++relaysDone; };
    asio::co_spawn(io, PipeThenClose(settings, client, remote, activity), count);
    asio::co_spawn(io, PipeThenClose(settings, remote, client, activity), count);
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
  settings.readTimeout = 300'000'000;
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
  settings.readTimeout = 300'000'000;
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

// The origin stops reading during a bulk upload: the relay's destination keeps at most about
// unsentBytesLimit bytes unsent in the kernel (the rest of a piece waits in the relay), and when
// the origin reads again every byte arrives, in order. The sampled queue also shows that the
// limit reaches a socket the relay writes to.
TEST_F(RelayOnLoopback, StalledDestinationQueuesAtMostTheUnsentLimit) {
  const int remoteFd = remoteFd_;
  const auto upload = testing::pattern(7, 24 << 20);
  startRelays();
  std::thread run([&] { io.run(); });
  boundSocket(origin);
  std::thread writer([&] {
    asio::error_code ec;
    asio::write(app, asio::buffer(upload.data(), upload.size()), ec);
  });
  // The queue grows while the origin reads nothing; the largest of its samples is kept. A
  // sendmsg call copies into the segment it has begun before it looks at the limit again, so
  // the queue may pass the limit by that much.
  int most = 0, unsent = 0;
  for (auto end = Clock::now() + 2s; Clock::now() < end;) {
    ASSERT_EQ(ioctl(remoteFd, SIOCOUTQNSD, &unsent), 0);
    most = std::max(most, unsent);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_GT(most, 0) << "the origin's stall never reached the relay's destination";
  EXPECT_LE(most, unsentBytesLimit + (256 << 10));
  std::vector<uint8_t> got(upload.size());
  asio::error_code ec;
  asio::read(origin, asio::buffer(got), ec);  // bounded: fails after 10 s of nothing
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(got == upload) << "bytes lost or out of order";
  writer.join();
  app.close();
  run.join();
}

// The origin neither reads nor sends while the app floods: the client-to-tunnel direction gets
// stuck in a write, the other direction times out and ends, and the stuck write must not hold
// the tunnel (its socket and buffers) open for ever: both directions end, both sockets close.
TEST_F(RelayOnLoopback, WriteStuckOnAPeerThatNeverReadsEndsWithTheConnection) {
  settings.readTimeout = 300'000'000;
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
    io.run_one_for(20ms);
  }
  EXPECT_EQ(relaysDone, 2);
  flood.join();
}

// app <-> [two relays] <-> tunnel Conn <-> peer, on loopback. The peer is the test's: it holds
// the other end's cipher and ciphers each direction's whole stream in one piece, so that what
// the relays ciphered piece by piece, on the worker or on its cipher thread, is checked against
// it byte for byte. Which path a piece took here is the scheduler's to decide (a read fills a
// large buffer only when the socket holds that much); PipeTest.BulkRunCiphersUnderTheTunnel
// proves the bulk path with scripted reads.
// Which method the tunnel speaks, and whether the bulk relays cipher on the cipher thread:
// always, or once they find the cipher slower than their reads and writes, which a method far
// slower than loopback (slow) must make them do.
struct RelayCiphering {
  std::string method;
  bool apart;
  bool slow = false;
};
void PrintTo(const RelayCiphering& c, std::ostream* os) {
  *os << c.method << (c.apart ? " on the cipher thread" : "");
}

struct TunnelRelay : ::testing::TestWithParam<RelayCiphering> {
  asio::io_context io;
  tcp::socket app{io}, peer{io};
  std::shared_ptr<StreamConn> client;
  std::shared_ptr<Conn> tunnel;
  std::unique_ptr<Cipher> peerCipher;
  RelaySettings settings;

  void SetUp() override {
    settings.apart = GetParam().apart ? ApartRule::always : ApartRule::measured;
    auto tmpl = NewCipher(GetParam().method, "pw").value;
    auto [a, c] = loopbackPair(io);
    auto [t, p] = loopbackPair(io);
    app = std::move(a);
    peer = std::move(p);
    boundSocket(app);
    boundSocket(peer);
    client = NewTCPConn(std::move(c));
    tunnel = NewConn(NewTCPConn(std::move(t)), tmpl->Copy());
    peerCipher = tmpl->Copy();
    // The tunnel's IV leaves with its first write, as with the address header.
    ASSERT_FALSE(runCo(io, tunnel->Write(testing::bytes("h"))).err);
    auto activity = std::make_shared<RelayActivity>();
    asio::co_spawn(io, PipeThenClose(settings, client, tunnel, activity), asio::detached);
    asio::co_spawn(io, PipeThenClose(settings, tunnel, client, activity), asio::detached);
  }
};

// Random write sizes from a byte to several large buffers, pauses of the writers and of the
// readers (the relay's destination stalls and its write waits), and an upstream that turns
// bulk, then small (each message must arrive while the sender waits), then bulk again.
TEST_P(TunnelRelay, BulkAndSmallPiecesArriveInOrderBothWays) {
  const size_t bulk = 4 << 20, down = 8 << 20;
  const auto upBulk1 = testing::pattern(1, bulk), upBulk2 = testing::pattern(2, bulk);
  const auto downData = testing::pattern(3, down);
  // What the app sends between the two bulk transfers: a burst of whole large buffers (the last
  // full read is not followed by more), then small messages.
  const std::string burst(16 * largeBufSize, 'w');
  std::vector<std::string> messages;
  std::mt19937 sizes(12);
  for (int i = 0; i < 20; ++i) messages.emplace_back(1 + sizes() % 100, static_cast<char>('a' + i));
  std::string upSmall = burst;
  for (const auto& m : messages) upSmall += m;
  std::atomic<size_t> peerGot{0};  // upstream ciphertext bytes the peer has, IV included
  std::atomic<bool> appReadAll{false};
  const size_t ivLen = static_cast<size_t>(peerCipher->info().ivLen);
  // The whole upstream, known before the peer reads: its reader stops on the count alone.
  const size_t upExpected = ivLen + 1 + 2 * bulk + upSmall.size();

  io.restart();
  std::thread run([&] { io.run(); });
  // The test's deadline: past it, the sockets are shut down, which wakes every blocking call of
  // the threads below, and the event loop stops, so that a stuck relay fails the test.
  std::mutex closing;
  bool closed = false;
  std::promise<void> finished;
  std::thread deadline([&, done = finished.get_future()] {
    if (done.wait_for(120s) == std::future_status::ready) return;
    ADD_FAILURE() << "the transfers did not end within 120 s";
    std::lock_guard lock(closing);
    if (!closed) {
      ::shutdown(app.native_handle(), SHUT_RDWR);
      ::shutdown(peer.native_handle(), SHUT_RDWR);
    }
    io.stop();
  });
  // Writes b in random pieces, pausing now and then.
  auto sendRandomly = [](tcp::socket& s, std::span<const uint8_t> b, uint32_t seed) {
    std::mt19937 rnd(seed);
    for (size_t at = 0; at < b.size();) {
      size_t n = std::min<size_t>(b.size() - at, 1 + rnd() % (4 * largeBufSize));
      asio::error_code ec;
      asio::write(s, asio::buffer(b.data() + at, n), ec);
      if (ec) return;
      at += n;
      if (rnd() % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 5));
    }
  };
  // Everything sent so far must reach the peer while the sender waits.
  auto arrives = [&](size_t sent, const std::string& what) {
    size_t want = ivLen + 1 + sent;
    auto end = Clock::now() + 5s;
    while (peerGot < want && Clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_GE(peerGot, want) << what << " held back";
  };
  std::thread appWriter([&] {
    sendRandomly(app, upBulk1, 11);
    arrives(bulk, "the first bulk");
    asio::error_code ec;
    asio::write(app, asio::buffer(burst), ec);
    size_t sent = bulk + burst.size();
    arrives(sent, "a burst of whole reads");
    for (size_t i = 0; i < messages.size() && !ec; ++i) {
      asio::write(app, asio::buffer(messages[i]), ec);
      sent += messages[i].size();
      arrives(sent, "small message " + std::to_string(i));
    }
    sendRandomly(app, upBulk2, 13);
    while (!appReadAll) std::this_thread::sleep_for(1ms);
  });
  std::thread peerWriter([&] {
    Iv iv = peerCipher->initEncrypt().value;
    testing::Bytes ct(iv.bytes.begin(), iv.bytes.begin() + static_cast<ptrdiff_t>(iv.len));
    ct.resize(iv.len + down);
    ASSERT_FALSE(peerCipher->encrypt(std::span(ct).subspan(iv.len), downData));
    sendRandomly(peer, ct, 21);
  });
  std::string appGot;
  std::thread appReader([&] {
    std::mt19937 rnd(31);
    std::vector<char> buf(1 << 17);
    asio::error_code ec;
    while (appGot.size() < down && !ec) {
      size_t n = app.read_some(asio::buffer(buf.data(), 1 + rnd() % buf.size()), ec);
      appGot.append(buf.data(), n);
      if (rnd() % 32 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 20));
    }
    appReadAll = true;
  });
  testing::Bytes peerIn;
  std::thread peerReader([&] {
    std::vector<uint8_t> buf(1 << 16);
    asio::error_code ec;
    while (!ec) {
      size_t n = peer.read_some(asio::buffer(buf), ec);
      peerIn.insert(peerIn.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
      peerGot = peerIn.size();
      if (peerIn.size() >= upExpected) break;
    }
    if (ec) ADD_FAILURE() << "the tunnel ended at " << peerIn.size() << ": " << ec.message();
  });
  appWriter.join();
  peerWriter.join();
  appReader.join();
  peerReader.join();
  // Both ways idle, the connection open: the relays hold no large or huge buffer.
  auto end = Clock::now() + 5s;
  auto held = [] { return largeBuf.inUse() + hugeBuf.inUse(); };
  while (held() != 0 && Clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(largeBuf.inUse(), 0);
  EXPECT_EQ(hugeBuf.inUse(), 0);
  {
    std::lock_guard lock(closing);
    closed = true;
    app.close();
  }
  run.join();
  finished.set_value();
  deadline.join();

  EXPECT_TRUE(appGot.size() == down && std::equal(downData.begin(), downData.end(),
                                                  reinterpret_cast<const uint8_t*>(appGot.data())));
  ASSERT_GE(peerIn.size(), ivLen);
  ASSERT_FALSE(peerCipher->initDecrypt(std::span(peerIn).first(ivLen)));
  auto upCt = std::span(peerIn).subspan(ivLen);
  ASSERT_FALSE(peerCipher->decrypt(upCt, upCt));
  testing::Bytes upWant{'h'};
  upWant.insert(upWant.end(), upBulk1.begin(), upBulk1.end());
  upWant.insert(upWant.end(), upSmall.begin(), upSmall.end());
  upWant.insert(upWant.end(), upBulk2.begin(), upBulk2.end());
  EXPECT_TRUE(std::equal(upWant.begin(), upWant.end(), upCt.begin(), upCt.end()))
      << "upstream differs (" << upCt.size() << " bytes of " << upWant.size() << ")";
}

// Every method as the programs run it (in place, or apart once measured slow; DES is about
// twenty times slower than a loopback socket); two of them, a counter and a feedback mode, on
// the cipher thread from the start too.
std::vector<RelayCiphering> relayCipherings() {
  std::vector<RelayCiphering> all;
  for (const auto& [method, info] : cipherMethod())
    all.push_back({method, false, method == "des-cfb"});
  all.push_back({"chacha20-ietf", true});
  all.push_back({"aes-256-cfb", true});
  return all;
}
INSTANTIATE_TEST_SUITE_P(Ciphering, TunnelRelay, ::testing::ValuesIn(relayCipherings()),
                         [](const auto& p) {
                           std::string name = p.param.method + (p.param.apart ? "Apart" : "");
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace murkwire
