// A tunnel peer of the test's own, built on the library's Cipher: it speaks the tunnel stream
// format (IV in clear, then ciphertext) over a blocking loopback socket, as the client end
// towards murkwire-server or as a fake server towards murkwire-local.
#pragma once

#include <memory>
#include <string>

#include "murkwire/encrypt/cipher.hpp"
#include "support/net_helpers.hpp"

namespace murkwire::testing {

// The address header of 127.0.0.1:port, as a client sends it through the tunnel, followed by
// payload.
inline Bytes headerToLoopback(uint16_t port, const std::string& payload = "") {
  Bytes r = socksRequestIPv4("127.0.0.1", port);
  r.erase(r.begin(), r.begin() + 3);
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

class TunnelPeer {
 public:
  TunnelPeer(Socket s, const std::string& method, const std::string& password)
      : sock_(std::move(s)) {
    auto c = NewCipher(method, password);
    if (!c.err) cipher_ = std::move(c.value);
  }

  bool ok() const { return sock_.ok() && cipher_; }
  Socket& socket() { return sock_; }
  size_t ivLen() const { return static_cast<size_t>(cipher_->info().ivLen); }

  // Enciphers plain and sends it; the first call puts the IV in front, in the same send.
  bool send(const Bytes& plain) {
    Bytes wire;
    if (!cipher_->hasEnc()) {
      auto iv = cipher_->initEncrypt();
      if (iv.err) return false;
      wire.assign(iv.value.span().begin(), iv.value.span().end());
    }
    size_t off = wire.size();
    // g++ 12 follows a path where the size wraps and warns of a memset of 2^64 - 1 bytes
    // (-Wstringop-overflow), a false positive: the IV and the plaintext fit in memory.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
    wire.resize(off + plain.size());
#pragma GCC diagnostic pop
    cipher_->encrypt({wire.data() + off, plain.size()}, plain);
    return sock_.sendAll(wire);
  }

  // Deciphers wire bytes as they come from the peer; the peer's IV is taken from the front.
  // Returns the plaintext of the bytes given (empty while the IV is still incomplete).
  Bytes decipher(const Bytes& wire) {
    Bytes in = wire;
    if (!cipher_->hasDec()) {
      pendingIv_.insert(pendingIv_.end(), in.begin(), in.end());
      if (pendingIv_.size() < ivLen()) return {};
      cipher_->initDecrypt(std::span(pendingIv_).first(ivLen()));
      in.assign(pendingIv_.begin() + static_cast<std::ptrdiff_t>(ivLen()), pendingIv_.end());
    }
    Bytes out(in.size());
    if (!in.empty()) cipher_->decrypt({out.data(), out.size()}, in);
    return out;
  }

  // Receives until n plaintext bytes have arrived, the peer closed, or limit passed. The
  // ciphertext is exactly as long as the plaintext, behind the IV.
  Bytes recvPlain(size_t n, Ms limit = 10s) {
    size_t ivLeft = cipher_->hasDec() ? 0 : ivLen() - pendingIv_.size();
    return decipher(sock_.recvExact(ivLeft + n, limit));
  }

 private:
  Socket sock_;
  std::unique_ptr<Cipher> cipher_;
  Bytes pendingIv_;
};

}  // namespace murkwire::testing
