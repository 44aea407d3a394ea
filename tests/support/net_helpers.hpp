// Small blocking socket helpers for end-to-end tests: loopback sockets with time limits, a
// SOCKS5 client, deterministic payloads and SHA-256, free ports and descriptor counts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace murkwire::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Ms = std::chrono::milliseconds;

// Deterministic payload: byte i of the stream for seed s, computable at any offset so that a
// sender can produce it chunk by chunk.
inline uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}
inline void fillPattern(uint64_t seed, uint64_t offset, std::span<uint8_t> out) {
  uint64_t word = 0, wordIndex = ~uint64_t{0};
  for (size_t i = 0; i < out.size(); i++) {
    uint64_t pos = offset + i;
    if (pos / 8 != wordIndex) {
      wordIndex = pos / 8;
      word = splitmix(seed * 0x100000001b3ULL + wordIndex);
    }
    out[i] = static_cast<uint8_t>(word >> (8 * (pos % 8)));
  }
}
inline Bytes pattern(uint64_t seed, size_t n) {
  Bytes b(n);
  fillPattern(seed, 0, b);
  return b;
}

// Incremental SHA-256 with a hex result.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; i++) {
      s += digits[md[i] >> 4];
      s += digits[md[i] & 15];
    }
    return s;
  }

 private:
  EVP_MD_CTX* ctx_;
};
inline std::string sha256Hex(std::span<const uint8_t> b) {
  Sha256 h;
  h.update(b);
  return h.hex();
}
inline std::string sha256OfPattern(uint64_t seed, size_t n) {
  Sha256 h;
  Bytes chunk(1 << 16);
  for (size_t off = 0; off < n; off += chunk.size()) {
    size_t len = std::min(chunk.size(), n - off);
    fillPattern(seed, off, std::span(chunk).first(len));
    h.update(std::span(chunk).first(len));
  }
  return h.hex();
}
inline std::string fileSha256(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  Sha256 h;
  std::vector<char> buf(1 << 16);
  while (f.read(buf.data(), buf.size()) || f.gcount() > 0) {
    h.update({reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(f.gcount())});
    if (!f) break;
  }
  return h.hex();
}

// A password nobody else uses.
inline std::string randomPassword() {
  std::random_device rd;
  std::string s = "pw-";
  for (int i = 0; i < 16; i++) s += "abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36];
  return s;
}

// The file-descriptor limit raised to the hard limit, for tests with many connections.
inline void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// A program's full path, looked up in PATH.
inline std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string cand = p.substr(start, end - start) + "/" + name;
    if (access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return "";
}

// A blocking TCP socket on loopback whose every wait is bounded.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }

  // Connects to 127.0.0.1:port (or [::1]:port).
  static Socket connectTo(uint16_t port, bool v6 = false) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Socket();
    int r;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0) {
      ::close(fd);
      return Socket();
    }
    return Socket(fd);
  }

  // Connects to 127.0.0.1:port from source, another address of 127.0.0.0/8 (every one of
  // which is loopback), so that the server sees a client of another address.
  static Socket connectFrom(const std::string& source, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Socket();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return Socket();
    }
    return Socket(fd);
  }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Ends the connection with a reset rather than an orderly close.
  void reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  bool sendAll(std::span<const uint8_t> b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool sendAll(const std::string& s) {
    return sendAll({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }

  // One receive of at most max bytes within limit. No value: nothing arrived in time. An empty
  // value: the peer closed (or the connection failed).
  std::optional<Bytes> recvSome(size_t max, Ms limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Bytes b(max);
    ssize_t n = ::recv(fd_, b.data(), max, 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }

  // Exactly n bytes within limit; fewer when the peer closed or the time ran out.
  Bytes recvExact(size_t n, Ms limit = 10s) {
    Bytes out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto got = recvSome(n - out.size(), left);
      if (!got || got->empty()) break;
      out.insert(out.end(), got->begin(), got->end());
    }
    return out;
  }

  // Reads until the peer closes, within limit. The bytes that came before the close are kept in
  // *data when given. False when the time ran out first.
  bool waitClosed(Ms limit, Bytes* data = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto got = recvSome(65536, left);
      if (!got) return false;
      if (got->empty()) return true;
      if (data) data->insert(data->end(), got->begin(), got->end());
    }
  }

 private:
  int fd_ = -1;
};

// A listening socket on 127.0.0.1 (or ::1) with a port chosen by the system.
inline int listenLoopback(uint16_t* port, bool v6 = false) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// n distinct ports that were free on every IPv4 address a moment ago (nothing listens on them
// afterwards): held open together while they are chosen, so that none comes twice. They are
// drawn below the kernel's range of ephemeral ports, so that the outgoing connections of tests
// running beside this one (thousands, in the flood tests) cannot take one before it is used.
inline std::vector<uint16_t> freePorts(size_t n) {
  int ephemeralLow = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  const int high = std::max(ephemeralLow - 1, 2048);
  const int low = std::max(1024, high - 20000);
  static thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> in(low, high);
  std::vector<uint16_t> ports;
  std::vector<int> fds;
  for (int tries = 0; ports.size() < n && tries < 10000; tries++) {
    const auto port = static_cast<uint16_t>(in(pick));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) {
      fds.push_back(fd);
      ports.push_back(port);
    } else {
      ::close(fd);
    }
  }
  for (int fd : fds) ::close(fd);
  while (ports.size() < n) {  // nothing free below the range: take what the kernel gives
    uint16_t p = 0;
    int fd = listenLoopback(&p);
    if (fd >= 0) ::close(fd);
    ports.push_back(p);
  }
  return ports;
}
inline uint16_t freePort() { return freePorts(1)[0]; }

