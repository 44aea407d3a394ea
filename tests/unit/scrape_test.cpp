// The metrics endpoint's pieces: the listening address of -metrics, the answer to each kind of
// request, and the registry's per-port counters kept and forgotten across reloads.
#include "murkwire-server/scrape.hpp"

#include <gtest/gtest.h>

#include "murkwire-server/metrics.hpp"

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
    const std::string r = metricsResponse(c.request);
    EXPECT_EQ(r.rfind(c.status, 0), 0u) << r;
    const size_t headEnd = r.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    const std::string body = r.substr(headEnd + 4);
    EXPECT_EQ(!body.empty(), c.body);
    // HEAD tells the length of what GET would send.
    const size_t len = r.find("Content-Length: ");
    ASSERT_NE(len, std::string::npos);
    if (c.body) {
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
  m.keepPorts({});
  EXPECT_EQ(m.render().find("port=\"8388\""), std::string::npos);
  EXPECT_NE(m.port(8388), a);
}

}  // namespace
}  // namespace murkwire::server
