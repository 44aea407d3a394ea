// Conn: the enciphered tunnel connection to a server. Each direction carries the sender's IV in
// clear, then the stream-cipher ciphertext of everything it sends.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "murkwire/encrypt/cipher.hpp"
#include "murkwire/leakybuf.hpp"
#include "murkwire/net.hpp"

namespace murkwire {

// Read touches only the decrypt stream and readBuf, Write only the encrypt stream and writeBuf,
// so one Read and one Write may be pending at once. Both buffers stay with the Conn until its
// last holder lets go (the handler and both relay directions hold it through shared_ptr), so a
// Read still pending after Close never sees its buffer handed to another connection. A Read or
// Write after Close fails at once without touching either buffer. The underlying connection
// must be an IoStream, as every connection of this library is.
class Conn : public IoStream {
 public:
  Conn(std::shared_ptr<StreamConn> c, std::unique_ptr<Cipher> cipher);  // takes readBuf, writeBuf
  ~Conn() override;  // gives both buffers back to the pool

  void startRead(std::span<uint8_t> b, IoDone done) override;
  void startWrite(std::span<const uint8_t> b, IoDone done) override;
  Error Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  bool ReadNow(std::span<uint8_t> b, IoResult& r) override;
  bool WriteNow(std::span<const uint8_t> b, IoResult& r) override;

 private:
  void readIv();
  void readData();
  void finishRead(IoResult r);
  static void onIv(void* self, IoResult r);
  static void onData(void* self, IoResult r);
  static void onWritten(void* self, IoResult r);

  std::shared_ptr<StreamConn> conn_;
  IoStream* under_;  // conn_ as the IoStream it is
  std::unique_ptr<Cipher> cipher_;
  Buffer readBuf_;
  Buffer writeBuf_;
  bool closed_ = false;
  // The peer's IV as far as it has arrived: a Read that ends early (a time-out the relay reads
  // on after) keeps what came, and the next Read goes on from there.
  Iv peerIv_;
  // The pending Read's destination and completion, and the pending Write's completion.
  std::span<uint8_t> readDst_;
  IoDone readDone_;
  IoDone writeDone_;
  // WriteNow enciphered this many bytes into writeBuf and left them to the next Write to send.
  size_t writeAhead_ = 0;
  bool hasWriteAhead_ = false;
  // Only for a Read or Write larger than the pool buffers; released when the call ends.
  Buffer readLarge_;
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
