// Load tool for the whole proxy: starts murkwire-server and murkwire-local on loopback (or uses
// running ones) and measures bulk throughput per method beside a naive relay, the round-trip
// latency of 1-byte messages, connections per second, and the resident memory of both programs
// with many idle proxied connections open.
//
//   proxy_load [--methods all|m1,m2] [--bulk-mib 128] [--streams 1] [--repeat 3]
//              [--latency 10000] [--conns 5000] [--bursts 1] [--settle 2] [--seconds 2]
//              [--concurrency 64]
//              [--client-threads 1] [--rate-bytes 1]
//              [--method aes-256-cfb] [--timeout 0] [--only bulk,latency,rate,idle,refusals]
//              [--proxy-cpus 12-14] [--server-cpus 10-11] [--no-naive | --naive-plain]
//              [--direct]
//              [--local-port P [--local-pid PID] [--server-pid PID]]
//              [--local-bin PATH] [--server-bin PATH]
//
// The naive relay is `loopback_relay --naive-socks`: blocking threads, 4108-byte pieces, no
// TCP_NODELAY, placed where murkwire-local is: in front of the same murkwire-server with the
// same method (or, with --naive-plain, with no tunnel behind it at all). Bulk figures are
// medians of --repeat runs, murkwire and the naive relay taking turns, each beside the CPU time
// (user + system) its processes used per GB moved, which is steadier than MB/s on a shared
// machine; "x CPU" compares murkwire-local's with the naive relay's. --direct adds, in the same
// rounds, the same transfer from the client straight to the origin over loopback, and the chain's
// MB/s as a fraction of it ("x direct"). --streams moves that many
// connections at once and reports their aggregate. --proxy-cpus pins murkwire-local and the
// naive relay, --server-cpus murkwire-server (this tool and its origins stay where taskset put
// them). --method picks the method of the latency, connection-rate and
// memory runs; --client-threads spreads the connection-rate loops over that many threads, and
// --rate-bytes sets how many bytes each of those connections sends and gets back. "refusals"
// (only when asked for) measures how fast murkwire-server refuses connections straight to it
// whose header does not parse, as most of a stranger's bytes do. With
// --local-port the programs already running behind that port are used (the
// server started with -allow-private, since the origins live on loopback; --method then only
// labels the figures), and memory and CPU are read only for the PIDs given. --timeout is the
// programs' read time-out (-t) in seconds; 0, the default, arms no read deadline at all.
// --bursts opens and closes the idle connections that many times; each burst's figures end
// with the memory --settle seconds after its connections closed (what the programs keep).
// --local-bin and --server-bin run other builds of the two programs (another checkout's, to
// compare two versions with the same tool) instead of this build's own. Every run prints the load
// averages and the CPU steal at its start and end, and the spread of the direct reference's
// rounds; a run whose 1-minute load average passed a quarter of the CPUs is marked busy.
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// The programs the tunnel helpers start: this build's unless the options name others.
std::string benchLocalBin = MURKWIRE_LOCAL_BIN;
std::string benchServerBin = MURKWIRE_SERVER_BIN;
#undef MURKWIRE_LOCAL_BIN
#undef MURKWIRE_SERVER_BIN
#define MURKWIRE_LOCAL_BIN benchLocalBin
#define MURKWIRE_SERVER_BIN benchServerBin

#include "murkwire/encrypt/cipher.hpp"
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
  int bursts = 1;
  double settle = 2;
  double seconds = 2;
  int concurrency = 64;
  int clientThreads = 1;
  uint16_t localPort = 0;
  int localPid = 0, serverPid = 0;
  std::string method = "aes-256-cfb";
  int timeout = 0;
  int streams = 1;
  int repeat = 3;
  int latency = 10000;
  int rateBytes = 1;
  std::string only = "bulk,latency,rate,idle";
  std::string proxyCpus, serverCpus;
  bool naive = true, naivePlain = false;
  bool direct = false;
  bool wants(const std::string& section) const {
    return ("," + only + ",").find("," + section + ",") != std::string::npos;
  }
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

