// IoStream's awaitable operations over its callback-style ones, the checked rule of an unfinished
// WriteNow, the forwarding of wrapped streams, and the deadline arithmetic every connection shares.
#include "murkwire/net/stream.hpp"

#include <string>

#include "murkwire/base/check.hpp"

namespace murkwire {

// The initiations of the awaited operations, one for each, with the arguments it takes.
struct IoStream::Init {
  // Not owned. The completion gets this same raw pointer through IoDone, so the stream must stay
  // alive until the operation has ended.
  IoStream* self;
  template <class Handler>
  void operator()(Handler&& h, std::span<uint8_t> b) const {
    // The handler is stored before the start, so that readDone finds it even if the operation
    // completes inside startRead.
    self->readWaiter_.emplace(std::forward<Handler>(h));
    self->startRead(b, IoDone{&IoStream::readDone, self});
  }
  template <class Handler>
  void operator()(Handler&& h, std::span<const uint8_t> b) const {
    self->writeWaiter_.emplace(std::forward<Handler>(h));
    // writeWaiter_ is already set here, which is how restDone knows to complete this Write
    // directly when the rest ends later.
    if (self->unfinished_.collect(b)) {
      // The rest of the write WriteNow began is under way, or done: this call takes its result.
      if (!self->restEnded_) return;
      self->restEnded_ = false;
      // Posted, not called: an Asio initiation must not run its handler before it returns.
      return self->postDone(IoDone{&IoStream::writeDone, self}, std::move(self->restResult_));
    }
    self->startWrite(b, IoDone{&IoStream::writeDone, self});
  }
  template <class Handler>
  void operator()(Handler&& h) const {
    // Shares readWaiter_ with Read, so a Read and a WaitReadable cannot be outstanding together:
    // the second emplace would destroy the first one's handler.
    self->readWaiter_.emplace(std::forward<Handler>(h));
    self->startWaitReadable(IoDone{&IoStream::readDone, self});
  }
};

asio::awaitable<IoResult> IoStream::Read(std::span<uint8_t> b) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(IoResult)>(
      Init{this}, asio::use_awaitable, b);
}

asio::awaitable<IoResult> IoStream::Write(std::span<const uint8_t> b) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(IoResult)>(
      Init{this}, asio::use_awaitable, b);
}

asio::awaitable<IoResult> IoStream::WaitReadable() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(IoResult)>(Init{this},
                                                                              asio::use_awaitable);
}

asio::awaitable<IoResult> ReadSoon(StreamConn& c, std::span<uint8_t> b) {
  IoResult r;
  if (c.ReadNow(b, r)) co_return r;
  co_return co_await c.Read(b);
}

asio::awaitable<IoResult> WriteSoon(StreamConn& c, std::span<const uint8_t> b) {
  IoResult r;
  // On false, an IoStream has remembered b as unfinished, so the Write below must pass exactly
  // this span.
  if (c.WriteNow(b, r)) co_return r;
  co_return co_await c.Write(b);
}

void UnfinishedWrite::leave(std::span<const uint8_t> b) {
  expectNone();
  // Only the address and length are kept, not the bytes, so the caller's buffer must stay in place
  // until the write ends.
  data_ = b.data();
  size_ = b.size();
  left_ = true;
}

void UnfinishedWrite::expectNone() const {
  MURKWIRE_CHECK(
      !left_, "unfinished WriteNow: WriteNow called again before Write took over the bytes left");
}

bool UnfinishedWrite::collect(std::span<const uint8_t> b) {
  if (!left_) return false;
  // Compares address and length, not content: an equal copy in another buffer fails the check.
  MURKWIRE_CHECK(b.data() == data_ && b.size() == size_,
                 "unfinished WriteNow: the next Write must carry the same bytes");
  left_ = false;
  return true;
}

// The result is at least one tick after the clock's epoch. With nanosecond ticks, from at 5 and ns
// of -10 sum to -5 and give 1; ns of 10 gives 15. A sum too large to hold becomes
// TimePoint::max().
TimePoint deadlineAfter(TimePoint from, int64_t ns) {
  auto d = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)).count();
  Clock::rep sum;
  if (__builtin_add_overflow(from.time_since_epoch().count(), d, &sum)) {
    return ns > 0 ? TimePoint::max() : TimePoint(Clock::duration(1));
  }
  return sum > 0 ? TimePoint(Clock::duration(sum)) : TimePoint(Clock::duration(1));
}

