// What someone who records murkwire-server's traffic, without the password, can forge from it:
// recorded connections, the forgeries built from them, and the probes that tell refused from
// served.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <string>

#include "support/net_helpers.hpp"
#include "support/tunnel_client.hpp"

namespace murkwire::testing {

// A server's listening address on loopback: 127.0.0.1 unless another address of 127.0.0.0/8 is
// named (servers of one port side by side).
struct At {
  At(uint16_t p) : port(p) {}  // NOLINT: a port alone is 127.0.0.1's
  At(std::string a, uint16_t p) : ip(std::move(a)), port(p) {}
  std::string ip = "127.0.0.1";
  uint16_t port = 0;

  Socket connect() const {
    if (ip == "127.0.0.1") return Socket::connectTo(port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (fd < 0 || inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      if (fd >= 0) ::close(fd);
      return Socket();
    }
    return Socket(fd);
  }
};

// One connection as a recorder on the path saw it, with the plaintext the attacker knows: the
// user's request (its address header and an HTTP head), and the reply, which the echo origin
// makes the same text.
struct Recording {
  Bytes up, down;            // IV then ciphertext, each direction
  Bytes upPlain, downPlain;  // what the ciphertexts carry
};

// The address header naming 127.0.0.1:port.
inline Bytes headerTo(uint16_t port) {
  return {1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

// A request head of some 1.5 KiB, so that the first KiB of blocks and more stand on the wire.
inline std::string requestHead() {
  std::string r = "GET / HTTP/1.1\r\nHost: shop.example\r\nCookie: session=";
  while (r.size() < 1500) r += "0123456789abcdef";
  return r + "\r\n\r\n";
}

// A user's connection through the server to the echo origin, recorded both ways.
inline Recording record(const At& serverPort, const std::string& method,
                        const std::string& password, uint16_t echoPort) {
  Recording rec;
  auto c = NewCipher(method, password);
  auto iv = c.value->initEncrypt();
  const std::string head = requestHead();
  rec.upPlain = headerTo(echoPort);
  rec.upPlain.insert(rec.upPlain.end(), head.begin(), head.end());
  rec.up.assign(iv.value.span().begin(), iv.value.span().end());
  rec.up.resize(iv.value.len + rec.upPlain.size());
  c.value->encrypt({rec.up.data() + iv.value.len, rec.upPlain.size()}, rec.upPlain);
  rec.downPlain.assign(head.begin(), head.end());

  Socket s = serverPort.connect();
  s.sendAll(rec.up);
  rec.down = s.recvExact(iv.value.len + head.size());
  return rec;
}

// plain XOR known XOR wanted at the front of the ciphertext starting at b[at]: the bytes that
// decipher to wanted where known stood (a stream cipher, or the first block of CFB).
inline void rewrite(Bytes& b, size_t at, const Bytes& known, const Bytes& wanted) {
  for (size_t i = 0; i < wanted.size(); i++) b[at + i] ^= known[i] ^ wanted[i];
}

inline Bytes slice(const Bytes& b, size_t from, size_t n = std::string::npos) {
  n = std::min(n, b.size() - from);
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// The attacks: each builds, from a recording alone, a connection whose first plaintext under
// the server's key would be canary's header. Empty when it does not apply to the method.
struct Attack {
  const char* name;
  std::function<Bytes(const Recording&, size_t ivLen, const Bytes& canary)> forge;
  bool counterOnly = false, feedbackOnly = false;
};

inline const Attack attacks[] = {
    {"plain replay", [](const Recording& r, size_t, const Bytes&) { return r.up; }},
    {"header altered by XOR",
     [](const Recording& r, size_t ivLen, const Bytes& canary) {
       Bytes b = r.up;
       rewrite(b, ivLen, r.upPlain, canary);
       return b;
     }},
    {"reflected downstream",
     [](const Recording& r, size_t ivLen, const Bytes& canary) {
       Bytes b = r.down;
       rewrite(b, ivLen, r.downPlain, canary);
       return b;
     }},
    {"counter IV plus one",
     [](const Recording& r, size_t ivLen, const Bytes& canary) {
       Bytes b = slice(r.up, 0, ivLen);
       for (int i = 15; i >= 0 && ++b[static_cast<size_t>(i)] == 0; i--) {
       }
       Bytes rest = slice(r.up, ivLen + 16);
       rewrite(rest, 0, slice(r.upPlain, 16), canary);
       b.insert(b.end(), rest.begin(), rest.end());
       return b;
     },
     true},
    {"upstream block as IV",
     [](const Recording& r, size_t ivLen, const Bytes& canary) {
       const size_t k = 40;  // the block at byte 640 of the stream, inside the first KiB
       Bytes b = slice(r.up, ivLen + 16 * k, 16);
       Bytes rest = slice(r.up, ivLen + 16 * (k + 1));
       rewrite(rest, 0, slice(r.upPlain, 16 * (k + 1)), canary);
       b.insert(b.end(), rest.begin(), rest.end());
       return b;
     },
     false, true},
    {"downstream block as IV",
     [](const Recording& r, size_t ivLen, const Bytes& canary) {
       const size_t k = 3;
       Bytes b = slice(r.down, ivLen + 16 * k, 16);
       Bytes rest = slice(r.down, ivLen + 16 * (k + 1));
       rewrite(rest, 0, slice(r.downPlain, 16 * (k + 1)), canary);
       b.insert(b.end(), rest.begin(), rest.end());
       return b;
     },
     false, true},
};

// What the server would read first from b under the key: the check that an attack is real.
inline Bytes firstPlaintext(const Bytes& b, const std::string& method, const std::string& password,
                            size_t n) {
  TunnelPeer asServer(Socket(), method, password);  // deciphers only
  return slice(asServer.decipher(b), 0, n);
}

// True when a fresh user reaches the echo origin and back.
inline bool served(const At& port, const std::string& method, const std::string& password,
                   uint16_t echoPort) {
  TunnelPeer p(port.connect(), method, password);
  Bytes ping = headerTo(echoPort);
  for (char c : std::string("ping")) ping.push_back(static_cast<uint8_t>(c));
  return p.ok() && p.send(ping) && p.recvPlain(4) == Bytes{'p', 'i', 'n', 'g'};
}

// Sends b as a new client and closes the sending side: the server, refusing, then closes too.
inline bool refusedAtClose(const At& port, const Bytes& b, Bytes* got) {
  Socket s = port.connect();
  if (!s.sendAll(b)) return false;
  shutdown(s.fd(), SHUT_WR);
  return s.waitClosed(10s, got);
}

}  // namespace murkwire::testing