// Opens a proxied connection to 127.0.0.1:dest through the SOCKS5 proxy on proxyPort. The
// socket is made close-on-exec (Asio's own open cannot ask for it), so that a program this tool
// starts while connections are open holds none of them.
asio::awaitable<asio::error_code> socksOpen(tcp::socket& s, uint16_t proxyPort, uint16_t dest) {
  if (!s.is_open()) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) co_return asio::error_code(errno, asio::error::get_system_category());
    asio::error_code ec;
    s.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return ec;
    }
  }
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

// MB/s (10^6 bytes per second) of one connection moving bytes one way through the proxy, or
// with proxyPort 0 straight to the origin.
double bulk(uint16_t proxyPort, uint16_t dest, size_t bytes, bool download) {
  asio::io_context ctx;
  double mbps = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        tcp::socket s(ctx);
        asio::error_code ec;
        if (proxyPort) {
          ec = co_await socksOpen(s, proxyPort, dest);
        } else {
          std::tie(ec) = co_await s.async_connect({asio::ip::address_v4::loopback(), dest}, tuple);
        }
        if (ec) {
          std::fprintf(stderr, "bulk: connection failed: %s\n", ec.message().c_str());
          co_return;
        }
        std::vector<uint8_t> buf(65536);
        fillPattern(2, 0, buf);
        auto t0 = SteadyClock::now();
        size_t done = 0;
        while (done < bytes) {
          size_t len = std::min(buf.size(), bytes - done);
          auto [ec, n] = download
                             ? co_await s.async_read_some(asio::buffer(buf.data(), len), tuple)
                             : co_await s.async_write_some(asio::buffer(buf.data(), len), tuple);
          if (ec) {
            std::fprintf(stderr, "bulk: %s after %zu bytes\n", ec.message().c_str(), done);
            break;
          }
          done += n;
        }
        double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        if (done == bytes) mbps = static_cast<double>(bytes) / secs / 1e6;
      },
      asio::detached);
  ctx.run_for(std::chrono::minutes(2));
  return mbps;
}

// Proxied connections opened, used for a round trip of `bytes` and closed, by `concurrency`
// loops for `seconds`, spread over `threads` threads (each with its own event loop, so that
// the tool is not what bounds the rate): connections per second and the failures.
std::pair<double, int> connectionRate(uint16_t proxyPort, uint16_t echoPort, int concurrency,
                                      double seconds, int threads, int bytes) {
  threads = std::max(1, std::min(threads, concurrency));
  std::atomic<int> done{0}, failed{0};
  const auto length = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  auto end = SteadyClock::now() + length;
  auto t0 = SteadyClock::now();
  std::vector<std::thread> running;
  for (int t = 0; t < threads; t++) {
    int loops = concurrency / threads + (t < concurrency % threads ? 1 : 0);
    running.emplace_back([&, loops] {
      asio::io_context ctx;
      auto loop = [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> b(static_cast<size_t>(bytes), 'x');
        while (SteadyClock::now() < end) {
          tcp::socket s(ctx);
          if (co_await socksOpen(s, proxyPort, echoPort)) {
            failed++;
            continue;
          }
          auto [w, wn] = co_await asio::async_write(s, asio::buffer(b), tuple);
          auto [r, rn] = co_await asio::async_read(s, asio::buffer(b), tuple);
          if (w || r)
            failed++;
          else
            done++;
        }
      };
      for (int i = 0; i < loops; i++) asio::co_spawn(ctx, loop(), asio::detached);
      ctx.run_for(length + std::chrono::seconds(30));
    });
  }
  for (auto& t : running) t.join();
  double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  return {done / secs, failed.load()};
}

