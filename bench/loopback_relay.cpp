// The floor under proxy_load's bulk figures: the same chain of loopback TCP connections with
// plain 4108-byte read/write relays in the middle, no cipher, no event loop, no proxy.
//
//   loopback_relay [--bulk-mib 256] [--hops 2] [--nodelay 1] [--sndbuf 0] [--rcvbuf 0]
//
// Down: a source writes 64 KiB blocks, each hop (one thread, blocking sockets) reads at most
// 4108 bytes and writes what it read, and the client reads 64 KiB at a time (the chain is the
// same for an upload). Two hops have the shape of murkwire-server and murkwire-local relaying
// one proxied connection. Socket buffer sizes of 0 leave the system's defaults.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t pieceSize = 4108;

struct Options {
  size_t bulkMiB = 256;
  int hops = 2;
  bool nodelay = true;
  int sndbuf = 0, rcvbuf = 0;
};

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void tune(int fd, const Options& o) {
  int one = o.nodelay ? 1 : 0;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (o.sndbuf) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &o.sndbuf, sizeof o.sndbuf);
  if (o.rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf);
}

// A connected pair of loopback sockets: first the dialled end, then the accepted one.
std::pair<int, int> socketPair(const Options& o) {
  int ln = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(ln, reinterpret_cast<sockaddr*>(&a), len) || listen(ln, 1) ||
      getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len))
    die("listen");
  int c = socket(AF_INET, SOCK_STREAM, 0);
  tune(c, o);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a)) die("connect");
  int s = accept(ln, nullptr, nullptr);
  if (s < 0) die("accept");
  tune(s, o);
  close(ln);
  return {c, s};
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One relay: read at most 4108 bytes, write them, until the source ends.
void relay(int src, int dst) {
  std::vector<uint8_t> buf(pieceSize);
  for (;;) {
    ssize_t n = read(src, buf.data(), buf.size());
    if (n <= 0 || !writeAll(dst, buf.data(), static_cast<size_t>(n))) break;
  }
  shutdown(dst, SHUT_WR);
}

// MB/s of `bytes` pushed through `hops` relays.
double run(const Options& o, size_t bytes) {
  // links[i] joins stage i to stage i+1; stage 0 is the sender, the last stage the receiver.
  std::vector<std::pair<int, int>> links;
  for (int i = 0; i <= o.hops; i++) links.push_back(socketPair(o));
  std::vector<std::thread> threads;
  for (int i = 0; i < o.hops; i++) threads.emplace_back(relay, links[i].second, links[i + 1].first);
  std::thread sender([&] {
    std::vector<uint8_t> block(65536, 0x5a);
    for (size_t done = 0; done < bytes;) {
      size_t n = std::min(block.size(), bytes - done);
      if (!writeAll(links[0].first, block.data(), n)) break;
      done += n;
    }
    shutdown(links[0].first, SHUT_WR);
  });
  std::vector<uint8_t> buf(65536);
  auto t0 = std::chrono::steady_clock::now();
  size_t got = 0;
  for (;;) {
    ssize_t n = read(links[o.hops].second, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sender.join();
  for (auto& t : threads) t.join();
  for (auto [a, b] : links) close(a), close(b);
  return got == bytes ? static_cast<double>(bytes) / secs / 1e6 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    long v = std::strtol(argv[i + 1], nullptr, 10);
    if (a == "--bulk-mib")
      o.bulkMiB = static_cast<size_t>(v);
    else if (a == "--hops")
      o.hops = static_cast<int>(v);
    else if (a == "--nodelay")
      o.nodelay = v != 0;
    else if (a == "--sndbuf")
      o.sndbuf = static_cast<int>(v);
    else if (a == "--rcvbuf")
      o.rcvbuf = static_cast<int>(v);
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::printf("%d hop(s) of 4108-byte read/write, %zu MiB: %.1f MB/s\n", o.hops, o.bulkMiB,
              run(o, o.bulkMiB << 20));
  return 0;
}
