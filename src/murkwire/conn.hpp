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

class Conn : public StreamConn {
 public:
  Conn(std::shared_ptr<StreamConn> c, std::unique_ptr<Cipher> cipher);  // takes readBuf, writeBuf
  ~Conn() override;  // gives both buffers back to the pool

  asio::awaitable<IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) override;
  Error Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

 private:
  std::shared_ptr<StreamConn> conn_;
  std::unique_ptr<Cipher> cipher_;
  Buffer readBuf_;
  Buffer writeBuf_;
  bool closed_ = false;
};

std::shared_ptr<Conn> NewConn(std::shared_ptr<StreamConn> c, std::unique_ptr<Cipher> cipher);

// Dials server, wraps the connection and writes rawaddr as the first enciphered bytes (IV and
// header in one socket write). On a failed write the Conn is closed and the error returned.
asio::awaitable<Result<std::shared_ptr<Conn>>> DialWithRawAddr(asio::any_io_executor ex,
                                                               std::span<const uint8_t> rawaddr,
                                                               const std::string& server,
                                                               std::unique_ptr<Cipher> cipher);

}  // namespace murkwire
