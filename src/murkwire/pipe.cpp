// The relay: one direction of a proxied connection, copied read by read with one pool buffer,
// and the read time-out that bounds how long a connection may stay silent.
#include "murkwire/pipe.hpp"

#include "murkwire/leakybuf.hpp"
#include "murkwire/log.hpp"

namespace murkwire {

int64_t readTimeout = 0;

namespace {

// How many reads in a row a relay makes on the spot before one waits in the event loop.
constexpr int readsNowInARow = 16;

// from + ns, held at the ends of the clock's range rather than wrapped. A result at or before
// the clock's epoch would read as "no deadline", so it becomes the earliest passed deadline.
TimePoint deadlineAfter(TimePoint from, int64_t ns) {
  auto d = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)).count();
  Clock::rep sum;
  if (__builtin_add_overflow(from.time_since_epoch().count(), d, &sum)) {
    return ns > 0 ? TimePoint::max() : TimePoint(Clock::duration(1));
  }
  return sum > 0 ? TimePoint(Clock::duration(sum)) : TimePoint(Clock::duration(1));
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
  Buffer buf = leakyBuf.Get();
  bool armed = false;  // a deadline set after a time-out already covers the next read
  // Reads and writes that need no waiting are made on the spot, without a trip through the
  // event loop; every so many reads one goes the ordinary way, which lets the worker's other
  // connections, this connection's other direction and its timers have their turn.
  int readsNow = 0;
  // When the previous write ended. Nothing waits between that and the next read, so it serves
  // as that read's "now" (SetReadTimeout with the clock already read).
  TimePoint written = noDeadline;
  for (;;) {
    if (!armed && readTimeout != 0) {
      TimePoint now = written != noDeadline ? written : Clock::now();
      src->SetReadDeadline(deadlineAfter(now, readTimeout));
    }
    armed = false;
    written = noDeadline;
    IoResult r;
    if (readsNow < readsNowInARow && src->ReadNow(buf, r)) {
      ++readsNow;
    } else {
      readsNow = 0;
      r = co_await src->Read(buf);
    }
    // Bytes that came with an error are delivered before the error is looked at.
    if (r.n > 0) {
      if (activity) activity->last = Clock::now();
      std::span<const uint8_t> out(buf.data(), r.n);
      IoResult w;
      if (!dst->WriteNow(out, w)) w = co_await dst->Write(out);
      if (w.err) {
        Debug.Println("write:", w.err);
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
      break;
    }
  }
  leakyBuf.Put(std::move(buf));
  dst->Close();
  // The other direction writes into src. If its peer has stopped reading, that write would wait
  // for ever, holding its destination open, now that nothing else will end it: it gets
  // readTimeout more, then fails and closes its destination as any failed write does.
  if (readTimeout != 0) src->SetWriteDeadline(deadlineAfter(Clock::now(), readTimeout));
}

}  // namespace murkwire
