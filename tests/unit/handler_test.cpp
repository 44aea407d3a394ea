// murkwire-local's connection handler on loopback: a SOCKS5 client thread, handleConnection on
// the accepted socket, and tunnel servers that are dead ports or a Conn that echoes what it
// deciphers; the log lines of each outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "murkwire-local/local.hpp"
#include "murkwire/net/tcpconn.hpp"
#include "unit/server_walk.hpp"

namespace murkwire::local {
namespace {

using asio::ip::tcp;
using testing::LogCapture;
using namespace std::string_literals;

// The whole handler on loopback: a SOCKS5 client thread, handleConnection on the accepted
// socket, and tunnel servers that are dead ports or a Conn that echoes what it deciphers.
struct Handler : ServerWalk {
  tcp::acceptor front{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::string tunnelHeader;  // what the echo server deciphered first
  int handled = 0;           // handlers that have returned
  int echoing = 0;           // echo servers still running

  void SetUp() override { serveOne(); }

  // A TCPConn of a socket Asio accepted. Windows leaves that socket blocking, where the
  // programs' own accepts make theirs non-blocking, as a TCPConn's receives without waiting need.
  static std::shared_ptr<IoStream> wrap(tcp::socket s) {
#ifdef _WIN32
    s.non_blocking(true);
#endif
    return NewTCPConn(std::move(s));
  }

  // Hands the next client accepted on the front socket to handleConnection.
  void serveOne() {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          auto sock = co_await front.async_accept(asio::use_awaitable);
          servers.debug = debug;
          co_await handleConnection({servers, relay, nullptr, debug}, wrap(std::move(sock)));
        },
        [this](std::exception_ptr) { ++handled; });
  }

  // An echo server of the tunnel protocol, for one connection.
  std::string echoServer() {
    std::string addr = liveServer();
    ++echoing;
    asio::co_spawn(
        io,
        [this, &acc = *live.back()]() -> asio::awaitable<void> {
          auto tmpl = NewCipher("aes-128-cfb", "pw").value;
          auto c = NewConn(wrap(co_await acc.async_accept(asio::use_awaitable)), tmpl->Copy());
          std::vector<uint8_t> buf(4108);
          while (tunnelHeader.size() < header.size()) {
            auto r = co_await c->Read(std::span(buf).first(header.size() - tunnelHeader.size()));
            tunnelHeader.append(buf.begin(), buf.begin() + r.n);
            if (r.err) co_return;
          }
          for (;;) {
            auto r = co_await c->Read(buf);
            if (r.n > 0) co_await c->Write(std::span(buf).first(r.n));
            if (r.err) break;
          }
          c->Close();
        },
        [this](std::exception_ptr) { --echoing; });
    return addr;
  }

