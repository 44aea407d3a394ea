// The floor under proxy_load's bulk figures: the same chain of loopback TCP connections with
// plain 4108-byte read/write relays in the middle, no cipher, no event loop, no proxy.
//
//   loopback_relay [--bulk-mib 256] [--hops 2] [--nodelay 1] [--sndbuf 0] [--rcvbuf 0]
//   loopback_relay --naive-socks PORT [--server-port S --method M --password P]
//
// --naive-socks serves the naive relay that proxy_load compares murkwire against: a SOCKS5
// proxy (no authentication, CONNECT to an IPv4 address) on 127.0.0.1:PORT with a blocking
// thread per direction of each connection, 4108-byte pieces and no TCP_NODELAY. Without a
// server it connects to the destination itself; with one it is a naive local end of the tunnel:
// it hands the address to murkwire-server on 127.0.0.1:S enciphered with method M and password
// P, as murkwire-local does, with the same cipher code. It prints "naive relay listening on
// 127.0.0.1:PORT" and serves until killed.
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
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "murkwire/encrypt/cipher.hpp"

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
  int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(ln, reinterpret_cast<sockaddr*>(&a), len) || listen(ln, 1) ||
      getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len))
    die("listen");
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  tune(c, o);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a)) die("connect");
  int s = accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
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

bool readFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The tunnel of the naive local end: murkwire-server's port and the cipher template.
struct NaiveTunnel {
  int serverPort = 0;
  std::unique_ptr<murkwire::Cipher> cipher;
};
NaiveTunnel naiveTunnel;

// Client to server: each piece enciphered.
void encipherRelay(int src, int dst, murkwire::Cipher* c) {
  std::vector<uint8_t> in(pieceSize), out(pieceSize);
  for (;;) {
    ssize_t n = read(src, in.data(), in.size());
    if (n <= 0) break;
    size_t len = static_cast<size_t>(n);
    if (c->encrypt(std::span(out.data(), len), std::span(in.data(), len)) ||
        !writeAll(dst, out.data(), len))
      break;
  }
  shutdown(dst, SHUT_WR);
}

// Server to client: the server's IV first, then each piece deciphered.
void decipherRelay(int src, int dst, murkwire::Cipher* c) {
  std::vector<uint8_t> in(pieceSize), out(pieceSize);
  size_t ivLen = static_cast<size_t>(c->info().ivLen);
  if (readFull(src, in.data(), ivLen) && !c->initDecrypt({in.data(), ivLen})) {
    for (;;) {
      ssize_t n = read(src, in.data(), in.size());
      if (n <= 0) break;
      size_t len = static_cast<size_t>(n);
      if (c->decrypt(std::span(out.data(), len), std::span(in.data(), len)) ||
          !writeAll(dst, out.data(), len))
        break;
    }
  }
  shutdown(dst, SHUT_WR);
}

// One SOCKS5 client: greeting, CONNECT request, reply, then a relay thread each way.
void naiveSession(int client) {
  uint8_t b[262];
  int origin = -1;
  if (!readFull(client, b, 2) || b[0] != 5 || !readFull(client, b + 2, b[1]))
    return void(close(client));
  const uint8_t method[2] = {5, 0};
  if (!writeAll(client, method, 2) || !readFull(client, b, 10) || b[1] != 1 || b[3] != 1)
    return void(close(client));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr, b + 4, 4);
  std::memcpy(&a.sin_port, b + 8, 2);
  std::unique_ptr<murkwire::Cipher> cipher;
  if (naiveTunnel.cipher) {
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(naiveTunnel.serverPort));
    cipher = naiveTunnel.cipher->Copy();
  }
  origin = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const uint8_t ok[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const uint8_t refused[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
  if (connect(origin, reinterpret_cast<sockaddr*>(&a), sizeof a)) {
    writeAll(client, refused, sizeof refused);
    close(origin);
    return void(close(client));
  }
  if (!writeAll(client, ok, sizeof ok)) {
    close(origin);
    return void(close(client));
  }
  if (cipher) {
    // IV and address header (type, IPv4 address, port) in one write, as murkwire-local does.
    auto iv = cipher->initEncrypt();
    std::vector<uint8_t> first(iv.value.span().begin(), iv.value.span().end());
    size_t at = first.size();
    first.resize(at + 7);
    if (iv.err || cipher->encrypt(std::span(first.data() + at, 7), std::span(b + 3, 7)) ||
        !writeAll(origin, first.data(), first.size())) {
      close(origin);
      return void(close(client));
    }
    std::thread up(encipherRelay, client, origin, cipher.get());
    decipherRelay(origin, client, cipher.get());
    up.join();
  } else {
    std::thread up(relay, client, origin);
    relay(origin, client);
    up.join();
  }
  close(origin);
  close(client);
}

[[noreturn]] void serveNaive(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that leaves mid-transfer ends its session only
  int port = std::atoi(argv[2]);
  std::string method, password;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--server-port")
      naiveTunnel.serverPort = std::atoi(argv[i + 1]);
    else if (a == "--method")
      method = argv[i + 1];
    else if (a == "--password")
      password = argv[i + 1];
  }
  if (naiveTunnel.serverPort) {
    auto c = murkwire::NewCipher(method, password);
    if (c.err) {
      std::fprintf(stderr, "%s\n", c.err.message().c_str());
      std::exit(1);
    }
    naiveTunnel.cipher = std::move(c.value);
  }
  int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (bind(ln, reinterpret_cast<sockaddr*>(&a), len) || listen(ln, 4096) ||
      getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len))
    die("listen");
  std::printf("naive relay listening on 127.0.0.1:%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    int c = accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      usleep(10000);
      continue;
    }
    std::thread(naiveSession, c).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc >= 3 && std::string(argv[1]) == "--naive-socks") serveNaive(argc, argv);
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
