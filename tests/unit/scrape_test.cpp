// The metrics endpoint: the listening address of -metrics, the answer to each kind of request,
// its slots under idle connections on loopback, and the registry's per-port counters.
#include "murkwire-server/scrape.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "murkwire-server/metrics.hpp"
#include "support/net_helpers.hpp"

namespace murkwire::server {
namespace {

TEST(MetricsAddress, LoopbackUnlessAnAddressIsGiven) {
  struct Case {
    const char* text;
    const char* addr;  // empty: an error
  } cases[] = {
      {"9100", "127.0.0.1:9100"},
      {":9100", "127.0.0.1:9100"},
      {"0.0.0.0:9100", "0.0.0.0:9100"},
      {"[::1]:9100", "[::1]:9100"},
      {"localhost:9100", "localhost:9100"},
      {"0", ""},
      {"65536", ""},
      {"127.0.0.1:", ""},
      {"::1:9100", ""},
      {"+9100", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [addr, err] = metricsListenAddr(c.text);
    if (*c.addr) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(addr, c.addr);
    } else {
      ASSERT_TRUE(err);
      // rfind with position 0 can match at the start alone, so this is a prefix test. The reason
      // that follows the quoted text and colon is left open.
      EXPECT_EQ(err.message().rfind("invalid metrics address \"" + std::string(c.text) + "\": ", 0),
                0u)
          << err.message();
    }
  }
}

TEST(MetricsEndpoint, AnswersOnlyGetAndHeadOfMetrics) {
  struct Case {
    const char* request;
    const char* status;
    bool body;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", false},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", true},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", true},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
      {"\x16\x03\x01 binary\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The answer is built straight from the request text, so these cases need no socket.
    const std::string r = metricsResponse(c.request);
    EXPECT_EQ(r.rfind(c.status, 0), 0u) << r;
    const size_t headEnd = r.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    const std::string body = r.substr(headEnd + 4);
    EXPECT_EQ(!body.empty(), c.body);
    // HEAD tells the length of what GET would send.
    const size_t len = r.find("Content-Length: ");
    // Has to end the test when the header is absent: npos + 16 would wrap round to 15 and the
    // length would be read from the wrong place.
    ASSERT_NE(len, std::string::npos);
    if (c.body) {
      // "Content-Length: " is 16 characters long, and stoul stops at the carriage return after the
      // digits. HEAD has no body to compare with, so there the header's presence is enough.
      EXPECT_EQ(std::stoul(r.substr(len + 16)), body.size());
    }
  }
  EXPECT_NE(metricsResponse("GET /metrics HTTP/1.1\r\n\r\n")
                .find("Content-Type: text/plain; version=0.0.4"),
            std::string::npos);
}

TEST(MetricsRegistry, PortsKeepTheirCountersUntilDropped) {
  Metrics m;
  auto a = m.port(8388);
  a->accept();
  // The two byte counts differ so that swapped directions would show: the 4 must come back below
  // as "down".
  a->end(End::refused, 3, 4);
  EXPECT_EQ(m.port(8388), a);  // a reload that keeps the port keeps its counts
  m.addGauge("murkwire_test_fill", "A test gauge.", [] { return 0.25; });
  std::string text = m.render();
  EXPECT_NE(text.find("murkwire_port_connections_ended_total{port=\"8388\",end=\"refused\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("murkwire_port_bytes_total{port=\"8388\",direction=\"down\"} 4\n"),
            std::string::npos);
  EXPECT_NE(text.find("# TYPE murkwire_test_fill gauge\nmurkwire_test_fill 0.25\n"),
            std::string::npos);
  // The expected text stops at the space before the value, because this test does not set how many
  // log lines were dropped.
  EXPECT_NE(text.find("# TYPE murkwire_log_dropped_lines_total counter\n"
                      "murkwire_log_dropped_lines_total "),
            std::string::npos);
  // An empty list keeps no port. Asking for 8388 afterwards must make new counters, not hand back
  // the ones that a still refers to.
  m.keepPorts({});
  EXPECT_EQ(m.render().find("port=\"8388\""), std::string::npos);
  EXPECT_NE(m.port(8388), a);
}

TEST(MetricsEndpoint, WarnsOfAnyAddressButLoopback) {
  struct Case {
    const char* addr;
    const char* warning;  // empty: none
  } cases[] = {
      {"127.0.0.1", ""},
      {"127.3.2.1", ""},
      {"::1", ""},
      {"::ffff:127.0.0.1", ""},
      {"0.0.0.0",
       "warning: metrics served on 0.0.0.0:9100, which is not a loopback address: anyone who can "
       "reach it can read them"},
      {"::",
       "warning: metrics served on [::]:9100, which is not a loopback address: anyone who "
       "can reach it can read them"},
      {"192.0.2.7",
       "warning: metrics served on 192.0.2.7:9100, which is not a loopback address: "
       "anyone who can reach it can read them"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(metricsExposureWarning({asio::ip::make_address(c.addr), 9100}), c.warning) << c.addr;
}

// The endpoint on a free loopback port, served by a thread of its own while the fixture lives.
struct Endpoint {
  asio::io_context ctx;
  // Stays 0 when no try could listen, so the tests assert on it before they connect.
  uint16_t port = 0;
  std::thread runner;

  // Another process can take the port between freePort and the listen, hence up to five tries.
  // Serving is set up before the thread starts, since run() returns at once on a context that has
  // no work.
  Endpoint() {
    for (int tries = 0; tries < 5 && !port; tries++) {
      const uint16_t p = testing::freePort();
      if (!serveMetrics(ctx, "127.0.0.1:" + std::to_string(p))) port = p;
    }
    runner = std::thread([this] { ctx.run(); });
  }
  // The endpoint's pending work would keep run() going, so stop comes first. The join must be over
  // before ctx is destroyed, and destroying a thread that is still joinable would end the process.
  ~Endpoint() {
    ctx.stop();
    runner.join();
  }
};

// A connection to the endpoint from source (a loopback address); -1 when source cannot be bound.
int connectFrom(const std::string& source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(port);
  // from keeps port 0, so the kernel picks a free source port and many connections can share one
  // source address. connect can succeed before the endpoint accepts, as the kernel completes the
  // handshake for the listen queue.
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What fd receives until the endpoint closes it, or for at most limit.
std::string readToEnd(int fd, std::chrono::milliseconds limit) {
  // One deadline for the whole read: each poll gets just the time left, so data that trickles in
  // cannot stretch the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string got;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The check for no time left must come before poll, which takes a negative time-out as "wait
    // for ever".
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    // A close (0) and an error such as a reset (-1) both end the read, and what came before is
    // still returned. The caller cannot tell them from a time-out.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The status line the endpoint answers a scrape from source with; empty when it gave none.
std::string scrape(const std::string& source, uint16_t port) {
  const int fd = connectFrom(source, port);
  if (fd < 0) return "";
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: murkwire\r\n\r\n";
  std::string got;
  if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()))
    got = readToEnd(fd, std::chrono::seconds(10));
  close(fd);
  // Without a line end, find gives npos and substr returns all of got, so an empty answer stays
  // empty.
  return got.substr(0, got.find("\r\n"));
}

std::vector<std::string> loopbackSources(int from, int n) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; i++) out.push_back("127.0.0." + std::to_string(i));
  return out;
}

// The cases hold 20, 32, 32 and 40 idle connections. In all but the second, the scraper's own
// source holds some of them, so a scrape must get through even when its own address is crowded.
TEST(MetricsEndpoint, IdleConnectionsCannotShutAScrapeOut) {
  struct Case {
    const char* name;
    std::vector<std::string> idleFrom;
    int idleEach;
    const char* scrapeFrom;
  } cases[] = {
      {"twenty from the scraper's own source", {"127.0.0.1"}, 20, "127.0.0.1"},
      {"four from each of eight other sources", loopbackSources(2, 8), 4, "127.0.0.1"},
      {"from a source that holds its share", loopbackSources(2, 8), 4, "127.0.0.2"},
      {"twenty from each of two sources", loopbackSources(2, 2), 20, "127.0.0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new endpoint for each case, so that no slot is still taken by the case before.
    Endpoint ep;
    ASSERT_NE(ep.port, 0);
    std::vector<int> idle;
    // Once one connection fails this stays false and the inner loop opens no more, for the
    // remaining sources too.
    bool bound = true;
    for (const std::string& source : c.idleFrom)
      for (int i = 0; i < c.idleEach && bound; i++) {
        const int fd = connectFrom(source, ep.port);
        bound = fd >= 0;
        if (bound) idle.push_back(fd);
      }
    if (bound) {
      // Accepted after every idle one, which all arrived before it.
      EXPECT_EQ(scrape(c.scrapeFrom, ep.port), "HTTP/1.1 200 OK");
    } else {
      std::printf("skipped: this loopback cannot be bound at other 127/8 addresses\n");
    }
    // Closed after the scrape, since the idle connections must hold their places while it runs.
    for (int fd : idle) close(fd);
  }
}

TEST(MetricsEndpoint, ASourceThatFloodsClosesOnlyItsOwnRequests) {
  Endpoint ep;
  ASSERT_NE(ep.port, 0);
  // A scraper whose request is half sent when the flood comes.
  const int scraper = connectFrom("127.0.0.1", ep.port);
  ASSERT_GE(scraper, 0);
  const std::string first = "GET /metrics HTTP/1.1\r\n", rest = "Host: murkwire\r\n\r\n";
  // The endpoint closes a head that stays unfinished, as the last test here checks, so nothing
  // slow may come between this write and the one that sends the rest.
  ASSERT_EQ(write(scraper, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::vector<int> flood;
  for (int i = 0; i < 40; i++) {
    const int fd = connectFrom("127.0.0.2", ep.port);
    if (fd < 0) break;
    flood.push_back(fd);
  }
  if (flood.empty()) GTEST_SKIP() << "this loopback cannot be bound at 127.0.0.2";
  // The last of the flood is accepted after the rest: once it is closed or held, all were seen.
  ASSERT_EQ(write(flood.back(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(write(flood.back(), rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  // 15 is the length of "HTTP/1.1 200 OK". On an empty answer substr gives an empty string, which
  // fails the comparison without throwing.
  EXPECT_EQ(readToEnd(flood.back(), std::chrono::seconds(10)).substr(0, 15), "HTTP/1.1 200 OK");
  // Had the flood pushed the scraper out, its connection would be closed by now and no status line
  // would follow.
  ASSERT_EQ(write(scraper, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  const std::string got = readToEnd(scraper, std::chrono::seconds(10));
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK");
  close(scraper);
  for (int fd : flood) close(fd);
}

TEST(MetricsEndpoint, ScrapesGetThroughWhileIdleConnectionsAreRefilled) {
  Endpoint ep;
  ASSERT_NE(ep.port, 0);
  std::vector<std::string> sources = loopbackSources(2, 8);
  // The last address stands for all eight: if it cannot be bound, the refilling comes from the
  // scraper's own address.
  if (const int probe = connectFrom(sources.back(), ep.port); probe >= 0)
    close(probe);
  else
    sources = {"127.0.0.1"};
  std::atomic<bool> stop = false;
  std::atomic<int> opened = 0;
  std::thread refill([&] {
    std::deque<int> held;  // the newest 64, so that the test's own descriptors last
    for (size_t i = 0; !stop; i++) {
      const int fd = connectFrom(sources[i % sources.size()], ep.port);
      if (fd >= 0) {
        held.push_back(fd);
        // Counts connections ever opened, not those held, so the main thread can wait until the
        // refilling is well under way.
        ++opened;
      }
      if (held.size() > 64) {
        close(held.front());
        held.pop_front();
      }
    }
    for (int fd : held) close(fd);
  });
  while (opened < 64) std::this_thread::yield();
  int answered = 0;
  // Each comparison adds 1 or 0, and a scrape ends before the next begins.
  for (int i = 0; i < 12; i++) answered += scrape("127.0.0.1", ep.port) == "HTTP/1.1 200 OK";
  // The thread uses ep and these locals by reference, so it must be joined before they go. For the
  // same reason no fatal assertion may stand between its start and the join.
  stop = true;
  refill.join();
  EXPECT_EQ(answered, 12);
}

TEST(MetricsEndpoint, ARequestHeadNotInWithinASecondIsClosedUnanswered) {
  for (const char* sent : {"", "GET /metrics HTTP/1.1\r\nHost: murk"}) {
    SCOPED_TRACE(sent);
    Endpoint ep;
    ASSERT_NE(ep.port, 0);
    const int fd = connectFrom("127.0.0.1", ep.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, sent, strlen(sent)), static_cast<ssize_t>(strlen(sent)));
    const auto start = std::chrono::steady_clock::now();
    // The endpoint ends it: the read sees the close well before this limit ends it.
    EXPECT_EQ(readToEnd(fd, std::chrono::seconds(10)), "");
    // readToEnd returns "" for a close and for a time-out alike, so the elapsed time tells them
    // apart. Four seconds leaves slack for a slow machine yet stays well under the read's ten.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    close(fd);
  }
}

}  // namespace
}  // namespace murkwire::server
