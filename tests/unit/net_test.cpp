// The TCP connection on real loopback sockets: reads, writes, end of stream, deadlines that cut
// only the read, Close waking pending operations, dialling, and the address texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "murkwire/net/dial.hpp"
#include "murkwire/net/hostport.hpp"
#include "murkwire/net/stream.hpp"
#include "murkwire/net/tcpconn.hpp"
#include "support/fake_conn.hpp"

namespace murkwire {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::bytes;
using testing::loopbackPair;
using testing::runCo;

struct NetTest : ::testing::Test {
  asio::io_context io;
};

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST_F(NetTest, ReadWriteEndOfStreamAndAddresses) {
  auto [client, peer] = loopbackPair(io);
  std::string peerAddr = endpointText(peer.local_endpoint());
  auto c = NewTCPConn(std::move(client));
  EXPECT_EQ(c->RemoteAddr(), peerAddr);
  EXPECT_EQ(c->LocalAddr().rfind("127.0.0.1:", 0), 0u);

  auto w = runCo(io, c->Write(bytes("hello")));
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 5u);
  char got[5];
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(std::string(got, 5), "hello");

  asio::write(peer, asio::buffer(std::string("abc")));
  peer.close();
  uint8_t buf[16];
  size_t total = 0;
  IoResult r;
  do {
    r = runCo(io, c->Read(buf));
    total += r.n;
  } while (!r.err);
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(r.err, errEOF);
  EXPECT_TRUE(r.err.isEOF());
}

// Once a read has seen the end of stream, every later read (no deadline, nothing pending in the
// event loop) reports it again at once, whether the first saw it through Read or ReadNow, and a
// wait for readability ends at once too.
TEST_F(NetTest, ReadAfterEndOfStreamEndsAtOnce) {
  for (bool firstNow : {false, true}) {
    SCOPED_TRACE(firstNow ? "ReadNow first" : "Read first");
    auto [client, peer] = loopbackPair(io);
    auto c = NewTCPConn(std::move(client));
    peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    uint8_t buf[16];
    IoResult r;
    if (firstNow) {
      asio::steady_timer t(io, 2s);
      while (!c->ReadNow(buf, r) && Clock::now() < t.expiry()) std::this_thread::sleep_for(1ms);
    } else {
      r = runCo(io, c->Read(buf));
    }
    ASSERT_EQ(r.err, errEOF);
    for (int i = 0; i < 2; ++i) {
      std::optional<IoResult> again, wait;
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { again = co_await c->Read(buf); }, asio::detached);
      io.restart();
      io.run_for(2s);
      ASSERT_TRUE(again) << "read " << i + 2 << " never returned";
      EXPECT_EQ(again->n, 0u);
      EXPECT_EQ(again->err, errEOF);
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { wait = co_await c->WaitReadable(); },
          asio::detached);
      io.restart();
      io.run_for(2s);
      ASSERT_TRUE(wait);
      EXPECT_FALSE(wait->err);
    }
  }
}

TEST_F(NetTest, ReadDeadlineCutsTheReadAndLosesNothing) {
  auto [client, peer] = loopbackPair(io);
  auto c = NewTCPConn(std::move(client));
  uint8_t buf[16];

  c->SetReadDeadline(Clock::now() + 100ms);
  auto t0 = Clock::now();
  auto r = runCo(io, c->Read(buf));
  EXPECT_GE(Clock::now() - t0, 90ms);
  EXPECT_TRUE(r.err.isTimeout());
  EXPECT_EQ(r.err.message(),
            "read tcp " + c->LocalAddr() + "->" + c->RemoteAddr() + ": i/o timeout");

  // A deadline already passed fails the read at once.
  r = runCo(io, c->Read(buf));
  EXPECT_TRUE(r.err.isTimeout());

  // The connection is still usable once the deadline is lifted.
  c->SetReadDeadline(noDeadline);
  asio::write(peer, asio::buffer(std::string("late")));
  r = runCo(io, c->Read(buf));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "late");
}

TEST_F(NetTest, DeadlineMovedWhileReadIsPending) {
  auto [client, peer] = loopbackPair(io);
  auto c = NewTCPConn(std::move(client));
  uint8_t buf[16];

  // Moved later: the watchdog armed for the old deadline re-checks and lets the read go on.
  c->SetReadDeadline(Clock::now() + 100ms);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleepFor(50ms);
        c->SetReadDeadline(Clock::now() + 400ms);
        co_await sleepFor(150ms);
        asio::write(peer, asio::buffer(std::string("x")));
      },
      asio::detached);
  auto r = runCo(io, c->Read(buf));
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, 1u);

  // Moved earlier: the read ends at the new deadline, not the old one (a minute away, so that
  // only the old deadline, never a slow machine, reaches the bound below).
  c->SetReadDeadline(Clock::now() + 60s);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleepFor(50ms);
        c->SetReadDeadline(Clock::now() + 50ms);
      },
      asio::detached);
  auto t0 = Clock::now();
  r = runCo(io, c->Read(buf));
  EXPECT_TRUE(r.err.isTimeout());
  EXPECT_LT(Clock::now() - t0, 30s);
}

