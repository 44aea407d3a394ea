// The read time-out through the real programs: an idle connection is cut at either end, a
// connection that carries data one way is not, and -t 0 means no time-out.
#include <gtest/gtest.h>

#include "support/origin.hpp"
#include "support/programs.hpp"

using namespace murkwire::testing;

namespace {

// A proxied connection to the echo origin, shown to work by one round trip.
Socket echoConnection(Tunnel& t, EchoOrigin& echo) {
  Socket s = socksConnect(t.localPort, socksRequestIPv4("127.0.0.1", echo.port()));
  if (!s.ok() || !s.sendAll("ping") || s.recvExact(4) != Bytes{'p', 'i', 'n', 'g'}) return Socket();
  return s;
}

struct IdleCase {
  const char* name;
  int localTimeout, serverTimeout;
};
void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class IdleCut : public ::testing::TestWithParam<IdleCase> {};

// Neither direction carries a byte: the end with -t 1 cuts the connection after a second, and
// both the client and the origin see their connection end.
TEST_P(IdleCut, BothDirectionsClose) {
  EchoOrigin echo;
  Tunnel t;
  ASSERT_EQ(t.start("aes-128-ctr", GetParam().serverTimeout, GetParam().localTimeout), "");
  Socket s = echoConnection(t, echo);
  ASSERT_TRUE(s.ok()) << t.logs();

  auto idleSince = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.waitClosed(10s)) << t.logs();
  EXPECT_GE(std::chrono::steady_clock::now() - idleSince, 900ms);
  EXPECT_TRUE(echo.waitEnded(1, 10s)) << t.logs();
}

INSTANTIATE_TEST_SUITE_P(Ends, IdleCut,
                         ::testing::Values(IdleCase{"Local", 1, 0}, IdleCase{"Server", 0, 1},
                                           IdleCase{"Both", 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// With -t 0 at both ends an idle connection stays open and usable.
TEST(NoTimeout, IdleConnectionStaysOpen) {
  EchoOrigin echo;
  Tunnel t;
  ASSERT_EQ(t.start("aes-128-ctr", 0, 0), "");
  Socket s = echoConnection(t, echo);
  ASSERT_TRUE(s.ok()) << t.logs();

  EXPECT_FALSE(s.recvSome(1, 3500ms).has_value()) << "the idle connection ended\n" << t.logs();
  ASSERT_TRUE(s.sendAll("again"));
  EXPECT_EQ(s.recvExact(5), (Bytes{'a', 'g', 'a', 'i', 'n'}));
  EXPECT_EQ(echo.ended(), 0);
}

// A transfer of about 4 s at a slow steady rate with -t 1 at both ends, while the other
// direction stays silent all along, completes whole.
constexpr size_t slowChunk = 8192, slowChunks = 40;
constexpr size_t slowSize = slowChunk * slowChunks;

TEST(BusyConnection, SlowDownloadWithSilentClient) {
  HttpOrigin origin;
  Tunnel t;
  ASSERT_EQ(t.start("salsa20", 1, 1), "");
  std::string path = t.dir.file("slow.bin");
  auto start = std::chrono::steady_clock::now();
  CurlResult r = curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(t.localPort), "-o", path,
                       "http://localhost:" + std::to_string(origin.port()) + "/slow/" +
                           std::to_string(slowSize) + "/" + std::to_string(slowChunk) + "/100/9"},
                      60s);
  EXPECT_EQ(r.status, 0) << r.err << t.logs();
  EXPECT_EQ(fileSha256(path), sha256OfPattern(9, slowSize));
  // The transfer did outlast the time-out several times over.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
}

TEST(BusyConnection, SlowUploadWithSilentOrigin) {
  HttpOrigin origin;
  Tunnel t;
  ASSERT_EQ(t.start("salsa20", 1, 1), "");
  Bytes body = pattern(11, slowSize);
  std::string path = t.dir.write("slow-up.bin", body);
  auto start = std::chrono::steady_clock::now();
  // No "Expect: 100-continue", so that the origin sends nothing until the body is in.
  CurlResult r =
      curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(t.localPort), "--limit-rate",
            std::to_string(slowSize / 4), "-H", "Expect:", "--data-binary", "@" + path,
            "http://localhost:" + std::to_string(origin.port()) + "/upload"},
           60s);
  EXPECT_EQ(r.status, 0) << r.err << t.logs();
  EXPECT_EQ(r.out, sha256Hex(body) + " " + std::to_string(slowSize) + "\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