// Connections straight to murkwire-server that it refuses before any dial, as it refuses most of
// what a stranger sends: an IV and a header of no known address type, made with the right
// password so that nothing is ever deciphered into an address and dialled; the sending side
// closed, then read to the server's close. Connections per second and the failures.
std::pair<double, int> refusalRate(uint16_t serverPort, const std::string& method,
                                   const std::string& password, int concurrency, double seconds,
                                   int threads) {
  auto cipher = murkwire::NewCipher(method, password);
  if (cipher.err) return {0, 1};
  auto iv = cipher.value->initEncrypt();
  std::vector<uint8_t> plain(32, 0xff), blob(iv.value.span().begin(), iv.value.span().end());
  blob.resize(iv.value.len + plain.size());
  cipher.value->encrypt({blob.data() + iv.value.len, plain.size()}, plain);

  threads = std::max(1, std::min(threads, concurrency));
  std::atomic<int> done{0}, failed{0};
  const auto length = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  auto end = SteadyClock::now() + length;
  auto t0 = SteadyClock::now();
  const tcp::endpoint server(asio::ip::address_v4::loopback(), serverPort);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; t++) {
    int loops = concurrency / threads + (t < concurrency % threads ? 1 : 0);
    running.emplace_back([&, loops] {
      asio::io_context ctx;
      auto loop = [&]() -> asio::awaitable<void> {
        uint8_t sink[64];
        while (SteadyClock::now() < end) {
          tcp::socket s(ctx);
          auto [c] = co_await s.async_connect(server, tuple);
          auto [w, wn] = c ? std::make_tuple(c, size_t{0})
                           : co_await asio::async_write(s, asio::buffer(blob), tuple);
          asio::error_code ignored;
          s.shutdown(tcp::socket::shutdown_send, ignored);
          auto [r, rn] = co_await s.async_read_some(asio::buffer(sink), tuple);
          if (c || w || r != asio::error::eof || rn != 0)
            failed++;
          else
            done++;
        }
      };
      for (int i = 0; i < loops; i++) asio::co_spawn(ctx, loop(), asio::detached);
      ctx.run_for(length + std::chrono::seconds(30));
    });
  }
  for (auto& t : running) t.join();
  double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  return {done / secs, failed.load()};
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

// User and system CPU time a process has used so far, in milliseconds.
struct CpuTime {
  double user = 0, sys = 0;
  CpuTime operator-(const CpuTime& o) const { return {user - o.user, sys - o.sys}; }
  CpuTime operator+(const CpuTime& o) const { return {user + o.user, sys + o.sys}; }
};

CpuTime cpuTime(int pid) {
  if (pid <= 0) return {};
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = all.rfind(')');
  if (at == std::string::npos) return {};
  std::istringstream in(all.substr(at + 2));
  std::string field;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; i++) in >> field;
  double ut = 0, st = 0;
  in >> ut >> st;
  double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return {ut * tick, st * tick};
}

// How busy the machine is: the load averages from /proc/loadavg and the CPU time stolen by the
// hypervisor from /proc/stat, so that a run says whether its figures can be trusted.
struct MachineLoad {
  double load[3] = {0, 0, 0};     // 1, 5 and 15 minutes
  uint64_t steal = 0, total = 0;  // ticks since boot, every CPU together
};

MachineLoad machineLoad() {
  MachineLoad m;
  std::ifstream("/proc/loadavg") >> m.load[0] >> m.load[1] >> m.load[2];
  std::ifstream stat("/proc/stat");
  std::string cpu;
  stat >> cpu;  // the first line, "cpu", is every CPU together
  // user nice system idle iowait irq softirq steal (guest time is already in user)
  for (int i = 0; i < 8 && stat; i++) {
    uint64_t t = 0;
    stat >> t;
    m.total += t;
    if (i == 7) m.steal = t;
  }
  return m;
}

