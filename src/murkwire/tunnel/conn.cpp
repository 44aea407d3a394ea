// The enciphered tunnel connection: the IV in clear ahead of each direction's ciphertext, one
// socket operation per Read and Write, and a pool buffer only while a write is under way.
#include "murkwire/tunnel/conn.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "murkwire/net/dial.hpp"

namespace murkwire {

namespace {

IoStream& asIoStream(const std::shared_ptr<StreamConn>& c) {
  auto* s = dynamic_cast<IoStream*>(c.get());
  if (!s) throw std::invalid_argument("Conn needs an IoStream underneath");
  return *s;
}

}  // namespace

Conn::Conn(std::shared_ptr<StreamConn> c, std::unique_ptr<Cipher> cipher)
    : IoStream(asIoStream(c).executor()),
      conn_(std::move(c)),
      under_(&asIoStream(conn_)),
      cipher_(std::move(cipher)) {}

std::shared_ptr<Conn> NewConn(std::shared_ptr<StreamConn> c, std::unique_ptr<Cipher> cipher) {
  return std::make_shared<Conn>(std::move(c), std::move(cipher));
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
void Conn::readIv() {
  size_t ivLen = static_cast<size_t>(cipher_->info().ivLen);
  under_->startRead({peerIv_.bytes.data() + peerIv_.len, ivLen - peerIv_.len},
                    IoDone{&Conn::onIv, this});
}

void Conn::onIv(void* p, IoResult r) {
  auto* c = static_cast<Conn*>(p);
  size_t ivLen = static_cast<size_t>(c->cipher_->info().ivLen);
  c->peerIv_.len += r.n;
  if (c->peerIv_.len < ivLen) {
    if (!r.err) return c->readIv();
    c->notePeerEnd(r.err);
    return c->finishRead({0, (r.err.isEOF() && c->peerIv_.len > 0) ? errUnexpectedEOF : r.err});
  }
  if (Error e = c->cipher_->initDecrypt(c->peerIv_.span())) return c->finishRead({0, e});
  c->readData();
}

void Conn::notePeerEnd(const Error& err) {
  if (peerIv_.len == 0 && (err.isEOF() || err.code() == std::errc::connection_reset))
    peerClosedSilent_ = true;
}

// One socket read of at most the caller's length, into the caller's buffer.
void Conn::readData() { under_->startRead(readDst_, IoDone{&Conn::onData, this}); }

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

void Conn::startWrite(std::span<const uint8_t> b, IoDone done) {
  if (closed_)
    return postDone(done, {0, opError("write", *this, useOfClosedConn, Error::Kind::closed)});
  Iv iv;  // empty after the first Write
  if (!cipher_->hasEnc()) {
    auto r = cipher_->initEncrypt();
    if (r.err) return postDone(done, {0, r.err});
    iv = r.value;
  }
  size_t dataSize = iv.len + b.size();
  std::span<uint8_t> cipherData = takeWriteBuf(dataSize);
  std::copy_n(iv.bytes.begin(), iv.len, cipherData.begin());
  if (Error e = cipher_->encrypt(cipherData.subspan(iv.len, b.size()), b)) {
    releaseWriteBuf();
    return postDone(done, {0, e});
  }
  writeDone_ = done;
  // IV and ciphertext leave in one socket write.
  under_->startWrite(cipherData.first(dataSize), IoDone{&Conn::onWritten, this});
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
  under_->startWaitReadable(done);
}

// The shortcuts take the ordinary road after Close. The ciphertext a write could not send at
// once stays in the write buffer until the rest has gone.
bool Conn::ReadNow(std::span<uint8_t> b, IoResult& r) {
  if (closed_ || b.empty()) return false;
  if (!cipher_->hasDec()) return readIvNow(b, r);
  if (!conn_->ReadNow(b, r)) return false;
  if (r.n > 0) {
    if (Error e = cipher_->decrypt(b.first(r.n), b.first(r.n))) r = {0, e};
  }
  return true;
}

// The IV and the bytes behind it in one receive, into b when it has room for more than the IV
// (the bytes past the IV are then moved to its front); a receive that brings only part of the
// IV keeps it and leaves the rest to the reads that follow.
bool Conn::readIvNow(std::span<uint8_t> b, IoResult& r) {
  size_t need = static_cast<size_t>(cipher_->info().ivLen) - peerIv_.len;
  std::span<uint8_t> into =
      b.size() > need ? b : std::span<uint8_t>(peerIv_.bytes).subspan(peerIv_.len, need);
  if (!conn_->ReadNow(into, r)) return false;
  size_t ivPart = std::min(r.n, need);
  if (into.data() != peerIv_.bytes.data() + peerIv_.len)
    std::copy_n(into.begin(), ivPart, peerIv_.bytes.begin() + static_cast<ptrdiff_t>(peerIv_.len));
  peerIv_.len += ivPart;
  if (ivPart < need) {
    if (!r.err) return false;  // nothing for the caller yet
    notePeerEnd(r.err);
    r = {0, (r.err.isEOF() && peerIv_.len > 0) ? errUnexpectedEOF : r.err};
    return true;
  }
  if (Error e = cipher_->initDecrypt(peerIv_.span())) {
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
  // The first write carries the IV ahead of its ciphertext, in the same socket write.
  Iv iv;
  if (!cipher_->hasEnc()) {
    auto made = cipher_->initEncrypt();
    if (made.err) {
      r = {0, made.err};
      return true;
    }
    iv = made.value;
  }
  size_t dataSize = iv.len + b.size();
  std::span<uint8_t> cipherData = takeWriteBuf(dataSize).first(dataSize);
  std::copy_n(iv.bytes.begin(), iv.len, cipherData.begin());
  if (Error e = cipher_->encrypt(cipherData.subspan(iv.len), b)) {
    releaseWriteBuf();
    r = {0, e};
    return true;
  }
  writeDone_ = done;
  if (!under_->startWriteNow(cipherData, more, r, IoDone{&Conn::onWritten, this})) return false;
  releaseWriteBuf();
  return true;
}

bool Conn::MoreToRead() { return cipher_->hasDec() && conn_->MoreToRead(); }

Error Conn::Close() {
  closed_ = true;
  return conn_->Close();
}

Error Conn::Abort() {
  closed_ = true;
  return conn_->Abort();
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
