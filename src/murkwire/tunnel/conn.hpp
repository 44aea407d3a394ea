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

// The peer's IV as it arrives, however its segments split it: the one rule of reading an IV, for
// the Conn's reads (awaited or on the spot) and for murkwire-server, which reads a client's IV
// before its Conn exists.
class IvIntake {
 public:
  explicit IvIntake(size_t ivLen) : ivLen_(ivLen) {}
  bool complete() const { return iv_.len == ivLen_; }
  bool empty() const { return iv_.len == 0; }
  // Where the rest of the IV goes; grew(n) once n bytes have landed there.
  std::span<uint8_t> room() { return std::span<uint8_t>(iv_.bytes).subspan(iv_.len, need()); }
  void grew(size_t n) { iv_.len += n; }
  size_t need() const { return ivLen_ - iv_.len; }
  // Takes the IV's part from the front of b (bytes read into a buffer of the caller's); how many.
  size_t take(std::span<const uint8_t> b);
  // The error of a read that ended with err before the IV was complete: an end of stream after
  // a part of it is a message cut short.
  Error cutShort(const Error& err) const;
  std::span<const uint8_t> iv() const { return iv_.span(); }

 private:
  size_t ivLen_;
  Iv iv_;
};

// Read touches only the decrypt stream and the caller's buffer, in which it deciphers the bytes
// it received; Write only the encrypt stream and a ciphertext buffer taken from a pool for that
// write alone. So one Read and one Write may be pending at once, and an idle Conn holds no
// buffer. A Read or Write after Close fails at once.
class Conn : public WrappedStream {
 public:
  Conn(std::shared_ptr<IoStream> c, std::unique_ptr<Cipher> cipher);

  void startRead(std::span<uint8_t> b, IoDone done) override;
  void startWrite(std::span<const uint8_t> b, IoDone done) override;
  bool ReadNow(std::span<uint8_t> b, IoResult& r) override;
  bool startWriteNow(std::span<const uint8_t> b, bool more, IoResult& r, IoDone done) override;
  void startWaitReadable(IoDone done) override;
  bool MoreToRead() override;
  Error Close() override;
  Error Abort() override;
  // The connection underneath and this connection's cipher for each direction whose IV has
  // passed.
  RawView rawView() override;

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
  // b enciphered into a ciphertext buffer of the write's own, behind the IV on the first write:
  // what the connection underneath is to send, or the error (with no buffer held).
  Result<std::span<const uint8_t>> seal(std::span<const uint8_t> b);
  // A ciphertext buffer of at least n bytes for one write.
  std::span<uint8_t> takeWriteBuf(size_t n);
  void releaseWriteBuf();

  std::unique_ptr<Cipher> cipher_;
  bool closed_ = false;
  // The peer's IV as far as it has arrived: a Read that ends early (a time-out the relay reads
  // on after) keeps what came, and the next Read goes on from there.
  IvIntake peerIv_;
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

std::shared_ptr<Conn> NewConn(std::shared_ptr<IoStream> c, std::unique_ptr<Cipher> cipher);

// Dials server, wraps the connection and writes rawaddr as the first enciphered bytes (IV and
// header in one socket write). On a failed write the Conn is closed and the error returned.
asio::awaitable<Result<std::shared_ptr<Conn>>> DialWithRawAddr(asio::any_io_executor ex,
                                                               std::span<const uint8_t> rawaddr,
                                                               const std::string& server,
                                                               std::unique_ptr<Cipher> cipher);

}  // namespace murkwire