// Samples the load at the start of a run, between its parts and at its end; a run is busy when a
// 1-minute load average it saw exceeded a quarter of the online CPUs.
class LoadWatch {
 public:
  LoadWatch() : cpus_(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))), start_(machineLoad()) {
    peak_ = start_.load[0];
    std::printf("machine at start: %s, steal %.1f%% since boot, %ld CPUs\n", loads(start_).c_str(),
                percent(start_.steal, start_.total), cpus_);
  }

  void sample() { peak_ = std::max(peak_, machineLoad().load[0]); }

  void finish() {
    MachineLoad end = machineLoad();
    peak_ = std::max(peak_, end.load[0]);
    std::printf("\nmachine at end: %s, steal %.1f%% during the run\n", loads(end).c_str(),
                percent(end.steal - start_.steal, end.total - start_.total));
    if (peak_ > static_cast<double>(cpus_) / 4) {
      std::printf(
          "busy: the load average reached %.2f, above a quarter of %ld CPUs (%.2f); "
          "these figures are not for the record\n",
          peak_, cpus_, static_cast<double>(cpus_) / 4);
    } else {
      std::printf("quiet: the load average stayed at or below %.2f (a quarter of %ld CPUs)\n",
                  static_cast<double>(cpus_) / 4, cpus_);
    }
  }

 private:
  static std::string loads(const MachineLoad& m) {
    char t[64];
    std::snprintf(t, sizeof t, "load average %.2f %.2f %.2f", m.load[0], m.load[1], m.load[2]);
    return t;
  }
  static double percent(uint64_t part, uint64_t whole) {
    return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0;
  }

  long cpus_;
  MachineLoad start_;
  double peak_;
};

// Pins pid (every thread of it) to the CPUs of a list such as "12-14" or "3,5".
void pin(int pid, const std::string& cpus) {
  if (pid <= 0 || cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream ss(cpus);
  for (std::string part; std::getline(ss, part, ',');) {
    size_t dash = part.find('-');
    int lo = std::stoi(part.substr(0, dash));
    int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
    for (int c = lo; c <= hi; c++) CPU_SET(c, &set);
  }
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(dir))
    sched_setaffinity(std::stoi(e.path().filename().string()), sizeof set, &set);
}

// The naive relay, started from the loopback_relay program: a naive local end in front of the
// tunnel server on serverPort, or with serverPort 0 a plain relay straight to the destination.
struct NaiveRelay {
  std::unique_ptr<Process> proc;
  uint16_t port = 0;
  std::string fault;
  NaiveRelay(uint16_t serverPort, const std::string& method, const std::string& password) {
    proc = startOnFreePort(
        LOOPBACK_RELAY_BIN,
        [&](uint16_t p) {
          std::vector<std::string> v{"--naive-socks", std::to_string(p)};
          if (serverPort)
            v.insert(v.end(), {"--server-port", std::to_string(serverPort), "--method", method,
                               "--password", password});
          return v;
        },
        "naive relay listening", &port);
    if (!proc->running()) fault = "naive relay did not start: " + proc->out() + proc->err();
  }
  int pid() const { return proc ? proc->pid() : 0; }
};

// One bulk figure: MB/s of all streams together and the CPU per GB of each measured process.
struct BulkFigure {
  double mbps = 0;
  std::vector<CpuTime> perGB;  // one per process, in ms per GB moved
  double cpuPerGB(size_t i = 0) const {
    return i < perGB.size() ? perGB[i].user + perGB[i].sys : 0;
  }
};

// `streams` connections at once, each moving `bytes` one way (one client thread each, and an
// origin thread each: dests[i] is stream i's).
BulkFigure bulkStreams(uint16_t proxyPort, const std::vector<uint16_t>& dests, size_t bytes,
                       bool download, int streams, const std::vector<int>& pids) {
  std::vector<double> each(static_cast<size_t>(streams));
  std::vector<CpuTime> c0;
  for (int pid : pids) c0.push_back(cpuTime(pid));
  auto t0 = SteadyClock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; i++)
    threads.emplace_back(
        [&, i] { each[static_cast<size_t>(i)] = bulk(proxyPort, dests[i], bytes, download); });
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  BulkFigure f;
  if (std::any_of(each.begin(), each.end(), [](double v) { return v == 0; })) return f;
  double gb = static_cast<double>(bytes) * streams / 1e9;
  f.mbps = static_cast<double>(bytes) * streams / secs / 1e6;
  for (size_t i = 0; i < pids.size(); i++) {
    CpuTime used = cpuTime(pids[i]) - c0[i];
    f.perGB.push_back({used.user / gb, used.sys / gb});
  }
  return f;
}

