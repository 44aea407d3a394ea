// Running the programs as a service manager does: readiness and stopping notices on a datagram
// socket, murkwire-server's reload on SIGHUP, its metrics endpoint read by a Prometheus parser,
// its access log, and the journal's priority marks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <sstream>

#include "support/origin.hpp"
#include "support/programs.hpp"
#include "support/tunnel_client.hpp"

using namespace murkwire::testing;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

bool echoesThrough(uint16_t port, const std::string& password, const EchoOrigin& echo) {
  TunnelPeer p(Socket::connectTo(port), "aes-256-cfb", password);
  return p.ok() && p.send(headerToLoopback(echo.port(), "ping")) && p.recvPlain(4) == text("ping");
}

// A server file with one password per port, and the rest of its keys as written in extra.
std::string serverFile(const std::vector<std::pair<uint16_t, std::string>>& ports,
                       const std::string& extra = "") {
  std::string json =
      "{\"server\": \"127.0.0.1\", \"method\": \"aes-256-cfb\", " + extra + "\"port_password\": {";
  for (size_t i = 0; i < ports.size(); i++)
    json +=
        (i ? ", \"" : "\"") + std::to_string(ports[i].first) + "\": \"" + ports[i].second + "\"";
  return json + "}}\n";
}

// Replaces the file at path whole, as an editor that writes a new file and renames it does.
void replaceFile(const TempDir& dir, const std::string& name, const std::string& content) {
  std::string tmp = dir.write(name + ".new", content);
  chmod(tmp.c_str(), 0600);
  ASSERT_EQ(std::rename(tmp.c_str(), dir.file(name).c_str()), 0);
}

size_t fileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

std::string fileText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Waits until the file at path holds what, within limit.
bool waitForFileText(const std::string& path, const std::string& what, Ms limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if (fileText(path).find(what) != std::string::npos) return true;
  return false;
}

