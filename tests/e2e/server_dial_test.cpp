// murkwire-server towards destinations that do not answer: a connect that never completes is
// given up after the read time-out, with a log line, and the client is closed.
#include <gtest/gtest.h>

#include "support/programs.hpp"
#include "support/tunnel_client.hpp"

using namespace murkwire::testing;

namespace {

// A loopback listener whose accept queue is full and never drained: the system drops every
// further connection request, so a connect to it neither succeeds nor fails.
struct NeverAccepts {
  int fd = -1;
  uint16_t port = 0;
  std::vector<Socket> queued;

  NeverAccepts() {
    fd = listenLoopback(&port);
    ::listen(fd, 0);
    // Fill the queue: connects that complete until one no longer does.
    for (int i = 0; i < 8; i++) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      bool done = ::poll(&p, 1, 300) == 1;
      queued.emplace_back(c);
      if (!done) break;
    }
  }
  ~NeverAccepts() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(ServerDial, DestinationThatNeverAcceptsIsGivenUp) {
  NeverAccepts dest;
  ASSERT_GE(dest.fd, 0);
  ServerArgs a;
  a.password = randomPassword();
  a.timeout = 1;
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();

  TunnelPeer p(Socket::connectTo(port), a.method, a.password);
  ASSERT_TRUE(p.ok());
  Bytes header = socksRequestIPv4("127.0.0.1", dest.port);
  header.erase(header.begin(), header.begin() + 3);
  ASSERT_TRUE(p.send(header));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(p.socket().waitClosed(10s)) << server->out();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
  EXPECT_TRUE(server->waitForOutput("error connecting to 127.0.0.1:" + std::to_string(dest.port)))
      << server->out();
  EXPECT_NE(server->out().find("i/o timeout"), std::string::npos) << server->out();
  EXPECT_TRUE(server->running());
}

}  // namespace