BulkFigure median(std::vector<BulkFigure> v) {
  auto mid = [&](auto key) {
    std::vector<double> x;
    for (const auto& f : v) x.push_back(key(f));
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  BulkFigure m;
  m.mbps = mid([](const BulkFigure& f) { return f.mbps; });
  for (size_t i = 0; i < v[0].perGB.size(); i++) {
    auto at = [i](const BulkFigure& f) { return i < f.perGB.size() ? f.perGB[i] : CpuTime{}; };
    m.perGB.push_back({mid([&](const BulkFigure& f) { return at(f).user; }),
                       mid([&](const BulkFigure& f) { return at(f).sys; })});
  }
  return m;
}

// Round trips of one byte each way over one proxied connection to the echo origin: the
// microseconds of each, sorted. Empty on failure.
std::vector<double> roundTrips(uint16_t proxyPort, uint16_t echoPort, int n) {
  asio::io_context ctx;
  tcp::socket s(ctx);
  bool opened = false;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { opened = !co_await socksOpen(s, proxyPort, echoPort); },
      asio::detached);
  ctx.run_for(std::chrono::seconds(10));
  std::vector<double> us;
  if (!opened) return us;
  s.native_non_blocking(false);
  s.set_option(tcp::no_delay(true));
  timeval limit{10, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (int i = 0; i < n; i++) {
    uint8_t b = static_cast<uint8_t>(i);
    auto t0 = SteadyClock::now();
    if (::send(s.native_handle(), &b, 1, MSG_NOSIGNAL) != 1 ||
        ::recv(s.native_handle(), &b, 1, 0) != 1)
      return {};
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us;
}

void printLatency(const char* who, const std::vector<double>& us) {
  if (us.empty()) return void(std::printf("%-15s failed\n", who));
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
  };
  std::printf("%-15s p50 %7.1f us   p99 %7.1f us   max %8.1f us\n", who, at(0.5), at(0.99),
              us.back());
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
    } else if (a == "--bursts") {
      o.bursts = std::stoi(val());
    } else if (a == "--settle") {
      o.settle = std::stod(val());
    } else if (a == "--seconds") {
      o.seconds = std::stod(val());
    } else if (a == "--client-threads") {
      o.clientThreads = std::stoi(val());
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
    } else if (a == "--streams") {
      o.streams = std::max(1, std::stoi(val()));
    } else if (a == "--repeat") {
      o.repeat = std::max(1, std::stoi(val()));
    } else if (a == "--latency") {
      o.latency = std::max(1, std::stoi(val()));
    } else if (a == "--rate-bytes") {
      o.rateBytes = std::max(1, std::stoi(val()));
    } else if (a == "--only") {
      o.only = val();
    } else if (a == "--proxy-cpus") {
      o.proxyCpus = val();
    } else if (a == "--server-cpus") {
      o.serverCpus = val();
    } else if (a == "--local-bin") {
      benchLocalBin = val();
    } else if (a == "--server-bin") {
      benchServerBin = val();
    } else if (a == "--no-naive") {
      o.naive = false;
    } else if (a == "--naive-plain") {
      o.naivePlain = true;
    } else if (a == "--direct") {
      o.direct = true;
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
  // One source and one sink per stream, each on its own thread, so that the origins are not
  // what bounds several streams.
  std::vector<std::unique_ptr<Source>> sources;
  std::vector<std::unique_ptr<Sink>> sinks;
  std::vector<uint16_t> sourcePorts, sinkPorts;
  for (int i = 0; i < (o.wants("bulk") ? o.streams : 0); i++) {
    sources.push_back(std::make_unique<Source>());
    sinks.push_back(std::make_unique<Sink>());
    sourcePorts.push_back(sources.back()->port());
    sinkPorts.push_back(sinks.back()->port());
  }
  EchoOrigin echo;
  const size_t bytes = o.bulkMiB << 20;
  LoadWatch machine;

  // The naive relay beside the proxy p: in front of p's server with p's method and password.
  auto naiveFor = [&](const Proxy& p, const std::string& method) -> std::unique_ptr<NaiveRelay> {
    if (!o.naive) return nullptr;
    bool tunnel = !o.naivePlain && !o.localPort;
    auto n = std::make_unique<NaiveRelay>(tunnel ? p.tunnel.serverPort : 0, method,
                                          p.tunnel.serverArgs.password);
    if (!n->fault.empty()) {
      std::printf("%s\n", n->fault.c_str());
      return nullptr;
    }
    pin(n->pid(), o.proxyCpus);
    return n;
  };
  auto pinProxy = [&](const Proxy& p) {
    pin(p.localPid, o.proxyCpus);
    pin(p.serverPid, o.serverCpus);
  };

  if (o.wants("bulk")) {
    std::printf(
        "bulk throughput, %d stream(s) of %zu MiB each way, medians of %d (MB/s = 10^6 bytes/s;"
        " CPU = user+system ms per GB moved by each program)\n",
        o.streams, o.bulkMiB, o.repeat);
    std::printf("%-14s %-4s %8s %13s %13s", "method", "dir", "MB/s", "local CPU", "server CPU");
    if (o.naive) std::printf(" %8s %13s %7s %7s", "naive", "naive CPU", "x MB/s", "x CPU");
    if (o.direct) std::printf(" %8s %8s %15s", "direct", "x direct", "direct min-max");
    std::printf("\n");
    for (const auto& m : o.localPort ? std::vector<std::string>{o.method} : o.methods) {
      Proxy p(o, m);
      if (!p.fault.empty()) {
        std::printf("%-14s %s\n", m.c_str(), p.fault.c_str());
        continue;
      }
      pinProxy(p);
      auto naive = naiveFor(p, m);
      for (bool down : {true, false}) {
        const std::vector<uint16_t>& dests = down ? sourcePorts : sinkPorts;
        std::vector<BulkFigure> ours, theirs, straight;
        for (int r = 0; r < o.repeat; r++) {
          ours.push_back(
              bulkStreams(p.port, dests, bytes, down, o.streams, {p.localPid, p.serverPid}));
          if (naive)
            theirs.push_back(
                bulkStreams(naive->port, dests, bytes, down, o.streams, {naive->pid()}));
          if (o.direct) straight.push_back(bulkStreams(0, dests, bytes, down, o.streams, {}));
          machine.sample();
        }
        BulkFigure a = median(ours);
        auto cpu = [](const BulkFigure& f, size_t i) {
          CpuTime c = i < f.perGB.size() ? f.perGB[i] : CpuTime{};
          char t[32];
          std::snprintf(t, sizeof t, "%.0f+%.0f", c.user, c.sys);
          return std::string(t);
        };
        std::printf("%-14s %-4s %8.1f %13s %13s", m.c_str(), down ? "down" : "up", a.mbps,
                    cpu(a, 0).c_str(), cpu(a, 1).c_str());
        if (naive) {
          BulkFigure b = median(theirs);
          std::printf(" %8.1f %13s %7.2f %7.2f", b.mbps, cpu(b, 0).c_str(),
                      b.mbps > 0 ? a.mbps / b.mbps : 0,
                      b.cpuPerGB() > 0 ? a.cpuPerGB() / b.cpuPerGB() : 0);
        } else if (o.naive) {
          std::printf(" %8s %13s %7s %7s", "-", "-", "-", "-");
        }
        if (o.direct) {
          BulkFigure d = median(straight);
          auto [lo, hi] = std::minmax_element(
              straight.begin(), straight.end(),
              [](const BulkFigure& x, const BulkFigure& y) { return x.mbps < y.mbps; });
          char spread[48];
          std::snprintf(spread, sizeof spread, "%.0f-%.0f", lo->mbps, hi->mbps);
          std::printf(" %8.1f %8.2f %15s", d.mbps, d.mbps > 0 ? a.mbps / d.mbps : 0, spread);
        }
        std::printf("\n");
        std::fflush(stdout);
      }
    }
  }

  if (o.wants("latency")) {
    Proxy p(o, o.method);
    if (!p.fault.empty()) {
      std::printf("%s\n", p.fault.c_str());
      return 1;
    }
    pinProxy(p);
    auto naive = naiveFor(p, o.method);
    std::printf(
        "\n1-byte round trips through the proxy to an echo origin, %d on one connection (%s)\n",
        o.latency, o.method.c_str());
    printLatency("murkwire", roundTrips(p.port, echo.port(), o.latency));
    if (naive) printLatency("naive relay", roundTrips(naive->port, echo.port(), o.latency));
  }

  if (o.wants("rate")) {
    Proxy p(o, o.method);
    if (!p.fault.empty()) {
      std::printf("%s\n", p.fault.c_str());
      return 1;
    }
    pinProxy(p);
    auto [rate, failed] =
        connectionRate(p.port, echo.port(), o.concurrency, o.seconds, o.clientThreads, o.rateBytes);
    std::printf(
        "\nconnections/s (%s, %d loops on %d threads, %.1f s, open + %d-byte echo + close): %.0f"
        " (%d failed)\n",
        o.method.c_str(), o.concurrency, std::max(1, std::min(o.clientThreads, o.concurrency)),
        o.seconds, o.rateBytes, rate, failed);
  }

  if (o.wants("refusals") && !o.localPort) {
    Proxy p(o, o.method);
    if (!p.fault.empty()) {
      std::printf("%s\n", p.fault.c_str());
      return 1;
    }
    pinProxy(p);
    auto [rate, failed] = refusalRate(p.tunnel.serverPort, o.method, p.tunnel.serverArgs.password,
                                      o.concurrency, o.seconds, o.clientThreads);
    std::printf(
        "\nrefused connections/s (%s, %d loops on %d threads, %.1f s, IV + faulty header +"
        " close, straight to murkwire-server): %.0f (%d failed)\n",
        o.method.c_str(), o.concurrency, std::max(1, std::min(o.clientThreads, o.concurrency)),
        o.seconds, rate, failed);
  }

  if (o.wants("idle")) {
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
    pinProxy(p);
    // One connection first, so that the baseline includes what the first use sets up.
    holdIdle(p.port, echo.port(), 1, [] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long local0 = p.localPid ? rssKiB(p.localPid) : -1;
    long server0 = p.serverPid ? rssKiB(p.serverPid) : -1;
    for (int burst = 1; burst <= std::max(1, o.bursts); burst++) {
      long local1 = -1, server1 = -1;
      int open = holdIdle(p.port, echo.port(), n, [&] {
        local1 = p.localPid ? rssKiB(p.localPid) : -1;
        server1 = p.serverPid ? rssKiB(p.serverPid) : -1;
      });
      std::printf("\nidle connections open: %d of %d (%s)", open, n, o.method.c_str());
      if (o.bursts > 1) std::printf(", burst %d of %d", burst, o.bursts);
      std::printf("\n");
      auto show = [&](const char* who, long before, long after) {
        if (before < 0 || after < 0) return;
        std::printf("%-15s VmRSS %ld KiB -> %ld KiB: %.1f KiB per connection\n", who, before, after,
                    open ? static_cast<double>(after - before) / open : 0.0);
      };
      show("murkwire-local", local0, local1);
      show("murkwire-server", server0, server1);
      // The connections closed as holdIdle returned: what the programs have given back since.
      std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
      auto after = [&](const char* who, int pid, long before) {
        if (pid && before >= 0)
          std::printf("%-15s VmRSS %ld KiB %g s after they closed (%ld KiB before they opened)\n",
                      who, rssKiB(pid), o.settle, before);
      };
      after("murkwire-local", p.localPid, local0);
      after("murkwire-server", p.serverPid, server0);
    }
  }
  machine.finish();
  return 0;
}