  // Runs the client in a thread of its own while the io_context serves the handler, until the
  // client, the handler and the echo servers it reached are done.
  void client(std::function<void(tcp::socket&)> f) {
    const int target = handled + 1;
    std::atomic<bool> done = false;
    std::thread t([&] {
      asio::io_context cio;
      tcp::socket s(cio);
      s.connect(front.local_endpoint());
      // A handler that never answers fails the test instead of hanging it.
#ifdef _WIN32
      DWORD limit = 10'000;  // milliseconds
      setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                 sizeof limit);
#else
      timeval limit{10, 0};
      setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
#endif
      f(s);
      done = true;
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    io.restart();
    while ((!done || handled < target || echoing > 0) && std::chrono::steady_clock::now() < end)
      io.run_one_for(std::chrono::milliseconds(20));
    t.join();
    EXPECT_EQ(handled, target) << "the handler did not return";
  }

  static std::string readToEnd(tcp::socket& s) {
    std::string got;
    char buf[256];
    asio::error_code ec;
    while (!ec) got.append(buf, s.read_some(asio::buffer(buf), ec));
    return got;
  }
  static void send(tcp::socket& s, std::string_view b) {
    asio::write(s, asio::buffer(b.data(), b.size()));
  }
  static std::string recv(tcp::socket& s, size_t n) {
    std::string b(n, '\0');
    asio::read(s, asio::buffer(b));
    return b;
  }
};

const std::string greeting("\x05\x01\x00", 3);
const std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
const std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x08\x43", 10);

TEST_F(Handler, RelaysThroughTheTunnelWithDebugLines) {
  useTable({echoServer()});
  debug.on = true;
  LogCapture log;
  std::string echoed;
  client([&](tcp::socket& s) {
    send(s, greeting);
    EXPECT_EQ(recv(s, 2), std::string("\x05\x00", 2));
    send(s, request);
    EXPECT_EQ(recv(s, 10), reply);
    send(s, "ping");
    echoed = recv(s, 4);
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(readToEnd(s), "");
  });
  EXPECT_EQ(echoed, "ping");
  EXPECT_EQ(tunnelHeader, header);
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  const auto dbg = log.debugLines();
  ASSERT_EQ(dbg.size(), 3u);
  EXPECT_TRUE(dbg[0].starts_with("socks connect from 127.0.0.1:")) << dbg[0];
  EXPECT_TRUE(dbg[1].starts_with("connected to 127.0.0.1:80 via 127.0.0.1:")) << dbg[1];
  EXPECT_EQ(dbg[2], "closed connection to 127.0.0.1:80");
}

// A name the client chose reaches the debug lines quoted whenever it could forge a line or
// reach the terminal as a control sequence; a plain one stays as it is.
TEST_F(Handler, DebugLinesQuoteTheDestinationName) {
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"example.com", "example.com"},
      {"a.example\n2027/01/02 12:00:00 forged", "\"a.example\\n2027/01/02 12:00:00 forged\""},
      {"\x1b[2J\x1b[H", "\"\\x1b[2J\\x1b[H\""},
      {"x via 192.0.2.1:853", "\"x via 192.0.2.1:853\""},
      {"caf\xc3\xa9\xff", "\"café\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    useTable({echoServer()});
    debug.on = true;
    LogCapture log;
    const std::string req =
        "\x05\x01\x00\x03"s + static_cast<char>(c.name.size()) + c.name + "\x01\xbb"s;
    client([&](tcp::socket& s) {
      send(s, greeting);
      recv(s, 2);
      send(s, req);
      EXPECT_EQ(recv(s, 10), reply);
      s.shutdown(tcp::socket::shutdown_send);
      readToEnd(s);
    });
    const auto dbg = log.debugLines();
    ASSERT_EQ(dbg.size(), 3u);
    EXPECT_TRUE(dbg[1].starts_with("connected to " + c.shown + ":443 via 127.0.0.1:")) << dbg[1];
    EXPECT_EQ(dbg[2], "closed connection to " + c.shown + ":443");
    tunnelHeader.clear();
    serveOne();
  }
}

// A server that ends the tunnel before sending a byte (as one does that took the password or
// method for wrong) gets a debug line of its own; one that is silent while the client leaves
// first does not.
TEST_F(Handler, ServerThatClosesWithoutAByteIsNamed) {
  for (bool serverCloses : {true, false}) {
    SCOPED_TRACE(serverCloses);
    const std::string server = liveServer();
    useTable({server});
    bool served = false;
    asio::co_spawn(
        io,
        [&, &acc = *live.back()]() -> asio::awaitable<void> {
          auto c = wrap(co_await acc.async_accept(asio::use_awaitable));
          std::vector<uint8_t> buf(4108);
          // Reads what comes until the client's end, or only its IV and header.
          for (size_t got = 0;;) {
            auto r = co_await c->Read(buf);
            got += r.n;
            if (r.err || (serverCloses && got >= 16 + header.size())) break;
          }
          c->Close();
        },
        [&](std::exception_ptr) { served = true; });
    debug.on = true;
    LogCapture log;
    client([&](tcp::socket& s) {
      send(s, greeting);
      recv(s, 2);
      send(s, request);
      EXPECT_EQ(recv(s, 10), reply);
      if (!serverCloses) s.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(readToEnd(s), "");
    });
    while (!served) io.run_one_for(std::chrono::milliseconds(20));
    const auto dbg = log.debugLines();
    const std::string line = "murkwire server " + server +
                             " closed the connection to 127.0.0.1:80 without sending a byte "
                             "(wrong password or method?)";
    EXPECT_EQ(std::count(dbg.begin(), dbg.end(), line), serverCloses ? 1 : 0)
        << ::testing::PrintToString(dbg);
    EXPECT_EQ(dbg.back(), "closed connection to 127.0.0.1:80");
    serveOne();
  }
}

TEST_F(Handler, TwoDeadServersGiveTheReplyThenAClose) {
  std::string a = deadServer(), b = deadServer();
  useTable({a, b});
  LogCapture log;
  client([&](tcp::socket& s) {
    send(s, greeting);
    recv(s, 2);
    send(s, request);
    EXPECT_EQ(readToEnd(s), reply);
  });
  EXPECT_EQ(log.debugLines(), std::vector<std::string>{});  // no debug lines without -d
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "error connecting to murkwire server: dial tcp " + a + ": connect: connection refused",
          "error connecting to murkwire server: dial tcp " + b + ": connect: connection refused",
          "Failed connect to all available murkwire server"}));
}

TEST_F(Handler, OneDeadServerLeavesOnlyItsFailureLine) {
  std::string a = deadServer();
  useTable({a});
  LogCapture log;
  client([&](tcp::socket& s) {
    send(s, greeting);
    recv(s, 2);
    send(s, request);
    EXPECT_EQ(readToEnd(s), reply);
  });
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"error connecting to murkwire server: dial tcp " + a +
                                      ": connect: connection refused"}));
}

TEST_F(Handler, NegotiationFailuresAreLoggedAndClosedWithoutReply) {
  struct Case {
    bool greetFirst;  // negotiate the method first, then send the rest
    std::string sent, line;
  } cases[] = {
      {false, "", "socks handshake: EOF"},
      {false, std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9),
       "socks handshake: socks version not supported"},
      {false, greeting + request, "socks handshake: socks authentication get extra data"},
      {true, "\x05\x02", "error getting request: unexpected EOF"},
      {true, std::string("\x05\x01\x00\x02\x00", 5),
       "error getting request: socks addr type not supported"},
      {true, request + "GET", "error getting request: socks request get extra data"},
  };
  for (const auto& c : cases) {
    useTable({deadServer()});
    LogCapture log;
    client([&](tcp::socket& s) {
      if (c.greetFirst) {
        send(s, greeting);
        EXPECT_EQ(recv(s, 2), "\x05\x00"s);
      }
      send(s, c.sent);
      s.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(readToEnd(s), "");  // no reply of any kind
    });
    EXPECT_EQ(log.lines(), (std::vector<std::string>{c.line}));
    serveOne();
  }
}

TEST_F(Handler, AnotherDeadServerPlusOneLive) {
  std::string dead = deadServer();
  useTable({dead, echoServer()});
  LogCapture log;
  client([&](tcp::socket& s) {
    send(s, greeting);
    recv(s, 2);
    send(s, request);
    EXPECT_EQ(recv(s, 10), reply);
    send(s, "x");
    EXPECT_EQ(recv(s, 1), "x");
  });
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"error connecting to murkwire server: dial tcp " + dead +
                                      ": connect: connection refused"}));
}

}  // namespace
}  // namespace murkwire::local