void IoStream::readDone(void* p, IoResult r) {
  auto* self = static_cast<IoStream*>(p);
  // Moved out and the slot emptied before the call, because the resumed coroutine may start its
  // next read at once and fill the slot again. Nothing touches self after the call.
  Waiter w = std::move(*self->readWaiter_);
  self->readWaiter_.reset();
  std::move(w)(std::move(r));  // resumes the reader, which may let the connection go
}

void IoStream::writeDone(void* p, IoResult r) {
  auto* self = static_cast<IoStream*>(p);
  // The slot must be empty before the handler runs, also because restDone takes a filled one to
  // mean that a Write is waiting.
  Waiter w = std::move(*self->writeWaiter_);
  self->writeWaiter_.reset();
  std::move(w)(std::move(r));
}

// True means r holds the result and no Write is owed. False means the write goes on and ends in
// restDone, and the caller must follow with Write of the same b.
bool IoStream::WriteNow(std::span<const uint8_t> b, IoResult& r, bool more) {
  unfinished_.expectNone();
  if (startWriteNow(b, more, r, IoDone{&IoStream::restDone, this})) return true;
  unfinished_.leave(b);
  return false;
}

// The default makes no immediate attempt: it starts the whole write and leaves r untouched, so its
// result comes through the following Write.
bool IoStream::startWriteNow(std::span<const uint8_t> b, bool, IoResult&, IoDone done) {
  startWrite(b, done);
  return false;
}

void IoStream::restDone(void* p, IoResult r) {
  auto* self = static_cast<IoStream*>(p);
  // The Write has already collected the rest and is waiting, so it is resumed from here, without a
  // post.
  if (self->writeWaiter_) return writeDone(p, std::move(r));
  // Ended before the Write that collects it came: kept for it.
  self->restEnded_ = true;
  self->restResult_ = std::move(r);
}

void IoStream::postDone(IoDone done, IoResult r) {
  auto fn = asio::bind_allocator(PooledOpAllocator<void>(),
                                 [done, r = std::move(r)]() mutable { done(std::move(r)); });
  // Straight to an io_context, whose operations take the allocator; any other executor gets
  // the completion its own way.
  if (auto* io = ex_.target<asio::io_context::executor_type>())
    return asio::post(*io, std::move(fn));
  asio::post(ex_, std::move(fn));
}

// The base is initialized before inner_, so inner is still set when its executor is read. It must
// not be null.
WrappedStream::WrappedStream(std::shared_ptr<IoStream> inner)
    : IoStream(inner->executor()), inner_(std::move(inner)) {}

// done passes through unchanged, so the inner stream completes the wrapper's waiter and its own
// readWaiter_ stays unused.
void WrappedStream::startWaitReadable(IoDone done) { inner_->startWaitReadable(done); }
bool WrappedStream::MoreToRead() { return inner_->MoreToRead(); }
Error WrappedStream::Close() { return inner_->Close(); }
Error WrappedStream::Abort() { return inner_->Abort(); }
std::string WrappedStream::LocalAddr() const { return inner_->LocalAddr(); }
std::string WrappedStream::RemoteAddr() const { return inner_->RemoteAddr(); }
Error WrappedStream::SetDeadline(TimePoint t) { return inner_->SetDeadline(t); }
Error WrappedStream::SetReadDeadline(TimePoint t) { return inner_->SetReadDeadline(t); }
Error WrappedStream::SetWriteDeadline(TimePoint t) { return inner_->SetWriteDeadline(t); }

Error opError(std::string_view op, const StreamConn& c, std::string_view cause, Error::Kind kind) {
  std::string m(op);
  m += " tcp ";
  m += c.LocalAddr();
  m += "->";
  m += c.RemoteAddr();
  m += ": ";
  m += cause;
  return Error(std::move(m), kind);
}

}  // namespace murkwire