// A datagram socket on an abstract name, set as NOTIFY_SOCKET while it lives.
class NotifySocket {
 public:
  NotifySocket() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    name_ = "@murkwire-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name_.data() + 1, name_.size() - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size()));
    setenv("NOTIFY_SOCKET", name_.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  // The next notice within limit; empty when none came.
  std::string next(Ms limit = 20s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  static inline int counter_ = 0;
  int fd_ = -1;
  std::string name_;
};

// Each program tells its manager READY=1 only once its port accepts, and STOPPING=1 when told
// to stop, which still ends it by the signal as before. The server also tells of a reload.
TEST(ServiceNotices, ReadyOnceListeningAndStoppingOnTerm) {
  TempDir dir;
  for (bool server : {true, false}) {
    SCOPED_TRACE(server ? "murkwire-server" : "murkwire-local");
    NotifySocket notices;
    std::unique_ptr<Process> p;
    uint16_t port = 0;
    std::string ready;
    for (int attempt = 0; attempt < 3 && ready.empty(); attempt++) {
      port = freePort();
      std::vector<std::string> args = {"-b", "127.0.0.1", "-k", "pw"};
      if (server) {
        args.insert(args.end(), {"-p", std::to_string(port)});
        p = std::make_unique<Process>(MURKWIRE_SERVER_BIN, args);
      } else {
        args.insert(args.end(), {"-s", "127.0.0.1", "-p", "1", "-l", std::to_string(port)});
        p = std::make_unique<Process>(MURKWIRE_LOCAL_BIN, args, dir.path());
      }
      ready = notices.next();
      // The port must take a client the moment the manager hears of readiness.
      if (ready == "READY=1") {
        EXPECT_TRUE(Socket::connectTo(port).ok()) << p->out() << p->err();
      }
    }
    ASSERT_EQ(ready, "READY=1") << p->out() << p->err();
    if (server) {
      ::kill(p->pid(), SIGHUP);
      EXPECT_EQ(notices.next(), "RELOADING=1");
      EXPECT_EQ(notices.next(), "READY=1");
    }
    ::kill(p->pid(), SIGTERM);
    EXPECT_EQ(notices.next(), "STOPPING=1");
    // The server stops cleanly on SIGTERM (its replay memory saved); murkwire-local is ended by
    // the signal as it always was.
    EXPECT_EQ(p->wait(), server ? 0 : -2) << p->out() << p->err();
  }
}

// SIGHUP: a port added, a port removed and a kept port's password changed, while a download on
// the kept port, begun with the old password, runs to its end; then a faulty file changes
// nothing.
TEST(ServerReload, PortsChangeWhileALiveDownloadCompletes) {
  TempDir dir;
  HttpOrigin origin;
  EchoOrigin echo;
  std::vector<uint16_t> extra = freePorts(2);
  const uint16_t removed = extra[0], added = extra[1];
  uint16_t kept = 0;
  auto server = startOnFreePort(
      MURKWIRE_SERVER_BIN,
      [&](uint16_t p) {
        replaceFile(dir, "server.json", serverFile({{p, "old-kept"}, {removed, "gone"}}));
        // A short handshake deadline: a refused client is held until it, as every refusal is.
        return std::vector<std::string>{
            "-c", dir.file("server.json"), "-allow-private", "-t", "1", "-handshake-timeout", "1"};
      },
      serverReady, &kept);
  ASSERT_TRUE(server->waitForOutput(serverReady, 2, 10s)) << server->out() << server->err();
  ASSERT_TRUE(echoesThrough(removed, "gone", echo));

  uint16_t localPort = 0;
  auto local = startLocal(kept, "old-kept", "aes-256-cfb", 300, dir.path(), &localPort);
  ASSERT_TRUE(local->running()) << local->out() << local->err();
  // 600 kB in 30 pieces, one every 50 ms: about a second and a half.
  auto download =
      startCurl({"--socks5-hostname", "127.0.0.1:" + std::to_string(localPort),
                 "http://127.0.0.1:" + std::to_string(origin.port()) + "/slow/600000/20000/50/9",
                 "-o", dir.file("got.bin")});
  // The reload comes once the download is under way.
  for (int i = 0; i < 200 && fileSize(dir.file("got.bin")) == 0; i++)
    std::this_thread::sleep_for(50ms);
  ASSERT_GT(fileSize(dir.file("got.bin")), 0u);

  replaceFile(dir, "server.json", serverFile({{kept, "new-kept"}, {added, "fresh"}}));
  ::kill(server->pid(), SIGHUP);
  ASSERT_TRUE(server->waitForOutput("reloaded: 1 added, 1 kept, 1 removed", 10s)) << server->out();
  EXPECT_TRUE(server->out().find("stopped listening at 127.0.0.1:" + std::to_string(removed)) !=
              std::string::npos);
  EXPECT_FALSE(Socket::connectTo(removed).ok());
  EXPECT_TRUE(echoesThrough(added, "fresh", echo)) << server->out();
  EXPECT_TRUE(echoesThrough(kept, "new-kept", echo)) << server->out();
  EXPECT_FALSE(echoesThrough(kept, "old-kept", echo));

  CurlResult r = finish(*download);
  EXPECT_EQ(r.status, 0) << r.err << server->out();
  EXPECT_EQ(fileSha256(dir.file("got.bin")), sha256OfPattern(9, 600000));

  replaceFile(dir, "server.json", "{\"port_password\": {\"1\": \"\"}}");
  ::kill(server->pid(), SIGHUP);
  ASSERT_TRUE(
      server->waitForOutput("reload failed, keeping the previous settings: empty "
                            "password for port 1",
                            10s))
      << server->out();
  EXPECT_TRUE(server->running());
  EXPECT_TRUE(echoesThrough(added, "fresh", echo));
  EXPECT_TRUE(echoesThrough(kept, "new-kept", echo));
}

// The metrics as a Prometheus parser reads them: "name{label=value,...}" -> value.
std::map<std::string, double> scrape(uint16_t port) {
  static const char* script = R"(
import sys, urllib.request
from prometheus_client.parser import text_string_to_metric_families
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
body = opener.open("http://127.0.0.1:" + sys.argv[1] + "/metrics", timeout=10).read().decode()
for family in text_string_to_metric_families(body):
    for s in family.samples:
        labels = ",".join(k + "=" + v for k, v in sorted(s.labels.items()))
        print(s.name + "{" + labels + "}", repr(s.value))
)";
  Process py("/usr/bin/python3", {"-c", script, std::to_string(port)});
  EXPECT_EQ(py.wait(30s), 0) << py.err();
  std::map<std::string, double> m;
  std::stringstream ss(py.out());
  std::string name;
  double v;
  while (ss >> name >> v) m[name] = v;
  return m;
}

// A served connection, a bad header and a replay move their counters, in the totals and on
// their port; the access log has a line for each, and neither shows a password.
TEST(ServerMetrics, CountersMoveAndAccessLogTellsEachConnection) {
  TempDir dir;
  EchoOrigin echo;
  const std::string password = "metrics-" + randomPassword();
  uint16_t port = 0, metricsPort = 0;
  auto server = startOnFreePort(
      MURKWIRE_SERVER_BIN,
      [&](uint16_t p) {
        metricsPort = freePort();
        replaceFile(dir, "server.json",
                    serverFile({{p, password}}, "\"metrics\": \"" + std::to_string(metricsPort) +
                                                    "\", \"access_log\": true, "));
        // A short handshake deadline: a refused client is held until it, as every refusal is.
        return std::vector<std::string>{
            "-c", dir.file("server.json"), "-allow-private", "-t", "1", "-handshake-timeout", "1"};
      },
      serverReady, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  const std::string p = "port=" + std::to_string(port);

  auto before = scrape(metricsPort);
  EXPECT_EQ(before["murkwire_connections_accepted_total{}"], 0);
  EXPECT_GT(before["process_open_fds{}"], 3);
  EXPECT_GT(before["process_resident_memory_bytes{}"], 1 << 20);

  // Served, its bytes counted both ways; the wire bytes kept for the replay.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Socket capture(pair[1]);
  TunnelPeer recorder(Socket(pair[0]), "aes-256-cfb", password);
  ASSERT_TRUE(recorder.send(headerToLoopback(echo.port(), "hello")));
  const Bytes wire = capture.recvExact(recorder.ivLen() + 7 + 5);
  {
    Socket c = Socket::connectTo(port);
    ASSERT_TRUE(c.sendAll(wire));
    EXPECT_EQ(c.recvExact(16 + 5).size(), 21u);
  }
  ASSERT_TRUE(echo.waitEnded(1, 10s));
  {
    Socket again = Socket::connectTo(port);
    ASSERT_TRUE(again.sendAll(wire));
    EXPECT_TRUE(again.waitClosed(10s));
  }
  {
    TunnelPeer bad(Socket::connectTo(port), "aes-256-cfb", password);
    ASSERT_TRUE(bad.send({0x7f, 1, 2, 3, 4, 5, 6}));  // no such address type
    EXPECT_TRUE(bad.socket().waitClosed(10s));
  }
  ASSERT_TRUE(server->waitForOutput("access client=", 3, 10s)) << server->out();

  auto m = scrape(metricsPort);
  EXPECT_EQ(m["murkwire_connections_accepted_total{}"], 3);
  EXPECT_EQ(m["murkwire_connections_active{}"], 0);
  EXPECT_EQ(m["murkwire_connections_ended_total{end=served}"], 1);
  EXPECT_EQ(m["murkwire_connections_ended_total{end=replay}"], 1);
  EXPECT_EQ(m["murkwire_connections_ended_total{end=bad_header}"], 1);
  EXPECT_EQ(m["murkwire_connections_ended_total{end=refused}"], 0);
  EXPECT_EQ(m["murkwire_bytes_total{direction=up}"], 5);
  EXPECT_EQ(m["murkwire_bytes_total{direction=down}"], 5);
  EXPECT_EQ(m["murkwire_port_connections_accepted_total{" + p + "}"], 3);
  EXPECT_EQ(m["murkwire_port_connections_ended_total{end=served," + p + "}"], 1);
  EXPECT_EQ(m["murkwire_port_bytes_total{direction=down," + p + "}"], 5);
  // No lookup was asked for (every header named an address), and none is under way.
  ASSERT_EQ(m.count("murkwire_resolver_pending_lookups{}"), 1u);
  EXPECT_EQ(m["murkwire_resolver_pending_lookups{}"], 0);
  // A few entries (the IVs both ways) of two million.
  EXPECT_GT(m["murkwire_replay_filter_fill{}"], 0);
  EXPECT_LT(m["murkwire_replay_filter_fill{}"], 1e-5);

  const std::string out = server->out();
  const std::string dest = "dest=127.0.0.1:" + std::to_string(echo.port());
  for (const std::string& tail :
       {p + " " + dest + " up=5 down=5 duration=", p + " dest=- up=0 down=0 duration="})
    EXPECT_NE(out.find(tail), std::string::npos) << tail << "\n" << out;
  for (const char* end : {"s end=served\n", "s end=replay\n", "s end=bad_header\n"})
    EXPECT_EQ(countOf(out, end), 1u) << end << "\n" << out;
  EXPECT_EQ(out.find(password), std::string::npos);
  EXPECT_EQ(server->err().find(password), std::string::npos);
}

// The server's own keys are checked by the server; murkwire-local takes a file whatever they
// hold, as before they existed.
TEST(ServerOwnKeys, KindsCheckedByTheServerOnly) {
  TempDir dir;
  struct Case {
    const char* keys;
    const char* error;
  } cases[] = {
      {"\"metrics\": 9100",
       "wrong kind of value for key \"metrics\": found number, expected string"},
      {"\"access_log\": \"yes\"",
       "wrong kind of value for key \"access_log\": found string, expected boolean"},
      {"\"metrics\": \"localhost:99999\"", "invalid metrics address \"localhost:99999\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    const std::string path = dir.write("s.json", std::string("{\"server_port\": 1, \"password\": "
                                                             "\"pw\", ") +
                                                     c.keys + "}");
    chmod(path.c_str(), 0600);
    Process server(MURKWIRE_SERVER_BIN, {"-c", path});
    EXPECT_EQ(server.wait(), 1);
    EXPECT_NE(server.err().find(c.error), std::string::npos) << server.err();
    // murkwire-local reads the same file and stops only for what it lacks, a server address.
    Process local(MURKWIRE_LOCAL_BIN, {"-c", path, "-l", "0"}, dir.path());
    EXPECT_EQ(local.wait(), 1);
    EXPECT_EQ(local.err(), "must specify server address, password and both server/local port\n");
  }
}

// Where the journal reads the server's output, each line carries its priority: start lines
// information, refusals notices.
TEST(ServerJournal, LinesCarryPrioritiesWhereTheJournalReadsThem) {
  TempDir dir;
  const std::string log = dir.write("journal", "");
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(),
         1);
  setenv("MURKWIRE_TEST_LOG", log.c_str(), 1);
  const uint16_t port = freePort();
  // The shell opens the file itself, so the server's standard output is that very file.
  Process server("/bin/sh", {"-c", "exec \"$0\" \"$@\" >>\"$MURKWIRE_TEST_LOG\" 2>&1",
                             MURKWIRE_SERVER_BIN, "-b", "127.0.0.1", "-p", std::to_string(port),
                             "-k", "pw", "-t", "1", "-handshake-timeout", "1"});
  unsetenv("JOURNAL_STREAM");
  unsetenv("MURKWIRE_TEST_LOG");
  ASSERT_TRUE(waitForFileText(log, "starting murkwire server")) << fileText(log);
  {
    TunnelPeer bad(Socket::connectTo(port), "aes-256-cfb", "pw");
    ASSERT_TRUE(bad.send({0x7f, 1, 2, 3}));
    EXPECT_TRUE(bad.socket().waitClosed(10s));
  }
  ASSERT_TRUE(waitForFileText(log, "bad address header")) << fileText(log);
  std::stringstream lines(fileText(log));
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    if (line.find("starting murkwire server at") != std::string::npos) {
      EXPECT_EQ(line.rfind("<6>", 0), 0u);
      seen++;
    } else if (line.find("bad address header") != std::string::npos) {
      EXPECT_EQ(line.rfind("<5>", 0), 0u);
      seen++;
    }
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
