// The enciphered tunnel connection: the IV in clear ahead of each direction's ciphertext, one
// socket operation per Read and Write, and the pool buffers the Conn holds for its whole life.
#include "murkwire/conn.hpp"

#include <algorithm>
#include <vector>

namespace murkwire {

Conn::Conn(std::shared_ptr<StreamConn> c, std::unique_ptr<Cipher> cipher)
    : conn_(std::move(c)),
      cipher_(std::move(cipher)),
      readBuf_(leakyBuf.Get()),
      writeBuf_(leakyBuf.Get()) {}

Conn::~Conn() {
  leakyBuf.Put(std::move(readBuf_));
  leakyBuf.Put(std::move(writeBuf_));
}

std::shared_ptr<Conn> NewConn(std::shared_ptr<StreamConn> c, std::unique_ptr<Cipher> cipher) {
  return std::make_shared<Conn>(std::move(c), std::move(cipher));
}

asio::awaitable<IoResult> Conn::Read(std::span<uint8_t> b) {
  if (closed_) co_return IoResult{0, opError("read", *this, useOfClosedConn, Error::Kind::closed)};
  if (!cipher_->hasDec()) {
    // The whole IV first, however the peer's segments split it.
    size_t ivLen = static_cast<size_t>(cipher_->info().ivLen);
    while (peerIv_.len < ivLen) {
      IoResult r = co_await conn_->Read({peerIv_.bytes.data() + peerIv_.len, ivLen - peerIv_.len});
      peerIv_.len += r.n;
      if (r.err && peerIv_.len < ivLen) {
        co_return IoResult{0, (r.err.isEOF() && peerIv_.len > 0) ? errUnexpectedEOF : r.err};
      }
    }
    if (Error e = cipher_->initDecrypt(peerIv_.span())) co_return IoResult{0, e};
  }

  std::span<uint8_t> cipherData;
  std::vector<uint8_t> large;  // only for a b longer than the pool buffer
  if (b.size() <= readBuf_.size()) {
    cipherData = {readBuf_.data(), b.size()};
  } else {
    large.resize(b.size());
    cipherData = large;
  }
  IoResult r = co_await conn_->Read(cipherData);
  if (r.n > 0) {
    // The rest of b is free scratch for the stream (the caller needs only the first n bytes).
    if (Error e = cipher_->decrypt(DstRegion{b.data(), r.n, b.size()}, cipherData.first(r.n))) {
      co_return IoResult{0, e};
    }
  }
  co_return r;
}

asio::awaitable<IoResult> Conn::Write(std::span<const uint8_t> b) {
  if (closed_) co_return IoResult{0, opError("write", *this, useOfClosedConn, Error::Kind::closed)};
  Iv iv;  // empty after the first Write
  if (!cipher_->hasEnc()) {
    auto r = cipher_->initEncrypt();
    if (r.err) co_return IoResult{0, r.err};
    iv = r.value;
  }
  size_t dataSize = iv.len + b.size();
  std::span<uint8_t> cipherData = writeBuf_;
  std::vector<uint8_t> large;  // only when IV and data exceed the pool buffer
  if (dataSize > writeBuf_.size()) {
    large.resize(dataSize);
    cipherData = large;
  }
  std::copy_n(iv.bytes.begin(), iv.len, cipherData.begin());
  DstRegion dst{cipherData.data() + iv.len, b.size(), cipherData.size() - iv.len};
  if (Error e = cipher_->encrypt(dst, b)) co_return IoResult{0, e};
  // IV and ciphertext leave in one socket write.
  co_return co_await conn_->Write(cipherData.first(dataSize));
}

Error Conn::Close() {
  closed_ = true;
  return conn_->Close();
}

std::string Conn::LocalAddr() const { return conn_->LocalAddr(); }
std::string Conn::RemoteAddr() const { return conn_->RemoteAddr(); }
Error Conn::SetDeadline(TimePoint t) { return conn_->SetDeadline(t); }
Error Conn::SetReadDeadline(TimePoint t) { return conn_->SetReadDeadline(t); }
Error Conn::SetWriteDeadline(TimePoint t) { return conn_->SetWriteDeadline(t); }

asio::awaitable<Result<std::shared_ptr<Conn>>> DialWithRawAddr(asio::any_io_executor ex,
                                                               std::span<const uint8_t> rawaddr,
                                                               const std::string& server,
                                                               std::unique_ptr<Cipher> cipher) {
  using R = Result<std::shared_ptr<Conn>>;
  auto [c, err] = co_await Dial(ex, server);
  if (err) co_return R{nullptr, err};  // no pool buffer taken
  auto conn = NewConn(std::move(c), std::move(cipher));
  IoResult w = co_await conn->Write(rawaddr);
  if (w.err) {
    conn->Close();
    co_return R{nullptr, w.err};  // the buffers go back as conn goes out of scope
  }
  co_return R{std::move(conn), {}};
}

}  // namespace murkwire
