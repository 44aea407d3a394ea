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

// Whether an error ends a direction as a failure, to be passed on as a reset: not an end of
// stream, a time-out (a silent peer has not failed) or a connection closed under the read.
bool isFailure(const Error& e) {
  return e && !e.isEOF() && !e.isTimeout() && e.kind() != Error::Kind::closed;
}

// After a time-out on one direction: the deadline up to which the other direction's traffic
// keeps the connection alive, or noDeadline when the connection has been idle long enough.
TimePoint keepAliveUntil(const RelayActivity* activity) {
  if (!activity || readTimeout <= 0) return noDeadline;
  TimePoint until = deadlineAfter(activity->last, readTimeout);
  return until > Clock::now() ? until : noDeadline;
}

}  // namespace

void SetReadTimeout(StreamConn& c) {
  if (readTimeout != 0) c.SetReadDeadline(deadlineAfter(Clock::now(), readTimeout));
}

asio::awaitable<void> PipeThenClose(std::shared_ptr<StreamConn> src,
                                    std::shared_ptr<StreamConn> dst,
                                    std::shared_ptr<RelayActivity> activity) {
  // Held only while src has bytes for it: an idle direction waits for readability with none.
  PoolBuffer buf;
  RelayBufferSize size;
  bool armed = false;  // a deadline set after a time-out already covers the next read
  // Reads and writes that need no waiting are made on the spot, without a trip through the
  // event loop; every so many reads one goes the ordinary way, which lets the worker's other
  // connections, this connection's other direction and its timers have their turn.
  int readsNow = 0;
  // Waits for readability since the last read. A wait can end on news older than the last read
  // (readiness reported for bytes the shortcut has taken since), so when the shortcut still
  // finds nothing the relay waits once more; only after that does Read take over, for a
  // connection without a shortcut.
  int waits = 0;
  // When the previous write ended. Nothing waits between that and the next read, so it serves
  // as that read's "now" (SetReadTimeout with the clock already read).
  TimePoint written = noDeadline;
  bool failed = false;  // the direction ends on a failed read or write
  for (;;) {
    if (!armed && readTimeout != 0) {
      TimePoint now = written != noDeadline ? written : Clock::now();
      src->SetReadDeadline(deadlineAfter(now, readTimeout));
    }
    armed = false;
    written = noDeadline;
    IoResult r;
    bool got = false;
    if (readsNow < readsNowInARow) {
      size.fit(buf);
      got = src->ReadNow(buf.span(), r);
    }
    if (got) {
      ++readsNow;
    } else if (waits < 2) {
      // Nothing to read now, or time for the others' turn: wait with the buffer back in its pool.
      buf.release();
      readsNow = 0;
      r = co_await src->WaitReadable();
      if (!r.err) {
        ++waits;
        armed = true;  // the deadline just set still bounds the read that follows at once
        continue;
      }
    } else {
      size.fit(buf);
      readsNow = 0;
      r = co_await src->Read(buf.span());
    }
    waits = 0;
    // Bytes that came with an error are delivered before the error is looked at.
    if (r.n > 0) {
      if (activity) activity->last = Clock::now();
      // More is coming at once when this read filled the buffer and src has bytes waiting:
      // then dst may hold back a part-filled segment for them. The last piece of a burst goes
      // out plainly, so that no byte waits for a later write.
      bool more = r.n == buf.size() && !r.err && src->MoreToRead();
      size.after(r.n, buf.size());
      std::span<const uint8_t> out(buf.data(), r.n);
      IoResult w;
      if (!dst->WriteNow(out, w, more)) w = co_await dst->Write(out);
      if (w.err) {
        Debug.Println("write:", w.err);
        failed = isFailure(w.err);
        break;
      }
      if (activity || readTimeout != 0) written = Clock::now();
      if (activity) activity->last = written;
    }
    if (r.err) {
      if (r.err.isTimeout()) {
        if (TimePoint until = keepAliveUntil(activity.get()); until != noDeadline) {
          src->SetReadDeadline(until);
          armed = true;
          continue;
        }
      }
      failed = isFailure(r.err);
      break;
    }
  }
  buf.release();
  // The other direction closed src under this one's read: after a failure, that closing stands
  // for the failure too.
  if (activity) {
    if (failed) activity->failed = true;
    failed = activity->failed;
  }
  if (failed) {
    dst->Abort();
  } else {
    dst->Close();
  }
  // The other direction writes into src. If its peer has stopped reading, that write would wait
  // for ever, holding its destination open, now that nothing else will end it: it gets
  // readTimeout more, then fails and closes its destination as any failed write does.
  if (readTimeout != 0) src->SetWriteDeadline(deadlineAfter(Clock::now(), readTimeout));
}

}  // namespace murkwire