// This machine can bind ::1.
inline bool haveIPv6Loopback() {
  uint16_t port = 0;
  int fd = listenLoopback(&port, true);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Counts the open descriptors of a process, from /proc/PID/fd. A directory that cannot be read
// (another user's process that made itself non-dumpable, for one) stops the test with a message
// rather than reading as no descriptors, which every "back to where it started" check would pass.
inline size_t openDescriptors(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  size_t n = 0;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) n++;
  if (ec) {
    std::fprintf(stderr, "cannot count the descriptors in %s: %s\n", dir.c_str(),
                 ec.message().c_str());
    std::abort();
  }
  return n;
}

// Waits until the process holds at most n descriptors, within limit; returns the last count.
// Another process's closes send no event, so this one looks every 10 ms.
inline size_t waitDescriptorsAtMost(pid_t pid, size_t n, Ms limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  size_t now = openDescriptors(pid);
  while (now > n && std::chrono::steady_clock::now() < end) {
    ::poll(nullptr, 0, 10);
    now = openDescriptors(pid);
  }
  return now;
}

// SOCKS5 request bytes for CONNECT to an IPv4 address, an IPv6 address or a domain name.
inline Bytes socksRequestIPv4(const std::string& ip, uint16_t port) {
  Bytes r = {5, 1, 0, 1, 0, 0, 0, 0};
  inet_pton(AF_INET, ip.c_str(), &r[4]);
  r.push_back(static_cast<uint8_t>(port >> 8));
  r.push_back(static_cast<uint8_t>(port));
  return r;
}
inline Bytes socksRequestDomain(const std::string& name, uint16_t port) {
  Bytes r = {5, 1, 0, 3, static_cast<uint8_t>(name.size())};
  r.reserve(r.size() + name.size() + 2);
  r.insert(r.end(), name.begin(), name.end());
  r.push_back(static_cast<uint8_t>(port >> 8));
  r.push_back(static_cast<uint8_t>(port));
  return r;
}

inline const Bytes socksSuccessReply = {5, 0, 0, 1, 0, 0, 0, 0, 0x08, 0x43};

// Opens a SOCKS5 connection through the proxy on proxyPort: greeting, method reply, request and
// the fixed 10-byte reply. The socket is not ok() when any step fails.
inline Socket socksConnect(uint16_t proxyPort, const Bytes& request) {
  Socket s = Socket::connectTo(proxyPort);
  if (!s.ok()) return s;
  if (!s.sendAll(Bytes{5, 1, 0}) || s.recvExact(2) != Bytes{5, 0}) return Socket();
  if (!s.sendAll(request) || s.recvExact(10) != socksSuccessReply) return Socket();
  return s;
}

inline size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

}  // namespace murkwire::testing
