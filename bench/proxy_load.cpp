// Load tool for the whole proxy: starts murkwire-server and murkwire-local on loopback (or uses
// running ones) and measures bulk throughput per method, connections per second, and the
// resident memory of both programs with many idle proxied connections open.
//
//   proxy_load [--methods all|m1,m2] [--bulk-mib 128] [--conns 5000] [--seconds 2]
//              [--concurrency 64] [--method aes-256-cfb] [--timeout 0]
//              [--local-port P [--local-pid PID] [--server-pid PID]]
//
// --method picks the method of the connection-rate and memory runs. With --local-port the
// programs already running behind that port are used (the server started with -allow-private,
// since the origins live on loopback; --method then only labels the figures), and memory is
// read only for the PIDs given. --timeout is the programs' read time-out (-t) in seconds; 0,
// the default, arms no read deadline at all.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/origin.hpp"
#include "support/programs.hpp"

using namespace murkwire::testing;
using asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

const std::vector<std::string> allMethods = {
    "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",   "aes-128-ctr", "aes-192-ctr",
    "aes-256-ctr", "des-cfb",     "bf-cfb",        "cast5-cfb",   "rc4-md5",
    "rc4-md5-6",   "chacha20",    "chacha20-ietf", "salsa20"};

struct Options {
  std::vector<std::string> methods = allMethods;
  size_t bulkMiB = 128;
  int conns = 5000;
  double seconds = 2;
  int concurrency = 64;
  uint16_t localPort = 0;
  int localPid = 0, serverPid = 0;
  std::string method = "aes-256-cfb";
  int timeout = 0;
};

// Sends a fixed block for ever (until the client goes), or reads and drops everything.
class Source : public LoopbackService {
 public:
  Source() {
    start([](tcp::socket s) -> asio::awaitable<void> {
      std::vector<uint8_t> block(65536);
      fillPattern(1, 0, block);
      for (;;) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(block), tuple);
        if (ec) co_return;
      }
    });
  }
  ~Source() override { stop(); }
};

class Sink : public LoopbackService {
 public:
  Sink() {
    start([](tcp::socket s) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
        if (ec) co_return;
      }
    });
  }
  ~Sink() override { stop(); }
};

// Opens a proxied connection to 127.0.0.1:dest through the SOCKS5 proxy on proxyPort.
asio::awaitable<asio::error_code> socksOpen(tcp::socket& s, uint16_t proxyPort, uint16_t dest) {
  auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), proxyPort}, tuple);
  if (ec) co_return ec;
  uint8_t greeting[] = {5, 1, 0};
  uint8_t reply[10];
  auto [e1, n1] = co_await asio::async_write(s, asio::buffer(greeting), tuple);
  if (e1) co_return e1;
  auto [e2, n2] = co_await asio::async_read(s, asio::buffer(reply, 2), tuple);
  if (e2) co_return e2;
  Bytes req = socksRequestIPv4("127.0.0.1", dest);
  auto [e3, n3] = co_await asio::async_write(s, asio::buffer(req), tuple);
  if (e3) co_return e3;
  auto [e4, n4] = co_await asio::async_read(s, asio::buffer(reply, 10), tuple);
  if (e4) co_return e4;
  if (reply[1] != 0) co_return asio::error::connection_refused;
  co_return asio::error_code{};
}

// MB/s (10^6 bytes per second) of one connection moving bytes one way through the proxy.
double bulk(uint16_t proxyPort, uint16_t dest, size_t bytes, bool download) {
  asio::io_context ctx;
  double mbps = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        tcp::socket s(ctx);
        if (co_await socksOpen(s, proxyPort, dest)) co_return;
        std::vector<uint8_t> buf(65536);
        fillPattern(2, 0, buf);
        auto t0 = SteadyClock::now();
        size_t done = 0;
        while (done < bytes) {
          size_t len = std::min(buf.size(), bytes - done);
          auto [ec, n] = download
                             ? co_await s.async_read_some(asio::buffer(buf.data(), len), tuple)
                             : co_await s.async_write_some(asio::buffer(buf.data(), len), tuple);
          if (ec) break;
          done += n;
        }
        double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        if (done == bytes) mbps = static_cast<double>(bytes) / secs / 1e6;
      },
      asio::detached);
  ctx.run_for(std::chrono::minutes(2));
  return mbps;
}

// Proxied connections opened, used for a one-byte round trip and closed, by `concurrency`
// loops for `seconds`: connections per second and the failures.
std::pair<double, int> connectionRate(uint16_t proxyPort, uint16_t echoPort, int concurrency,
                                      double seconds) {
  asio::io_context ctx;
  int done = 0, failed = 0;
  const auto length = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  auto end = SteadyClock::now() + length;
  auto loop = [&]() -> asio::awaitable<void> {
    while (SteadyClock::now() < end) {
      tcp::socket s(ctx);
      uint8_t b = 'x';
      if (co_await socksOpen(s, proxyPort, echoPort)) {
        failed++;
        continue;
      }
      auto [w, wn] = co_await asio::async_write(s, asio::buffer(&b, 1), tuple);
      auto [r, rn] = co_await asio::async_read(s, asio::buffer(&b, 1), tuple);
      if (w || r)
        failed++;
      else
        done++;
    }
  };
  auto t0 = SteadyClock::now();
  for (int i = 0; i < concurrency; i++) asio::co_spawn(ctx, loop(), asio::detached);
  ctx.run_for(length + std::chrono::seconds(30));
  double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  return {done / secs, failed};
}

