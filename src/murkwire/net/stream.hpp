// The byte-stream connection interface StreamConn, its deadlines, and IoStream, the shape every
// connection of the programs takes underneath. Every connection lives on one worker's io_context.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "murkwire/base/error.hpp"
#include "murkwire/base/opmemory.hpp"

namespace murkwire {

class Cipher;
class StreamConn;

// The raw view of a connection that ciphers its bytes: the connection underneath, which carries
// the ciphertext, and the cipher of each direction once its IV has passed (nullptr before). A
// relay that ciphers the bytes itself reads from and writes to under, deciphering what it read
// in order with decipher and enciphering what it writes in order with encipher; it then reads
// (or writes) only that way until the bytes it has taken are through. Empty (no under) for a
// connection that has none: a plain TCP connection, or one whose bytes must pass through it.
struct RawView {
  StreamConn* under = nullptr;
  Cipher* decipher = nullptr;
  Cipher* encipher = nullptr;
  explicit operator bool() const { return under != nullptr; }
};

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
// A deadline of TimePoint{} (the clock's epoch) means no deadline.
inline constexpr TimePoint noDeadline{};

// from + ns, held at the ends of the clock's range rather than wrapped. A result at or before
// the clock's epoch would read as "no deadline", so it becomes the earliest passed deadline.
TimePoint deadlineAfter(TimePoint from, int64_t ns);

// A byte-stream connection. Read fills at most the given buffer from one receive and returns a
// count and an error (a count above 0 may come with an error such as end of stream). Write sends
// the whole buffer or reports an error. Close closes; an operation pending in another coroutine
// then returns with an error at once. Deadlines are absolute: a read still waiting when its
// deadline passes fails with a time-out error. One Read and one Write may be pending at once (in
// two coroutines of the connection's worker); callers hold the connection alive across a call.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  virtual asio::awaitable<IoResult> Read(std::span<uint8_t> b) = 0;
  virtual asio::awaitable<IoResult> Write(std::span<const uint8_t> b) = 0;
  virtual Error Close() = 0;
  // Closes as Close does, but so that the peer learns of a failure: its reads end with a reset
  // rather than an end of stream. The bytes written before still reach the peer first, as far
  // as they can within a bounded time. Each connection says how: one that cannot reset
  // closes as Close does.
  virtual Error Abort() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;

  // The relay's shortcut past the event loop when a call need not wait. ReadNow: true when the
  // read could be made at once, with the result Read would have given in r; false when nothing
  // has been read, and the caller then awaits Read (or WaitReadable). WriteNow: true when the
  // write has ended at once (all sent, or failed), with its result in r; false when it must
  // wait, and the caller's next write call must then be Write with the same b, which finishes
  // it (a connection may have sent part of b already); a connection with a shortcut stops the
  // program if it is anything else. more: the caller knows that more bytes follow at once, so
  // the connection may hold back a part-filled segment for them; a write without it sends
  // everything. A connection without a shortcut keeps these defaults.
  virtual bool ReadNow(std::span<uint8_t>, IoResult&) { return false; }
  virtual bool WriteNow(std::span<const uint8_t>, IoResult&, bool /*more*/) { return false; }
  bool WriteNow(std::span<const uint8_t> b, IoResult& r) { return WriteNow(b, r, false); }

  // Waits, holding no buffer, until a Read would not wait: bytes, end of stream or an error are
  // there. The read deadline and Close end it as they end a Read, with the same errors. It
  // counts as the pending Read. The default says "ready" at once.
  virtual asio::awaitable<IoResult> WaitReadable() { co_return IoResult{}; }
  // Whether bytes are known to be ready to read at once, learnt without reading them; false
  // when the connection cannot tell.
  virtual bool MoreToRead() { return false; }

  // The connection's raw view (see RawView); a plain connection has none.
  virtual RawView rawView() { return {}; }
};

// Read and Write by the shortcut when the call need not wait, and awaited otherwise: the same
// results, but an operation that ends at once costs no trip through the event loop (each trip
// is a poll of the reactor, since a completion is waiting in the queue). For the few reads and
// writes of a connection's set-up; the relay keeps its own rule of when to take the shortcut.
asio::awaitable<IoResult> ReadSoon(StreamConn& c, std::span<uint8_t> b);
asio::awaitable<IoResult> WriteSoon(StreamConn& c, std::span<const uint8_t> b);

// The completion of a callback-style operation: a plain function with its context, so that
// starting an operation allocates nothing.
struct IoDone {
  void (*fn)(void* ctx, IoResult r) = nullptr;
  void* ctx = nullptr;
  void operator()(IoResult r) const { fn(ctx, std::move(r)); }
};