TEST_F(NetTest, ReadTimeoutLeavesPendingWriteAlone) {
  auto [client, peer] = loopbackPair(io);
  auto c = NewTCPConn(std::move(client));
  // Far more than the socket buffers hold, so the write waits for the peer to drain it.
  std::vector<uint8_t> big(16 << 20, 0x5a);
  std::optional<IoResult> wr;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { wr = co_await c->Write(big); }, asio::detached);

  uint8_t buf[16];
  c->SetReadDeadline(Clock::now() + 100ms);
  auto r = runCo(io, c->Read(buf));
  ASSERT_TRUE(r.err.isTimeout());
  EXPECT_FALSE(wr.has_value());

  std::thread drain([&] {
    std::vector<char> sink(1 << 16);
    size_t got = 0;
    asio::error_code ec;
    while (got < big.size() && !ec) got += peer.read_some(asio::buffer(sink), ec);
  });
  auto end = Clock::now() + 20s;
  io.restart();
  while (!wr && Clock::now() < end) io.run_one_for(50ms);
  drain.join();
  ASSERT_TRUE(wr.has_value());
  EXPECT_FALSE(wr->err) << wr->err.message();
  EXPECT_EQ(wr->n, big.size());
}

TEST_F(NetTest, CloseWakesPendingReadAndLaterCallsFail) {
  auto [client, peer] = loopbackPair(io);
  auto c = NewTCPConn(std::move(client));
  std::string prefix = "tcp " + c->LocalAddr() + "->" + c->RemoteAddr() + ": ";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleepFor(50ms);
        EXPECT_FALSE(c->Close());
      },
      asio::detached);
  uint8_t buf[16];
  auto r = runCo(io, c->Read(buf));
  EXPECT_EQ(r.err.kind(), Error::Kind::closed);
  EXPECT_EQ(r.err.message(), "read " + prefix + "use of closed network connection");

  r = runCo(io, c->Read(buf));
  EXPECT_EQ(r.err.kind(), Error::Kind::closed);
  auto w = runCo(io, c->Write(bytes("x")));
  EXPECT_EQ(w.err.message(), "write " + prefix + "use of closed network connection");
  EXPECT_EQ(c->Close().message(), "close " + prefix + "use of closed network connection");
  EXPECT_EQ(c->LocalAddr().empty(), false);  // addresses outlive the socket
}

// Abort wakes a pending read at once, as Close does, but the peer reads every byte written
// before it, including those still queued at the time, and then a reset.
TEST_F(NetTest, AbortResetsAfterWhatWasWritten) {
  auto [client, peer] = loopbackPair(io);
  auto c = NewTCPConn(std::move(client));
  const std::vector<uint8_t> data(6u << 20, 7);
  size_t got = 0;
  int endErrno = 0;
  std::atomic<bool> peerDone{false};
  // The peer starts reading late, so that most of the bytes are still queued when Abort comes.
  const int fd = peer.native_handle();
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::thread reader([&] {
    std::this_thread::sleep_for(200ms);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        endErrno = n == 0 ? 0 : errno;
        break;
      }
      got += static_cast<size_t>(n);
    }
    peerDone = true;
  });
  IoResult pending;
  bool woken = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        uint8_t buf[16];
        pending = co_await c->Read(buf);
        woken = true;
      },
      asio::detached);
  IoResult w = runCo(io, c->Write(data));
  ASSERT_FALSE(w.err);
  EXPECT_FALSE(c->Abort());
  runCo(io, sleepFor(10ms));
  EXPECT_TRUE(woken);
  EXPECT_EQ(pending.err.kind(), Error::Kind::closed);
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!peerDone && std::chrono::steady_clock::now() < end) io.run_one_for(50ms);
  reader.join();
  EXPECT_EQ(got, data.size());
  EXPECT_EQ(endErrno, ECONNRESET);
  EXPECT_EQ(c->Abort().kind(), Error::Kind::closed);
}

// A socket reports a reset once. Waiting for readability must not swallow it, or the read that
// follows would see a plain end of stream.
TEST_F(NetTest, ResetMetWhileWaitingIsReadAsAReset) {
  auto [client, peer] = loopbackPair(io);
  const int fd = client.native_handle();
  auto c = NewTCPConn(std::move(client));
  linger l{1, 0};
  ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  peer.close();
  ASSERT_TRUE(testing::waitReadable(fd));
  IoResult r = runCo(io, c->WaitReadable());
  uint8_t buf[16];
  if (!r.err) r = runCo(io, c->Read(buf));
  EXPECT_TRUE(r.err.message().ends_with("read: connection reset by peer")) << r.err.message();
  EXPECT_EQ(r.err.code(), std::errc::connection_reset);
}

