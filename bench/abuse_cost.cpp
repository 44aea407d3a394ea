// abuse_cost: what murkwire-server holds under four kinds of abuse, each from loopback:
//   dials    N clients whose valid header names a destination that never answers (a loopback
//            listener with a full queue), each closed at once after its header;
//   pending  the same N clients held open while their dials wait;
//   probes   N clients from 127.0.0.2 that send part of an IV and wait;
//   lookups  L lookups of names no name server answers, then one name from /etc/hosts.
// It prints the server's descriptors and resident memory before, at the peak and afterwards
// (with what one pending dial or lookup adds), and whether a well-behaved client from 127.0.0.1
// is served meanwhile (and how long it took).
//
//   abuse_cost [--server-bin PATH] [--case dials,pending,probes,lookups] [--conns N]
//              [--lookups L] [--host NAME]
//
// --server-bin runs another build's server (an older one without the caps options is started
// without them). "lookups" asks the system's name servers: run it where a name server that
// never answers is the only one, as in a private network and mount namespace (see README).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/never_accepts.hpp"
#include "support/origin.hpp"
#include "support/programs.hpp"
#include "support/tunnel_client.hpp"

using namespace murkwire::testing;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string serverBin = MURKWIRE_SERVER_BIN;
  std::string cases = "dials,probes";
  int conns = 2000;
  int lookups = 12;
  std::string host = "localhost";
};

long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

Bytes headerTo(uint16_t port) {
  Bytes h = socksRequestIPv4("127.0.0.1", port);
  return Bytes(h.begin() + 3, h.end());
}

Bytes headerToName(const std::string& name, uint16_t port) {
  Bytes h = socksRequestDomain(name, port);
  return Bytes(h.begin() + 3, h.end());
}

bool hasCaps(const std::string& bin) {
  Process p(bin, {"-h"});
  p.wait(10s);
  return p.err().find("-per-source-dials") != std::string::npos;
}

struct Server {
  std::unique_ptr<Process> proc;
  uint16_t port = 0;
  ServerArgs args;
};

Server start(const Options& o, std::vector<std::string> extra) {
  Server s;
  s.args.password = randomPassword();
  s.args.method = "chacha20";
  s.args.extra = std::move(extra);
  s.proc = startOnFreePort(
      o.serverBin, [&](uint16_t p) { return serverArgv(s.args, p); }, serverReady, &s.port);
  return s;
}

