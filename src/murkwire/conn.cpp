// The enciphered tunnel connection: the IV in clear ahead of each direction's ciphertext, one
// socket operation per Read and Write, and the pool buffers the Conn holds for its whole life.
#include "murkwire/conn.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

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
    return c->finishRead({0, (r.err.isEOF() && c->peerIv_.len > 0) ? errUnexpectedEOF : r.err});
  }
  if (Error e = c->cipher_->initDecrypt(c->peerIv_.span())) return c->finishRead({0, e});
  c->readData();
}

// One socket read of at most the caller's length.
void Conn::readData() {
  std::span<uint8_t> cipherData;
  if (readDst_.size() <= readBuf_.size()) {
    cipherData = {readBuf_.data(), readDst_.size()};
  } else {
    readLarge_.resize(readDst_.size());
    cipherData = readLarge_;
  }
  under_->startRead(cipherData, IoDone{&Conn::onData, this});
}

void Conn::onData(void* p, IoResult r) {
  auto* c = static_cast<Conn*>(p);
  if (r.n > 0) {
    const uint8_t* src = c->readLarge_.empty() ? c->readBuf_.data() : c->readLarge_.data();
    Error e = c->cipher_->decrypt(c->readDst_.first(r.n), {src, r.n});
    if (e) r = {0, e};
  }
  c->finishRead(std::move(r));
}

void Conn::finishRead(IoResult r) {
  Buffer().swap(readLarge_);
  IoDone done = readDone_;
  readDst_ = {};
  done(std::move(r));  // may end the Conn's life: nothing after this
}

void Conn::startWrite(std::span<const uint8_t> b, IoDone done) {
  if (hasWriteAhead_) {
    // WriteNow has enciphered b already: send (or go on sending) that ciphertext.
    hasWriteAhead_ = false;
    writeDone_ = done;
    return under_->startWrite(std::span<const uint8_t>(writeBuf_).first(writeAhead_),
                              IoDone{&Conn::onWritten, this});
  }
  if (closed_)
    return postDone(done, {0, opError("write", *this, useOfClosedConn, Error::Kind::closed)});
  Iv iv;  // empty after the first Write
  if (!cipher_->hasEnc()) {
    auto r = cipher_->initEncrypt();
    if (r.err) return postDone(done, {0, r.err});
    iv = r.value;
  }
  size_t dataSize = iv.len + b.size();
  std::span<uint8_t> cipherData = writeBuf_;
  if (dataSize > writeBuf_.size()) {
    writeLarge_.resize(dataSize);
    cipherData = writeLarge_;
  }
  std::copy_n(iv.bytes.begin(), iv.len, cipherData.begin());
  if (Error e = cipher_->encrypt(cipherData.subspan(iv.len, b.size()), b)) {
    Buffer().swap(writeLarge_);
    return postDone(done, {0, e});
  }
  writeDone_ = done;
  // IV and ciphertext leave in one socket write.
  under_->startWrite(cipherData.first(dataSize), IoDone{&Conn::onWritten, this});
}

void Conn::onWritten(void* p, IoResult r) {
  auto* c = static_cast<Conn*>(p);
  Buffer().swap(c->writeLarge_);
  IoDone done = c->writeDone_;
  done(std::move(r));
}

// The shortcuts take the ordinary road for everything but the steady state: the first Read and
// Write (the IVs), calls larger than the pool buffers and calls after Close.
bool Conn::ReadNow(std::span<uint8_t> b, IoResult& r) {
  if (closed_ || !cipher_->hasDec() || b.size() > readBuf_.size()) return false;
  if (!conn_->ReadNow({readBuf_.data(), b.size()}, r)) return false;
  if (r.n > 0) {
    if (Error e = cipher_->decrypt(b.first(r.n), {readBuf_.data(), r.n})) r = {0, e};
  }
  return true;
}

bool Conn::WriteNow(std::span<const uint8_t> b, IoResult& r) {
  if (closed_ || !cipher_->hasEnc() || b.size() > writeBuf_.size()) return false;
  if (Error e = cipher_->encrypt(std::span(writeBuf_).first(b.size()), b)) {
    r = {0, e};
    return true;
  }
  std::span<const uint8_t> cipherData(writeBuf_.data(), b.size());
  if (conn_->WriteNow(cipherData, r)) return true;
  writeAhead_ = b.size();
  hasWriteAhead_ = true;
  return false;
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