TEST_F(NetTest, WriteToResetPeerFailsWithoutSignal) {
  auto [client, peer] = loopbackPair(io);
  const int fd = client.native_handle();
  auto c = NewTCPConn(std::move(client));
  // Data left unread at the peer's close makes it answer with a reset.
  runCo(io, c->Write(bytes("to be dropped")));
  ASSERT_TRUE(testing::waitReadable(peer.native_handle()));
  peer.close();
  ASSERT_TRUE(testing::waitReadable(fd));  // the reset has arrived
  std::vector<uint8_t> chunk(4096, 1);
  IoResult w;
  for (int i = 0; i < 100 && !w.err; ++i) w = runCo(io, c->Write(chunk));
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err.message().rfind(
                "write tcp " + c->LocalAddr() + "->" + c->RemoteAddr() + ": write: ", 0),
            0u)
      << w.err.message();
  EXPECT_TRUE(w.err.message().ends_with("broken pipe") ||
              w.err.message().ends_with("connection reset by peer"))
      << w.err.message();
  EXPECT_TRUE(w.err.code() == std::errc::broken_pipe || w.err.code() == std::errc::connection_reset)
      << w.err.code();
}

TEST_F(NetTest, DialConnectsAndReportsFailuresInThePlatformsWords) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = std::to_string(acc.local_endpoint().port());
  auto ex = io.get_executor();

  auto d = runCo(io, Dial(ex, "127.0.0.1:" + port));
  ASSERT_FALSE(d.err) << d.err.message();
  EXPECT_EQ(d.value->RemoteAddr(), "127.0.0.1:" + port);
  d = runCo(io, Dial(ex, "localhost:" + port));
  EXPECT_FALSE(d.err) << d.err.message();

  acc.close();  // nothing listens there any more
  d = runCo(io, Dial(ex, "127.0.0.1:" + port));
  EXPECT_EQ(d.value, nullptr);
  EXPECT_EQ(d.err.message(), "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
  EXPECT_EQ(d.err.code(), std::errc::connection_refused);

  struct Case {
    std::string addr, err;
  } cases[] = {
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "dial tcp: address ::1:80: too many colons in address"},
      {"127.0.0.1:99999", "dial tcp: address 99999: invalid port"},
      {"127.0.0.1:-1", "dial tcp: address -1: invalid port"},
  };
  for (const auto& c : cases) {
    d = runCo(io, Dial(ex, c.addr));
    EXPECT_EQ(d.err.message(), c.err) << c.addr;
  }
}

TEST(HostPort, SplitAndJoinAsThePlatform) {
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"192.0.2.10:853", "192.0.2.10", "853", ""},
      {"[2001:db8::1]:853", "2001:db8::1", "853", ""},
      {":1080", "", "1080", ""},
      {"192.0.2.10:", "192.0.2.10", "", ""},
      {"host", "", "", "address host: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:81", "", "", "address [::1]:80:81: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    EXPECT_EQ(r.err.message(), c.err) << c.in;
    EXPECT_EQ(r.value.host, c.host) << c.in;
    EXPECT_EQ(r.value.port, c.port) << c.in;
  }
  EXPECT_EQ(JoinHostPort("2001:db8::1", "443"), "[2001:db8::1]:443");
  EXPECT_EQ(JoinHostPort("192.0.2.1", "80"), "192.0.2.1:80");
}

TEST(IpText, Rfc5952AndMappedDotted) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the leftmost of equal runs
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipText(asio::ip::make_address(c.in)), c.out) << c.in;
  }
  EXPECT_EQ(endpointText(tcp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), 80)),
            "127.0.0.1:80");
  EXPECT_EQ(endpointText(tcp::endpoint(asio::ip::make_address("2001:db8::1"), 443)),
            "[2001:db8::1]:443");
}

// An endpoint's text reads back as the endpoint (an IPv4-mapped one as the IPv4 address its text
// names); a text of any other form is refused and leaves the endpoint as it was.
TEST(HostPort, EndpointReadBackFromItsText) {
  for (const char* in :
       {"192.0.2.1", "0.0.0.0", "2001:db8::1", "::", "fe80::1:2", "::ffff:10.0.0.1"}) {
    for (uint16_t port : {0, 80, 65535}) {
      const tcp::endpoint ep(asio::ip::make_address(in), port);
      const std::string text = endpointText(ep);
      tcp::endpoint back;
      ASSERT_TRUE(endpointOfText(text, back)) << text;
      EXPECT_EQ(endpointText(back), text);
      EXPECT_EQ(back.port(), port) << text;
      EXPECT_EQ(back.address().is_v4(), text.front() != '[') << text;
    }
  }
  const tcp::endpoint untouched(asio::ip::make_address("198.51.100.7"), 7);
  for (const char* bad : {"", "192.0.2.1", "192.0.2.1:", ":80", "192.0.2.1:80x", "192.0.2.1:65536",
                          "192.0.2.1:-1", "2001:db8::1:80", "[2001:db8::1]", "[2001:db8::1]80",
                          "[2001:db8::1:80", "[]:80", "host.example:80", "256.0.0.1:80",
                          "[192.0.2.1]x:80", "1[92.0.2.1:80", "[2001:db8::1%eth0]:80x"}) {
    tcp::endpoint ep = untouched;
    EXPECT_FALSE(endpointOfText(bad, ep)) << bad;
    EXPECT_EQ(ep, untouched) << bad;
  }
}

}  // namespace
}  // namespace murkwire
