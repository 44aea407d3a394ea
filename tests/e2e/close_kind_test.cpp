// How the end of one side of a proxied connection reaches the other through the real programs:
// a reset arrives as a reset after every byte sent before it, an orderly close and the idle
// time-out as an orderly close.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <future>
#include <thread>

#include "support/programs.hpp"

using namespace murkwire::testing;

namespace {

// How a reader's connection ended.
enum class End { clean, reset, other, stillOpen };

const char* endText(End e) {
  switch (e) {
    case End::clean:
      return "end of stream";
    case End::reset:
      return "reset";
    case End::other:
      return "another error";
    case End::stillOpen:
      return "still open";
  }
  return "?";
}

struct Ending {
  Bytes data;
  End end = End::stillOpen;
};

// Reads until the connection ends or the limit passes.
Ending readToEnd(Socket& s, Ms limit = 20s) {
  Ending e;
  auto until = std::chrono::steady_clock::now() + limit;
  Bytes buf(65536);
  for (;;) {
    auto left = std::chrono::duration_cast<Ms>(until - std::chrono::steady_clock::now());
    pollfd p{s.fd(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return e;
    ssize_t n = ::recv(s.fd(), buf.data(), buf.size(), 0);
    if (n > 0) {
      e.data.insert(e.data.end(), buf.begin(), buf.begin() + n);
      continue;
    }
    e.end = n == 0 ? End::clean : errno == ECONNRESET ? End::reset : End::other;
    return e;
  }
}

// What one side does once the proxied connection is open: send some bytes, then close, reset,
// or read to the end; a side that sends nothing and reads stays silent until the other ends.
struct Act {
  enum Then { close, reset, read } then = read;
  size_t send = 0;
};

// Sends a's bytes, then closes or resets once the peer's kernel has acknowledged them all (a
// reset discards what is still queued), or reads to the end.
Ending perform(Socket& s, const Act& a, uint64_t seed) {
  if (a.send > 0 && !s.sendAll(pattern(seed, a.send))) return {{}, End::other};
  if (a.then == Act::read) return readToEnd(s);
  auto until = std::chrono::steady_clock::now() + 20s;
  int queued = 1;
  while (::ioctl(s.fd(), SIOCOUTQ, &queued) == 0 && queued > 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
  if (a.then == Act::reset) {
    s.reset();
  } else {
    s.close();
  }
  return {};
}

struct CloseCase {
  const char* name;
  Act origin, client;
  int localTimeout;
  End readerSees;  // how the connection of each side that reads ends
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseKind : public ::testing::TestWithParam<CloseCase> {};

// More than every socket buffer on the way holds, so that the reset of a side meets bytes still
// queued at each hop.
constexpr size_t bulk = (12u << 20) + 4099;

TEST_P(CloseKind, ReachesTheOtherSide) {
  const CloseCase& c = GetParam();
  std::promise<Ending> originEnd;
  FakeServer origin([&](Socket& s) { originEnd.set_value(perform(s, c.origin, 11)); });
  Tunnel t;
  ASSERT_EQ(t.start("aes-128-ctr", 0, c.localTimeout), "");

  Socket s = socksConnect(t.localPort, socksRequestIPv4("127.0.0.1", origin.port()));
  ASSERT_TRUE(s.ok()) << t.logs();
  // A client that reads starts late, so that the bytes pile up in the buffers on the way.
  if (c.client.then == Act::read) std::this_thread::sleep_for(300ms);
  Ending client = perform(s, c.client, 22);
  auto fromOrigin = originEnd.get_future();
  ASSERT_EQ(fromOrigin.wait_for(30s), std::future_status::ready) << t.logs();
  Ending atOrigin = fromOrigin.get();

  auto check = [&](const char* who, const Ending& got, const Act& sender, uint64_t seed,
                   End expected) {
    EXPECT_EQ(endText(got.end), std::string(endText(expected))) << who << "\n" << t.logs();
    ASSERT_EQ(got.data.size(), sender.send) << who;
    EXPECT_TRUE(got.data == pattern(seed, sender.send)) << who << " got other bytes";
  };
  if (c.client.then == Act::read) check("client", client, c.origin, 11, c.readerSees);
  if (c.origin.then == Act::read) check("origin", atOrigin, c.client, 22, c.readerSees);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CloseKind,
    ::testing::Values(CloseCase{"OriginResetsMidDownload", {Act::reset, bulk}, {}, 300, End::reset},
                      CloseCase{
                          "OriginClosesAfterDownload", {Act::close, bulk}, {}, 300, End::clean},
                      CloseCase{"ClientResetsMidUpload", {}, {Act::reset, bulk}, 300, End::reset},
                      CloseCase{"ClientClosesAfterUpload", {}, {Act::close, bulk}, 300, End::clean},
                      CloseCase{"IdleTimeOut", {}, {}, 1, End::clean}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
