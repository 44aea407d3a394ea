// Cipher work of a bulk relay done beside its worker: each worker thread has one cipher thread,
// started when a relay of the worker first needs it, which runs the pieces handed to it in the
// order they came and hands each back to the worker without blocking it.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "murkwire/base/error.hpp"
#include "murkwire/base/opmemory.hpp"
#include "murkwire/encrypt/cipher.hpp"

namespace murkwire {

// One piece in flight at a time: start hands it to the calling worker's cipher thread, which
// deciphers it in place with decipher, then enciphers it in place with encipher (either may be
// absent), and wait resumes the caller on the worker once that is done. A piece started after
// another of the same worker is ciphered after it, so the pieces of one stream keep their order.
// Used by the coroutines of one worker only; between start and the end of wait the piece and the
// two ciphers belong to the cipher thread, and the job must stay alive until wait has returned.
class CipherJob {
 public:
  explicit CipherJob(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~CipherJob();
  CipherJob(const CipherJob&) = delete;
  CipherJob& operator=(const CipherJob&) = delete;

  void start(std::span<uint8_t> piece, Cipher* decipher, Cipher* encipher);
  // A piece is in flight, or done and not yet taken.
  bool pending() const { return started_; }
  // The piece in flight is done: take() gives its cipher's error, if any.
  bool done() const { return started_ && done_; }
  Error take();
  // Waits until the piece in flight is done (which it must not be yet) and takes it.
  asio::awaitable<Error> wait();

 private:
  friend class CipherThread;
  struct Done;
  using Waiter = asio::async_result<asio::use_awaitable_t<>, void(Error)>::handler_type;

  // On the cipher thread: the work, then the hand-back.
  void run();
  // On the worker: the hand-back has arrived.
  void finished();

  asio::any_io_executor ex_;
  CipherJob* next_ = nullptr;  // in the cipher thread's queue
  std::span<uint8_t> piece_;
  Cipher* decipher_ = nullptr;
  Cipher* encipher_ = nullptr;
  Error err_;
  bool started_ = false;           // on the worker: a piece is in flight
  bool done_ = false;              // on the worker: its hand-back has arrived
  std::atomic<bool> ran_ = false;  // the cipher thread is done with the piece
  std::optional<Waiter> waiter_;
  // The hand-back's operation lives here, so that handing back allocates nothing.
  static constexpr size_t opRoom = 128;
  OpMemory<opRoom> op_;
};

}  // namespace murkwire