// A round trip through the server to the echo origin from 127.0.0.1; the time it took, or -1.
double servedMs(Server& s, const EchoOrigin& echo, const Bytes& header) {
  auto t0 = SteadyClock::now();
  TunnelPeer p(Socket::connectTo(s.port), s.args.method, s.args.password);
  Bytes first = header;
  first.push_back('x');
  if (!p.ok() || !p.send(first) || p.recvPlain(1, 60s) != Bytes{'x'}) return -1;
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

struct Held {
  size_t descriptors;
  long rss;  // KiB
};

Held show(const char* when, Server& s) {
  const Held h{openDescriptors(s.proc->pid()), rssKiB(s.proc->pid())};
  std::printf("  %-28s descriptors %5zu   VmRSS %7ld KiB\n", when, h.descriptors, h.rss);
  return h;
}

// What each of n held things added between two figures.
void showEach(const char* what, const Held& before, const Held& during, int n) {
  std::printf(
      "  each %s: %.1f kB, %.2f descriptors\n", what,
      static_cast<double>(during.rss - before.rss) * 1.024 / n,
      (static_cast<double>(during.descriptors) - static_cast<double>(before.descriptors)) / n);
}

void dials(const Options& o, bool caps) {
  NeverAccepts dest;
  EchoOrigin echo;
  // The caps would refuse most of these; the case measures what a dial holds after its client.
  Server s = start(
      o, caps ? std::vector<std::string>{"-per-source-dials", "0", "-per-source-handshakes", "0"}
              : std::vector<std::string>{});
  std::printf("dials: %d clients naming a destination that never answers, closed at once\n",
              o.conns);
  servedMs(s, echo, headerTo(echo.port()));
  std::this_thread::sleep_for(300ms);
  show("before", s);
  for (int i = 0; i < o.conns; i++) {
    TunnelPeer p(Socket::connectTo(s.port), s.args.method, s.args.password);
    p.send(headerTo(dest.port));
  }
  std::this_thread::sleep_for(200ms);
  show("0.2 s after the last close", s);
  std::this_thread::sleep_for(1800ms);
  show("2 s after the last close", s);
  std::printf("  a client from 127.0.0.1 served in %.1f ms\n",
              servedMs(s, echo, headerTo(echo.port())));
}

void pending(const Options& o, bool caps) {
  NeverAccepts dest;
  EchoOrigin echo;
  Server s = start(
      o, caps ? std::vector<std::string>{"-per-source-dials", "0", "-per-source-handshakes", "0"}
              : std::vector<std::string>{});
  std::printf("pending: %d clients held open while their dials wait\n", o.conns);
  servedMs(s, echo, headerTo(echo.port()));
  std::this_thread::sleep_for(300ms);
  const Held before = show("before", s);
  std::vector<std::unique_ptr<TunnelPeer>> held;
  for (int i = 0; i < o.conns; i++) {
    held.push_back(
        std::make_unique<TunnelPeer>(Socket::connectTo(s.port), s.args.method, s.args.password));
    held.back()->send(headerTo(dest.port));
  }
  std::this_thread::sleep_for(300ms);
  showEach("pending dial", before, show("with the dials pending", s), o.conns);
  std::printf("  a client from 127.0.0.1 served in %.1f ms\n",
              servedMs(s, echo, headerTo(echo.port())));
  held.clear();
  std::this_thread::sleep_for(1000ms);
  show("1 s after the clients closed", s);
}

void probes(const Options& o) {
  EchoOrigin echo;
  Server s = start(o, {});
  std::printf("probes: %d clients from 127.0.0.2 sending 3 bytes of an IV and waiting\n", o.conns);
  servedMs(s, echo, headerTo(echo.port()));
  std::this_thread::sleep_for(300ms);
  show("before", s);
  std::vector<Socket> held;
  int open = 0;
  for (int i = 0; i < o.conns; i++) {
    held.push_back(Socket::connectFrom("127.0.0.2", s.port));
    if (held.back().sendAll(Bytes{1, 2, 3})) open++;
  }
  std::this_thread::sleep_for(500ms);
  int stillOpen = 0;
  for (auto& h : held) {
    auto got = h.recvSome(1, 0ms);
    if (!got) stillOpen++;  // nothing and not closed
  }
  show("with the probes open", s);
  std::printf("  probes the server keeps: %d of %d\n", stillOpen, open);
  std::printf("  a client from 127.0.0.1 served in %.1f ms\n",
              servedMs(s, echo, headerTo(echo.port())));
  held.clear();
  std::this_thread::sleep_for(1000ms);
  show("1 s after the probes closed", s);
}

void lookups(const Options& o, bool caps) {
  EchoOrigin echo;
  // All from one source, as through one client program: only the lookups' own budget holds.
  Server s = start(
      o, caps ? std::vector<std::string>{"-per-source-dials", "0", "-per-source-handshakes", "0"}
              : std::vector<std::string>{});
  std::printf("lookups: %d names no name server answers, then %s\n", o.lookups, o.host.c_str());
  servedMs(s, echo, headerTo(echo.port()));
  std::this_thread::sleep_for(300ms);
  const Held before = show("before", s);
  std::vector<std::unique_ptr<TunnelPeer>> pending;
  for (int i = 0; i < o.lookups; i++) {
    pending.push_back(
        std::make_unique<TunnelPeer>(Socket::connectTo(s.port), s.args.method, s.args.password));
    pending.back()->send(headerToName("never" + std::to_string(i) + ".invalid", echo.port()));
  }
  std::this_thread::sleep_for(300ms);
  showEach("pending lookup", before, show("with the lookups pending", s), o.lookups);
  std::printf("  %s resolved and served in %.1f ms\n", o.host.c_str(),
              servedMs(s, echo, headerToName(o.host, echo.port())));
  const std::string out = s.proc->out();
  std::printf("  lookups ended meanwhile (server log lines \"error resolving\"): %zu\n",
              countOf(out, "error resolving"));
  if (auto at = out.find("error resolving"); at != std::string::npos)
    std::printf("  the first: %s\n", out.substr(at, out.find('\n', at) - at).c_str());
  pending.clear();
  std::this_thread::sleep_for(1000ms);
  show("1 s after the clients closed", s);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--server-bin")
      o.serverBin = v;
    else if (a == "--case")
      o.cases = v;
    else if (a == "--conns")
      o.conns = std::stoi(v);
    else if (a == "--lookups")
      o.lookups = std::stoi(v);
    else if (a == "--host")
      o.host = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  raiseFileLimit();
  const bool caps = hasCaps(o.serverBin);
  std::printf("server %s (%s caps per source)\n", o.serverBin.c_str(), caps ? "with" : "without");
  if (o.cases.find("dials") != std::string::npos) dials(o, caps);
  if (o.cases.find("pending") != std::string::npos) pending(o, caps);
  if (o.cases.find("probes") != std::string::npos) probes(o);
  if (o.cases.find("lookups") != std::string::npos) lookups(o, caps);
}
