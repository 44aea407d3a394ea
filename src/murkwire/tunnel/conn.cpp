// The enciphered tunnel connection: the IV in clear ahead of each direction's ciphertext, one
// socket operation per Read and Write, and a pool buffer only while a write is under way.
#include "murkwire/tunnel/conn.hpp"

#include <algorithm>
#include <vector>

#include "murkwire/net/dial.hpp"

namespace murkwire {

size_t IvIntake::take(std::span<const uint8_t> b) {
  size_t n = std::min(b.size(), need());
  std::copy_n(b.begin(), n, room().begin());
  grew(n);
  return n;
}

Error IvIntake::cutShort(const Error& err) const {
  return err.isEOF() && iv_.len > 0 ? errUnexpectedEOF : err;
}

Conn::Conn(std::shared_ptr<IoStream> c, std::unique_ptr<Cipher> cipher)
    : WrappedStream(std::move(c)),
      cipher_(std::move(cipher)),
      peerIv_(static_cast<size_t>(cipher_->info().ivLen)) {}

std::shared_ptr<Conn> NewConn(std::shared_ptr<IoStream> c, std::unique_ptr<Cipher> cipher) {
  return std::make_shared<Conn>(std::move(c), std::move(cipher));
}

RawView Conn::rawView() {
  return {&inner(), cipher_->hasDec() ? cipher_.get() : nullptr,
          cipher_->hasEnc() ? cipher_.get() : nullptr};
}

void Conn::startRead(std::span<uint8_t> b, IoDone done) {
  if (closed_)
    return postDone(done, {0, opError("read", *this, useOfClosedConn, Error::Kind::closed)});
  readDst_ = b;
  readDone_ = done;
  if (cipher_->hasDec()) {
    readData();
  } else {
    readIv();
  }
}

// The whole IV first, however the peer's segments split it.
void Conn::readIv() { inner().startRead(peerIv_.room(), IoDone{&Conn::onIv, this}); }

void Conn::onIv(void* p, IoResult r) {
  auto* c = static_cast<Conn*>(p);
  c->peerIv_.grew(r.n);
  if (!c->peerIv_.complete()) {
    if (!r.err) return c->readIv();
    c->notePeerEnd(r.err);
    return c->finishRead({0, c->peerIv_.cutShort(r.err)});
  }
  if (Error e = c->cipher_->initDecrypt(c->peerIv_.iv())) return c->finishRead({0, e});
  c->readData();
}

void Conn::notePeerEnd(const Error& err) {
  if (peerIv_.empty() && (err.isEOF() || err.code() == std::errc::connection_reset))
    peerClosedSilent_ = true;
}

// One socket read of at most the caller's length, into the caller's buffer.
void Conn::readData() { inner().startRead(readDst_, IoDone{&Conn::onData, this}); }

void Conn::onData(void* p, IoResult r) {
  auto* c = static_cast<Conn*>(p);
  if (r.n > 0) {
    // Deciphered in place, the stream's one permitted overlap.
    auto d = c->readDst_.first(r.n);
    if (Error e = c->cipher_->decrypt(d, d)) r = {0, e};
  }
  c->finishRead(std::move(r));
}

void Conn::finishRead(IoResult r) {
  IoDone done = readDone_;
  readDst_ = {};
  done(std::move(r));  // may end the Conn's life: nothing after this
}

std::span<uint8_t> Conn::takeWriteBuf(size_t n) {
  if (n <= static_cast<size_t>(leakyBufSize)) {
    writeBuf_.take(leakyBuf);
    return writeBuf_.span();
  }
  if (n <= static_cast<size_t>(largeBufSize)) {
    writeBuf_.take(largeBuf);
    return writeBuf_.span();
  }
  if (n <= static_cast<size_t>(hugeBufSize) && writeBuf_.tryTake(hugeBuf)) return writeBuf_.span();
  writeLarge_.resize(n);
  return writeLarge_;
}

void Conn::releaseWriteBuf() {
  writeBuf_.release();
  Buffer().swap(writeLarge_);
}

// The first write carries the IV ahead of its ciphertext, so that the two leave in one socket
// write.
Result<std::span<const uint8_t>> Conn::seal(std::span<const uint8_t> b) {
  using R = Result<std::span<const uint8_t>>;
  Iv iv;  // empty after the first write
  if (!cipher_->hasEnc()) {
    auto made = cipher_->initEncrypt();
    if (made.err) return R{{}, made.err};
    iv = made.value;
  }
  std::span<uint8_t> out = takeWriteBuf(iv.len + b.size()).first(iv.len + b.size());
  std::copy_n(iv.bytes.begin(), iv.len, out.begin());
  if (Error e = cipher_->encrypt(out.subspan(iv.len), b)) {
    releaseWriteBuf();
    return R{{}, e};
  }
  return R{out, {}};
}

void Conn::startWrite(std::span<const uint8_t> b, IoDone done) {
  if (closed_)
    return postDone(done, {0, opError("write", *this, useOfClosedConn, Error::Kind::closed)});
  auto [out, err] = seal(b);
  if (err) return postDone(done, {0, err});
  writeDone_ = done;
  inner().startWrite(out, IoDone{&Conn::onWritten, this});
}

void Conn::onWritten(void* p, IoResult r) {
  auto* c = static_cast<Conn*>(p);
  c->releaseWriteBuf();
  IoDone done = c->writeDone_;
  done(std::move(r));
}

void Conn::startWaitReadable(IoDone done) {
  if (closed_)
    return postDone(done, {0, opError("read", *this, useOfClosedConn, Error::Kind::closed)});
  WrappedStream::startWaitReadable(done);
}

// The shortcuts take the ordinary road after Close. The ciphertext a write could not send at
// once stays in the write buffer until the rest has gone.
bool Conn::ReadNow(std::span<uint8_t> b, IoResult& r) {
  if (closed_ || b.empty()) return false;
  if (!cipher_->hasDec()) return readIvNow(b, r);
  if (!inner().ReadNow(b, r)) return false;
  if (r.n > 0) {
    if (Error e = cipher_->decrypt(b.first(r.n), b.first(r.n))) r = {0, e};
  }
  return true;
}

// The IV and the bytes behind it in one receive, into b when it has room for more than the IV
// (the bytes past the IV are then moved to its front); a receive that brings only part of the
// IV keeps it and leaves the rest to the reads that follow.
bool Conn::readIvNow(std::span<uint8_t> b, IoResult& r) {
  const bool intoB = b.size() > peerIv_.need();
  if (!inner().ReadNow(intoB ? b : peerIv_.room(), r)) return false;
  size_t ivPart = intoB ? peerIv_.take(b.first(r.n)) : r.n;
  if (!intoB) peerIv_.grew(r.n);
  if (!peerIv_.complete()) {
    if (!r.err) return false;  // nothing for the caller yet
    notePeerEnd(r.err);
    r = {0, peerIv_.cutShort(r.err)};
    return true;
  }
  if (Error e = cipher_->initDecrypt(peerIv_.iv())) {
    r = {0, e};
    return true;
  }
  size_t n = r.n - ivPart;
  if (n > 0) {
    std::copy(b.begin() + static_cast<ptrdiff_t>(ivPart), b.begin() + static_cast<ptrdiff_t>(r.n),
              b.begin());
    if (Error e = cipher_->decrypt(b.first(n), b.first(n))) {
      r = {0, e};
      return true;
    }
  }
  r.n = n;
  // Only the IV, and nothing else to report: the caller reads on as if nothing had come.
  return n > 0 || r.err;
}

bool Conn::startWriteNow(std::span<const uint8_t> b, bool more, IoResult& r, IoDone done) {
  if (closed_ || b.empty()) {
    startWrite(b, done);
    return false;
  }
  auto [out, err] = seal(b);
  if (err) {
    r = {0, err};
    return true;
  }
  writeDone_ = done;
  if (!inner().startWriteNow(out, more, r, IoDone{&Conn::onWritten, this})) return false;
  releaseWriteBuf();
  return true;
}

bool Conn::MoreToRead() { return cipher_->hasDec() && WrappedStream::MoreToRead(); }

Error Conn::Close() {
  closed_ = true;
  return WrappedStream::Close();
}

Error Conn::Abort() {
  closed_ = true;
  return WrappedStream::Abort();
}

asio::awaitable<Result<std::shared_ptr<Conn>>> DialWithRawAddr(asio::any_io_executor ex,
                                                               std::span<const uint8_t> rawaddr,
                                                               const std::string& server,
                                                               std::unique_ptr<Cipher> cipher) {
  using R = Result<std::shared_ptr<Conn>>;
  auto [c, err] = co_await Dial(ex, server);
  if (err) co_return R{nullptr, err};
  auto conn = NewConn(std::move(c), std::move(cipher));
  IoResult w = co_await WriteSoon(*conn, rawaddr);
  if (w.err) {
    conn->Close();
    co_return R{nullptr, w.err};
  }
  co_return R{std::move(conn), {}};
}

}  // namespace murkwire
