// The relay: one direction of a proxied connection, copied read by read through a pool buffer
// it holds only while there are bytes to move, and the read time-out that bounds how long a
// connection may stay silent.
#include "murkwire/tunnel/pipe.hpp"

#include "murkwire/base/log.hpp"
#include "murkwire/tunnel/leakybuf.hpp"

namespace murkwire {

int64_t readTimeout = 0;

namespace {

// How many reads in a row a relay makes on the spot before one waits in the event loop.
constexpr int readsNowInARow = 16;

// Which pool a relay's reads take their buffer from. A relay starts with the small buffers;
// while its reads keep filling them it moves to the large ones, and back once a read would have
// fitted a small one.
class RelayBufferSize {
 public:
  // Makes buf a buffer of the size in use, taking one if none is held.
  void fit(PoolBuffer& buf) const {
    LeakyBuf& pool = large_ ? largeBuf : leakyBuf;
    if (buf.pool() != &pool) buf.take(pool);
  }
  // After a read of n bytes into a buffer of size bytes.
  void after(size_t n, size_t size) {
    if (n < size) fullReads_ = 0;
    if (large_) {
      if (n <= static_cast<size_t>(leakyBufSize)) large_ = false;
    } else if (n == size && ++fullReads_ >= fullReadsToGrow) {
      large_ = true;
      fullReads_ = 0;
    }
  }

 private:
  // Full small reads in a row after which the relay moves to large buffers.
  static constexpr int fullReadsToGrow = 2;
  bool large_ = false;
  int fullReads_ = 0;
};

// After a time-out on one direction: the deadline up to which the other direction's traffic
// keeps the connection alive, or noDeadline when the connection has been idle long enough.
TimePoint keepAliveUntil(const RelayActivity* activity) {
  if (!activity || readTimeout <= 0) return noDeadline;
  TimePoint until = deadlineAfter(activity->last, readTimeout);
  return until > Clock::now() ? until : noDeadline;
}

// The reading end of a relay: each read with its deadline, made on the spot when bytes are
// there and waiting for readability otherwise, into a pool buffer held only while src has bytes.
class RelaySource {
 public:
  RelaySource(StreamConn& src, const RelayActivity* activity) : src_(src), activity_(activity) {}
  ~RelaySource() { buf_.release(); }

  // The next read's bytes (in buffer()) and error. Bytes that come with an error are delivered
  // before the error is looked at.
  asio::awaitable<IoResult> read() {
    for (;;) {
      if (!armed_ && readTimeout != 0) {
        TimePoint now = written_ != noDeadline ? written_ : Clock::now();
        src_.SetReadDeadline(deadlineAfter(now, readTimeout));
      }
      armed_ = false;
      written_ = noDeadline;
      IoResult r;
      if (readsNow_ < readsNowInARow) {
        size_.fit(buf_);
        if (src_.ReadNow(buf_.span(), r)) {
          ++readsNow_;
          co_return got(std::move(r));
        }
      }
      readsNow_ = 0;
      if (waits_ < 2) {
        // Nothing to read now, or time for the others' turn: wait with the buffer back in its
        // pool.
        buf_.release();
        r = co_await src_.WaitReadable();
        if (!r.err) {
          ++waits_;
          armed_ = true;  // the deadline just set still bounds the read that follows at once
          continue;
        }
        co_return got(std::move(r));
      }
      size_.fit(buf_);
      co_return got(co_await src_.Read(buf_.span()));
    }
  }

  std::span<const uint8_t> bytes(const IoResult& r) { return {buf_.data(), r.n}; }

  // More is coming at once when this read filled the buffer and src has bytes waiting: then
  // the destination may hold back a part-filled segment for them. The last piece of a burst
  // goes out plainly, so that no byte waits for a later write.
  bool more(const IoResult& r) const { return full_ && !r.err && src_.MoreToRead(); }

  // The read's bytes have left; its end serves as the next read's "now" (nothing waits
  // between the two).
  void wrote(TimePoint at) { written_ = at; }

  // After a time-out: whether the other direction's traffic keeps the connection alive, with
  // the next read's deadline set to match.
  bool keepAlive() {
    TimePoint until = keepAliveUntil(activity_);
    if (until == noDeadline) return false;
    src_.SetReadDeadline(until);
    armed_ = true;
    return true;
  }

  void release() { buf_.release(); }

 private:
  IoResult got(IoResult r) {
    waits_ = 0;
    full_ = r.n > 0 && r.n == buf_.size();
    if (r.n > 0) size_.after(r.n, buf_.size());
    return r;
  }

  StreamConn& src_;
  const RelayActivity* activity_;
  PoolBuffer buf_;
  RelayBufferSize size_;
  bool full_ = false;   // the last read filled its buffer
  bool armed_ = false;  // a deadline set after a time-out or a wait covers the next read
  // Reads and writes that need no waiting are made on the spot, without a trip through the
  // event loop; every so many reads one goes the ordinary way, which lets the worker's other
  // connections, this connection's other direction and its timers have their turn.
  int readsNow_ = 0;
  // Waits for readability since the last read. A wait can end on news older than the last read
  // (readiness reported for bytes the shortcut has taken since), so when the shortcut still
  // finds nothing the relay waits once more; only after that does Read take over, for a
  // connection without a shortcut.
  int waits_ = 0;
  // When the previous write ended, or noDeadline.
  TimePoint written_ = noDeadline;
};

}  // namespace

void SetReadTimeout(StreamConn& c) {
  if (readTimeout != 0) c.SetReadDeadline(deadlineAfter(Clock::now(), readTimeout));
}

asio::awaitable<void> PipeThenClose(std::shared_ptr<StreamConn> src,
                                    std::shared_ptr<StreamConn> dst,
                                    std::shared_ptr<RelayActivity> activity) {
  RelaySource in(*src, activity.get());
  for (;;) {
    IoResult r = co_await in.read();
    if (r.n > 0) {
      if (activity) activity->last = Clock::now();
      auto out = in.bytes(r);
      IoResult w;
      if (!dst->WriteNow(out, w, in.more(r))) w = co_await dst->Write(out);
      if (w.err) {
        Debug.Println("write:", w.err);
        break;
      }
      if (activity || readTimeout != 0) {
        TimePoint now = Clock::now();
        in.wrote(now);
        if (activity) activity->last = now;
      }
    }
    if (r.err) {
      if (r.err.isTimeout() && in.keepAlive()) continue;
      break;
    }
  }
  in.release();
  dst->Close();
  // The other direction writes into src. If its peer has stopped reading, that write would wait
  // for ever, holding its destination open, now that nothing else will end it: it gets
  // readTimeout more, then fails and closes its destination as any failed write does.
  if (readTimeout != 0) src->SetWriteDeadline(deadlineAfter(Clock::now(), readTimeout));
}

}  // namespace murkwire
