// IoStream's awaitable operations over its callback-style ones, the checked rule of an unfinished
// WriteNow, the forwarding of wrapped streams, and the deadline arithmetic every connection shares.
#include "murkwire/net/stream.hpp"

#include <string>

#include "murkwire/base/check.hpp"

namespace murkwire {

// One initiation shape for every Read and Write of every IoStream, so that all their awaiting
// frames have the same size and any recycled frame fits the next operation.
struct IoStream::Init {
  enum Kind { read, write, waitReadable };
  IoStream* self;
  template <class Handler>
  void operator()(Handler&& h, Kind kind, const uint8_t* data, size_t size) const {
    if (kind == write) {
      self->writeWaiter_.emplace(std::forward<Handler>(h));
      if (self->unfinished_.collect({data, size})) {
        // The rest of the write WriteNow began is under way, or done: this call takes its result.
        if (!self->restEnded_) return;
        self->restEnded_ = false;
        return self->postDone(IoDone{&IoStream::writeDone, self}, std::move(self->restResult_));
      }
      self->startWrite({data, size}, IoDone{&IoStream::writeDone, self});
    } else {
      self->readWaiter_.emplace(std::forward<Handler>(h));
      IoDone done{&IoStream::readDone, self};
      if (kind == waitReadable) return self->startWaitReadable(done);
      // The read's buffer is the caller's writable span, passed as const only to share the shape.
      self->startRead({const_cast<uint8_t*>(data), size}, done);
    }
  }
};

asio::awaitable<IoResult> IoStream::Read(std::span<uint8_t> b) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(IoResult)>(
      Init{this}, asio::use_awaitable, Init::read, static_cast<const uint8_t*>(b.data()), b.size());
}

asio::awaitable<IoResult> IoStream::Write(std::span<const uint8_t> b) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(IoResult)>(
      Init{this}, asio::use_awaitable, Init::write, b.data(), b.size());
}

asio::awaitable<IoResult> IoStream::WaitReadable() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(IoResult)>(
      Init{this}, asio::use_awaitable, Init::waitReadable, static_cast<const uint8_t*>(nullptr),
      size_t{0});
}

asio::awaitable<IoResult> ReadSoon(StreamConn& c, std::span<uint8_t> b) {
  IoResult r;
  if (c.ReadNow(b, r)) co_return r;
  co_return co_await c.Read(b);
}

asio::awaitable<IoResult> WriteSoon(StreamConn& c, std::span<const uint8_t> b) {
  IoResult r;
  if (c.WriteNow(b, r)) co_return r;
  co_return co_await c.Write(b);
}

void UnfinishedWrite::leave(std::span<const uint8_t> b) {
  expectNone();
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
  MURKWIRE_CHECK(b.data() == data_ && b.size() == size_,
                 "unfinished WriteNow: the next Write must carry the same bytes");
  left_ = false;
  return true;
}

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
  Waiter w = std::move(*self->readWaiter_);
  self->readWaiter_.reset();
  std::move(w)(std::move(r));  // resumes the reader, which may let the connection go
}

void IoStream::writeDone(void* p, IoResult r) {
  auto* self = static_cast<IoStream*>(p);
  Waiter w = std::move(*self->writeWaiter_);
  self->writeWaiter_.reset();
  std::move(w)(std::move(r));
}

bool IoStream::WriteNow(std::span<const uint8_t> b, IoResult& r, bool more) {
  unfinished_.expectNone();
  if (startWriteNow(b, more, r, IoDone{&IoStream::restDone, this})) return true;
  unfinished_.leave(b);
  return false;
}

bool IoStream::startWriteNow(std::span<const uint8_t> b, bool, IoResult&, IoDone done) {
  startWrite(b, done);
  return false;
}

void IoStream::restDone(void* p, IoResult r) {
  auto* self = static_cast<IoStream*>(p);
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

WrappedStream::WrappedStream(std::shared_ptr<IoStream> inner)
    : IoStream(inner->executor()), inner_(std::move(inner)) {}

void WrappedStream::startWaitReadable(IoDone done) { inner_->startWaitReadable(done); }
bool WrappedStream::MoreToRead() { return inner_->MoreToRead(); }
Error WrappedStream::Close() { return inner_->Close(); }
Error WrappedStream::Abort() { return inner_->Abort(); }
std::string WrappedStream::LocalAddr() const { return inner_->LocalAddr(); }
std::string WrappedStream::RemoteAddr() const { return inner_->RemoteAddr(); }
Error WrappedStream::SetDeadline(TimePoint t) { return inner_->SetDeadline(t); }
Error WrappedStream::SetReadDeadline(TimePoint t) { return inner_->SetReadDeadline(t); }
Error WrappedStream::SetWriteDeadline(TimePoint t) { return inner_->SetWriteDeadline(t); }

void dropRecycledFrames() {
  using asio::detail::thread_info_base;
  thread_info_base* thread = asio::detail::thread_context::top_of_thread_call_stack();
  if (!thread) return;
  // Each allocation takes a kept frame (any fits one byte) or, once none is left, makes a
  // small new block; all are freed rather than kept.
  using Tag = thread_info_base::awaitable_frame_tag;
  for (int i = Tag::begin_mem_index; i < Tag::end_mem_index; i++)
    asio::aligned_delete(thread_info_base::allocate(Tag(), thread, 1));
}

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
