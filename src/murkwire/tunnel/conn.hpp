// Conn: the enciphered tunnel connection to a server. Each direction carries the sender's IV in
// clear, then the stream-cipher ciphertext of everything it sends.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "murkwire/encrypt/cipher.hpp"
#include "murkwire/net/stream.hpp"
#include "murkwire/tunnel/leakybuf.hpp"

namespace murkwire {

// Read touches only the decrypt stream and the caller's buffer, in which it deciphers the bytes
// it received; Write only the encrypt stream and a ciphertext buffer taken from a pool for that
// write alone. So one Read and one Write may be pending at once, and an idle Conn holds no
// buffer. A Read or Write after Close fails at once. The underlying connection must be an
// IoStream, as every connection of this library is.
class Conn : public IoStream {
 public:
  Conn(std::shared_ptr<StreamConn> c, std::unique_ptr<Cipher> cipher);

  void startRead(std::span<uint8_t> b, IoDone done) override;
  void startWrite(std::span<const uint8_t> b, IoDone done) override;
  Error Close() override;
  Error Abort() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  void startWaitReadable(IoDone done) override;
  bool ReadNow(std::span<uint8_t> b, IoResult& r) override;
  bool startWriteNow(std::span<const uint8_t> b, bool more, IoResult& r, IoDone done) override;
  bool MoreToRead() override;

  // For a relay that ciphers this connection's bytes apart from reading and writing them: the
  // connection underneath, which carries the ciphertext, and the cipher of each direction once
  // its IV has passed (nullptr before). Bytes read from under() must be deciphered in order
  // with readCipher(), bytes for under() enciphered in order with writeCipher(); a relay that
  // does so reads (or writes) only that way until the bytes it has taken are through.
  StreamConn& under() const { return *conn_; }
  Cipher* readCipher() const { return cipher_->hasDec() ? cipher_.get() : nullptr; }
  Cipher* writeCipher() const { return cipher_->hasEnc() ? cipher_.get() : nullptr; }

  // The peer ended its side (an end of stream or a reset) before sending a single byte: what a
  // server that took the password or method for wrong shows its client.
  bool peerClosedSilent() const { return peerClosedSilent_; }

 private:
  void readIv();
  bool readIvNow(std::span<uint8_t> b, IoResult& r);
  void readData();
  void notePeerEnd(const Error& err);  // a read of the IV ended with err
  void finishRead(IoResult r);
  static void onIv(void* self, IoResult r);
  static void onData(void* self, IoResult r);
  static void onWritten(void* self, IoResult r);
  // A ciphertext buffer of at least n bytes for one write.
  std::span<uint8_t> takeWriteBuf(size_t n);
  void releaseWriteBuf();

  std::shared_ptr<StreamConn> conn_;
  IoStream* under_;  // conn_ as the IoStream it is
  std::unique_ptr<Cipher> cipher_;
  bool closed_ = false;
  // The peer's IV as far as it has arrived: a Read that ends early (a time-out the relay reads
  // on after) keeps what came, and the next Read goes on from there.
  Iv peerIv_;
  bool peerClosedSilent_ = false;
  // The pending Read's destination and completion, and the pending Write's completion.
  std::span<uint8_t> readDst_;
  IoDone readDone_;
  IoDone writeDone_;
  // The pending write's ciphertext: a pool buffer, or for a write beyond the pools' sizes a
  // buffer of its own; released when the write ends.
  PoolBuffer writeBuf_;
  Buffer writeLarge_;
};

std::shared_ptr<Conn> NewConn(std::shared_ptr<StreamConn> c, std::unique_ptr<Cipher> cipher);

// Dials server, wraps the connection and writes rawaddr as the first enciphered bytes (IV and
// header in one socket write). On a failed write the Conn is closed and the error returned.
asio::awaitable<Result<std::shared_ptr<Conn>>> DialWithRawAddr(asio::any_io_executor ex,
                                                               std::span<const uint8_t> rawaddr,
                                                               const std::string& server,
                                                               std::unique_ptr<Cipher> cipher);

}  // namespace murkwire
