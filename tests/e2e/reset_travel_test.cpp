// An origin's reset during an upload reaches the client as a reset through the real programs,
// wherever the server is in the connection when it comes: before the payload behind the
// address header has been written to the origin, or while the relays carry the upload.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "support/programs.hpp"

using namespace murkwire::testing;

namespace {

// How the client's connection ended: "reset", "end of stream", "another error" or "still
// open" after limit.
std::string endOf(Socket& s, Ms limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  Bytes buf(65536);
  for (;;) {
    auto left = std::chrono::duration_cast<Ms>(until - std::chrono::steady_clock::now());
    pollfd p{s.fd(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return "still open";
    ssize_t n = ::recv(s.fd(), buf.data(), buf.size(), 0);
    if (n > 0) continue;
    return n == 0 ? "end of stream" : errno == ECONNRESET ? "reset" : "another error";
  }
}

// Sends b, and then waits for how the connection ended, as endOf. The end is looked for
// before every piece is sent: an error that a send met would consume the reset that a later
// receive must see, and a reset can come back while the upload is still being written.
std::string uploadThenEnd(Socket& s, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    pollfd p{s.fd(), POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 20000) <= 0) return "still open";
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) return endOf(s);
    ssize_t n = ::send(s.fd(), b.data() + off, std::min<size_t>(b.size() - off, 16384),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // What came back between the poll and the send: a reset (a plain end would have been
      // readable at the poll before).
      return errno == ECONNRESET || errno == EPIPE ? "reset" : "another error";
    }
  }
  return endOf(s);
}

struct ResetAt {
  const char* name;
  size_t originReads;  // bytes the origin reads before it resets
  size_t upload;       // bytes the client sends before it reads
};
void PrintTo(const ResetAt& c, std::ostream* os) { *os << c.name; }

class ResetTravels : public ::testing::TestWithParam<ResetAt> {};

TEST_P(ResetTravels, AsAResetToTheClient) {
  const ResetAt& c = GetParam();
  FakeServer origin([&](Socket& s) {
    Bytes got;
    while (got.size() < c.originReads) {
      auto b = s.recvSome(c.originReads - got.size(), 10s);
      if (!b || b->empty()) break;
      got.insert(got.end(), b->begin(), b->end());
    }
    s.reset();
  });
  Tunnel t;
  ASSERT_EQ(t.start("aes-128-cfb", 300, 300, true), "");
  // Several connections, since where the server stands when the reset comes is a race. A
  // reset that comes before the server has seen its connect succeed fails the dial, whose
  // client is closed as every failed dial's is (plainly, unless its unread bytes make that a
  // reset); each of those is logged. Every clean end must be one of them.
  int resets = 0, cleanEnds = 0;
  const int connections = 24;
  for (int i = 0; i < connections; ++i) {
    Socket s = socksConnect(t.localPort, socksRequestIPv4("127.0.0.1", origin.port()));
    ASSERT_TRUE(s.ok()) << t.logs();
    std::string end = uploadThenEnd(s, pattern(static_cast<uint64_t>(i), c.upload));
    resets += end == "reset";
    cleanEnds += end == "end of stream";
  }
  std::string log = t.server->out();
  int failedDials = 0;
  for (size_t at = 0; (at = log.find("error connecting to", at)) != std::string::npos; ++at)
    ++failedDials;
  EXPECT_LE(cleanEnds, failedDials) << t.logs();
  EXPECT_EQ(resets + cleanEnds, connections) << t.logs();
}

INSTANTIATE_TEST_SUITE_P(Uploads, ResetTravels,
                         ::testing::Values(ResetAt{"OriginResetsAtOnce", 0, 64 << 10},
                                           ResetAt{"OriginResetsMidUpload", 100 << 10, 2 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