long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Opens n proxied connections to the echo origin, each shown to work by a round trip, and
// holds them open while report() runs.
int holdIdle(uint16_t proxyPort, uint16_t echoPort, int n, const std::function<void()>& report) {
  asio::io_context ctx;
  std::vector<std::unique_ptr<tcp::socket>> socks;
  int open = 0, pending = n;
  auto one = [&](tcp::socket& s) -> asio::awaitable<void> {
    uint8_t b = 'i';
    if (!co_await socksOpen(s, proxyPort, echoPort)) {
      auto [w, wn] = co_await asio::async_write(s, asio::buffer(&b, 1), tuple);
      auto [r, rn] = co_await asio::async_read(s, asio::buffer(&b, 1), tuple);
      if (!w && !r) open++;
    }
    if (--pending == 0) ctx.stop();
  };
  // Opened in batches so that the listen queues never overflow.
  for (int i = 0; i < n; i++) {
    socks.push_back(std::make_unique<tcp::socket>(ctx));
    asio::co_spawn(ctx, one(*socks.back()), asio::detached);
    if (i % 500 == 499) {
      ctx.restart();
      ctx.run_for(std::chrono::milliseconds(50));
    }
  }
  ctx.restart();
  if (pending > 0) ctx.run_for(std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let both programs settle
  report();
  return open;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--methods") {
      std::string v = val();
      if (v != "all") {
        o.methods.clear();
        std::stringstream ss(v);
        for (std::string m; std::getline(ss, m, ',');) o.methods.push_back(m);
      }
    } else if (a == "--bulk-mib") {
      o.bulkMiB = std::stoul(val());
    } else if (a == "--conns") {
      o.conns = std::stoi(val());
    } else if (a == "--seconds") {
      o.seconds = std::stod(val());
    } else if (a == "--concurrency") {
      o.concurrency = std::stoi(val());
    } else if (a == "--local-port") {
      o.localPort = static_cast<uint16_t>(std::stoi(val()));
    } else if (a == "--local-pid") {
      o.localPid = std::stoi(val());
    } else if (a == "--server-pid") {
      o.serverPid = std::stoi(val());
    } else if (a == "--method") {
      o.method = val();
    } else if (a == "--timeout") {
      o.timeout = std::stoi(val());
    } else {
      std::cerr << "unknown argument " << a << "\n";
      return false;
    }
  }
  return true;
}

// A fresh server and local end for one method, or the running ones.
struct Proxy {
  Tunnel tunnel;
  uint16_t port = 0;
  int localPid = 0, serverPid = 0;
  std::string fault;

  Proxy(const Options& o, const std::string& method) {
    if (o.localPort) {
      port = o.localPort;
      localPid = o.localPid;
      serverPid = o.serverPid;
      return;
    }
    fault = tunnel.start(method, o.timeout, o.timeout);
    port = tunnel.localPort;
    if (tunnel.local) localPid = tunnel.local->pid();
    if (tunnel.server) serverPid = tunnel.server->pid();
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return 2;
  raiseFileLimit();
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  Source source;
  Sink sink;
  EchoOrigin echo;
  const size_t bytes = o.bulkMiB << 20;

  std::printf("bulk throughput, one connection, %zu MiB each way (MB/s = 10^6 bytes/s)\n",
              o.bulkMiB);
  std::printf("%-14s %10s %10s\n", "method", "down MB/s", "up MB/s");
  for (const auto& m : o.localPort ? std::vector<std::string>{o.method} : o.methods) {
    Proxy p(o, m);
    if (!p.fault.empty()) {
      std::printf("%-14s %s\n", m.c_str(), p.fault.c_str());
      continue;
    }
    double down = bulk(p.port, source.port(), bytes, true);
    double up = bulk(p.port, sink.port(), bytes, false);
    std::printf("%-14s %10.1f %10.1f\n", m.c_str(), down, up);
    std::fflush(stdout);
  }

  {
    Proxy p(o, o.method);
    if (!p.fault.empty()) {
      std::printf("%s\n", p.fault.c_str());
      return 1;
    }
    auto [rate, failed] = connectionRate(p.port, echo.port(), o.concurrency, o.seconds);
    std::printf(
        "\nconnections/s (%s, %d loops, %.1f s, open + 1-byte echo + close): %.0f"
        " (%d failed)\n",
        o.method.c_str(), o.concurrency, o.seconds, rate, failed);
  }

  {
    // Each proxied connection costs the client's side two descriptors here (its socket and
    // the origin's) and two in each program.
    int n = std::min<long>(o.conns, static_cast<long>(rl.rlim_cur / 2) - 100);
    if (n < o.conns)
      std::printf("\n(file limit %ld: idle connections capped at %d)\n",
                  static_cast<long>(rl.rlim_cur), n);
    Proxy p(o, o.method);
    if (!p.fault.empty()) {
      std::printf("%s\n", p.fault.c_str());
      return 1;
    }
    // One connection first, so that the baseline includes what the first use sets up.
    holdIdle(p.port, echo.port(), 1, [] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long local0 = p.localPid ? rssKiB(p.localPid) : -1;
    long server0 = p.serverPid ? rssKiB(p.serverPid) : -1;
    long local1 = -1, server1 = -1;
    int open = holdIdle(p.port, echo.port(), n, [&] {
      local1 = p.localPid ? rssKiB(p.localPid) : -1;
      server1 = p.serverPid ? rssKiB(p.serverPid) : -1;
    });
    std::printf("\nidle connections open: %d of %d (%s)\n", open, n, o.method.c_str());
    auto show = [&](const char* who, long before, long after) {
      if (before < 0 || after < 0) return;
      std::printf("%-15s VmRSS %ld KiB -> %ld KiB: %.1f KiB per connection\n", who, before, after,
                  open ? static_cast<double>(after - before) / open : 0.0);
    };
    show("murkwire-local", local0, local1);
    show("murkwire-server", server0, server1);
  }
  return 0;
}
