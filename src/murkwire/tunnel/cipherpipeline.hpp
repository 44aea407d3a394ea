// Where a bulk relay ciphers its pieces, and the ordered two-deep pipeline through the worker's
// cipher thread: a piece ciphers there while the worker writes the one before and reads the next.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "murkwire/base/error.hpp"
#include "murkwire/encrypt/cipher.hpp"
#include "murkwire/net/stream.hpp"
#include "murkwire/tunnel/cipherthread.hpp"
#include "murkwire/tunnel/leakybuf.hpp"
#include "murkwire/tunnel/relaysettings.hpp"

namespace murkwire {

// The rule of where a bulk run ciphers. measured: in place on the worker until two pieces in a
// row have taken longer to cipher than to read and write, which says that the cipher bounds the
// relay and a second core helps; from then on on the cipher thread, until the run ends. A fast
// cipher stays in place, where a piece does not cross to another core's cache and back. never
// and always hold throughout.
class CipherPlace {
 public:
  explicit CipherPlace(ApartRule rule) : rule_(rule) {}
  bool apart() const {
    if (rule_ != ApartRule::measured) return rule_ == ApartRule::always;
    return slowPieces_ >= slowPiecesForApart;
  }
  // A piece ciphered in place took cipher to cipher and io to read and write.
  void weigh(Clock::duration cipher, Clock::duration io) {
    slowPieces_ = cipher > io ? slowPieces_ + 1 : 0;
  }
  void runEnded() { slowPieces_ = 0; }

 private:
  static constexpr int slowPiecesForApart = 2;
  ApartRule rule_;
  int slowPieces_ = 0;
};

// The ciphering of one bulk relay's pieces, in the order they were read: here, in place on the
// worker, or through the worker's cipher thread, one piece at a time (submit, then ready or
// wait, then take), the piece in flight holding a buffer of its own while the one before leaves
// from another. Holds nothing until it first ciphers apart. Used on the relay's worker only.
class CipherPipeline {
 public:
  explicit CipherPipeline(RelayStats* stats) : stats_(stats) {}
  ~CipherPipeline();
  CipherPipeline(const CipherPipeline&) = delete;
  CipherPipeline& operator=(const CipherPipeline&) = delete;

  // The ciphers of a bulk run: what it read is deciphered with decipher, what it writes
  // enciphered with encipher (either may be absent).
  void use(Cipher* decipher, Cipher* encipher) {
    decipher_ = decipher;
    encipher_ = encipher;
  }
  // Ciphers piece in place, on the worker.
  Error here(std::span<uint8_t> piece);

  // Hands the first n bytes of buf to the cipher thread; buf gets in exchange a buffer the
  // pipeline held (or none), for the next read. Nothing may be pending.
  void submit(PoolBuffer& buf, size_t n, const asio::any_io_executor& ex);
  // A piece is in flight, or done and not yet taken.
  bool pending() const { return apart_ && apart_->job.pending(); }
  // The piece in flight is done.
  bool ready() const { return apart_ && apart_->job.done(); }
  // Waits until the piece in flight is done (which it must not be yet) and gives its cipher's
  // error. An operation of its own, not a coroutine: awaited from the relay's frame, it makes
  // no frame of another size (see the relay).
  asio::awaitable<Error> wait() { return apart_->job.wait(); }
  // Takes the piece that is done (ready): its cipher's error.
  Error take() { return apart_->job.take(); }
  // The piece taken last, ciphered, to be written; it stays in the pipeline's buffer until the
  // next submit or release.
  std::span<uint8_t> taken();
  // Gives back the buffers held, once nothing is pending.
  void release();

 private:
  struct Apart {
    explicit Apart(asio::any_io_executor ex) : job(std::move(ex)) {}
    CipherJob job;
    PoolBuffer ciphering, writing;
    size_t cipheringN = 0;  // bytes of the piece in ciphering, on the cipher thread or done
  };
  RelayStats* stats_;
  Cipher* decipher_ = nullptr;
  Cipher* encipher_ = nullptr;
  std::unique_ptr<Apart> apart_;
};

}  // namespace murkwire