// The rule of a WriteNow that could not finish, checked: the connection's next write call must
// be Write with the same bytes, which takes the result of the rest. Any other call stops the
// program with a message, in every build. IoStream keeps it for every connection.
class UnfinishedWrite {
 public:
  // WriteNow leaves b to the next Write.
  void leave(std::span<const uint8_t> b);
  // In WriteNow: there must be nothing left.
  void expectNone() const;
  // In Write: true when b finishes the write left (which must be b), false when none was left.
  bool collect(std::span<const uint8_t> b);

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool left_ = false;
};

// A StreamConn whose Read and Write are callback-style operations underneath. Every awaited
// Read, Write or WaitReadable, whatever the connection type, is an Asio operation rather than a
// coroutine of ours, and its frame comes from those the worker thread keeps for reuse: a relay
// in steady state allocates nothing. The TCP connection, the tunnel Conn and the tests'
// scripted connection are all IoStreams; a connection and the coroutines that use it share one
// executor.
class IoStream : public StreamConn {
 public:
  explicit IoStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  asio::awaitable<IoResult> Read(std::span<uint8_t> b) final;
  asio::awaitable<IoResult> Write(std::span<const uint8_t> b) final;
  asio::awaitable<IoResult> WaitReadable() final;
  // The shortcut over startWriteNow, with the rule of a write it could not finish kept here
  // for every connection: the rest goes on under way and the next Write collects its result.
  using StreamConn::WriteNow;
  bool WriteNow(std::span<const uint8_t> b, IoResult& r, bool more) final;

  // Start one operation. done runs exactly once, on the executor, never before the call has
  // returned; the connection may be gone once done has run. At most one read and one write
  // are pending at a time, and the caller keeps b and the connection alive until done.
  virtual void startRead(std::span<uint8_t> b, IoDone done) = 0;
  virtual void startWrite(std::span<const uint8_t> b, IoDone done) = 0;
  // As startRead, but waits until a read would not wait and reads nothing (see WaitReadable).
  // The default is ready at once.
  virtual void startWaitReadable(IoDone done) { postDone(done, {}); }
  // A write that may end at once: true when it has (all sent, or failed), with its result in
  // r, and done is never run; false when it goes on, and done runs once with the result of the
  // whole write, as for startWrite. more: as WriteNow's. The caller keeps b alive until done.
  // The default always goes the way of startWrite.
  virtual bool startWriteNow(std::span<const uint8_t> b, bool more, IoResult& r, IoDone done);

  const asio::any_io_executor& executor() const { return ex_; }

 protected:
  // Completes done with r later, from the executor, in a block of the worker's (see
  // takeOpBlock) that is held only until it has run.
  void postDone(IoDone done, IoResult r);

 private:
  struct Init;
  using Waiter = asio::async_result<asio::use_awaitable_t<>, void(IoResult)>::handler_type;
  static void readDone(void* self, IoResult r);
  static void writeDone(void* self, IoResult r);
  static void restDone(void* self, IoResult r);

  asio::any_io_executor ex_;
  // The awaiting coroutine of each direction, resumed by the operation's completion. It holds
  // the coroutine, which holds the connection: every operation must complete (Close and the
  // deadlines see to that), or the two keep each other alive.
  std::optional<Waiter> readWaiter_;
  std::optional<Waiter> writeWaiter_;
  // A WriteNow that could not finish, and the result of its rest when that ended before the
  // Write that collects it came.
  UnfinishedWrite unfinished_;
  bool restEnded_ = false;
  IoResult restResult_;
};

// A connection that wraps another and changes its bytes on their way (the tunnel Conn,
// murkwire-server's recorded client). What a wrapper adds nothing to is forwarded here, so that
// a new wrapper cannot forget Close, Abort or a deadline: the addresses, deadlines, closing,
// readiness and MoreToRead of the connection inside. What it does to the bytes it must say
// itself: the byte operations and its raw view are pure. The connection inside is an IoStream
// by type, which gives the wrapper its executor.
class WrappedStream : public IoStream {
 public:
  explicit WrappedStream(std::shared_ptr<IoStream> inner);

  void startRead(std::span<uint8_t> b, IoDone done) override = 0;
  void startWrite(std::span<const uint8_t> b, IoDone done) override = 0;
  bool ReadNow(std::span<uint8_t> b, IoResult& r) override = 0;
  bool startWriteNow(std::span<const uint8_t> b, bool more, IoResult& r, IoDone done) override = 0;
  RawView rawView() override = 0;

  void startWaitReadable(IoDone done) override;
  bool MoreToRead() override;
  Error Close() override;
  Error Abort() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

 protected:
  IoStream& inner() const { return *inner_; }

 private:
  std::shared_ptr<IoStream> inner_;
};

// An error on connection c in the platform's form, e.g. opError("read", c, "i/o timeout",
// Error::Kind::timeout) reads "read tcp 127.0.0.1:1080->127.0.0.1:51234: i/o timeout".
Error opError(std::string_view op, const StreamConn& c, std::string_view cause, Error::Kind kind);

// The cause text of an operation on a closed connection.
inline constexpr std::string_view useOfClosedConn = "use of closed network connection";

}  // namespace murkwire
