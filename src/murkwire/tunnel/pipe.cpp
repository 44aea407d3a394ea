// The relay: one direction of a proxied connection, copied read by read through a pool buffer
// it holds only while there are bytes to move, and the read time-out that bounds how long a
// connection may stay silent.
#include "murkwire/tunnel/pipe.hpp"

#include <memory>
#include <utility>

#include "murkwire/base/log.hpp"
#include "murkwire/net/asiointernals.hpp"
#include "murkwire/tunnel/bufferladder.hpp"
#include "murkwire/tunnel/cipherpipeline.hpp"
#include "murkwire/tunnel/leakybuf.hpp"

namespace murkwire {

namespace {

// How many reads in a row a relay makes on the spot before one waits in the event loop.
constexpr int readsNowInARow = 16;

// Whether a read's error ends a direction as a failure, to be passed on as a reset: not an end
// of stream, a time-out (a silent peer has not failed) or a connection closed under the read.
// Every failed write is a failure, its time-out included: the bytes it carried are cut.
bool isReadFailure(const Error& e) {
  return e && !e.isEOF() && !e.isTimeout() && e.kind() != Error::Kind::closed;
}

// After a time-out on one direction: the deadline up to which the other direction's traffic
// keeps the connection alive, or noDeadline when the connection has been idle long enough.
TimePoint keepAliveUntil(const RelayActivity* activity, int64_t readTimeout) {
  if (!activity || readTimeout <= 0) return noDeadline;
  TimePoint until = deadlineAfter(activity->last, readTimeout);
  return until > Clock::now() ? until : noDeadline;
}

// The reading end of a relay: each read's deadline, the shortcut made on the spot when bytes
// are there, the rule for waiting in the event loop otherwise, and a pool buffer held only
// while src has bytes. The relay awaits only the connections' own operations, whose frames the
// worker's recycling hands back out from those it keeps.
class RelaySource {
 public:
  RelaySource(const RelaySettings& settings, StreamConn& src, const RelayActivity* activity)
      : settings_(settings), src_(&src), activity_(activity) {}
  ~RelaySource() { buf_.release(); }

  // A read made on the spot: true with its bytes (in bytes()) and error in r, false when none
  // could be made without waiting. Every so many in a row it declines, for the others' turn.
  bool readNow(IoResult& r) {
    if (int64_t timeout = settings_.readTimeout; !armed_ && timeout != 0) {
      TimePoint now = written_ != noDeadline ? written_ : Clock::now();
      src_->SetReadDeadline(deadlineAfter(now, timeout));
    }
    armed_ = false;
    written_ = noDeadline;
    if (readsNow_ < readsNowInARow) {
      size_.fit(buf_);
      if (src_->ReadNow(buf_.span(), r)) {
        ++readsNow_;
        r = got(std::move(r));
        return true;
      }
    }
    readsNow_ = 0;
    return false;
  }

  // After readNow declined: whether to wait for readability (with the buffer back in its pool)
  // rather than await a Read. A wait can end on news older than the last read (readiness
  // reported for bytes the shortcut has taken since), so when the shortcut still finds nothing
  // the relay waits once more; only after that does Read take over, for a connection without
  // a shortcut.
  bool waitFirst() {
    if (waits_ >= 2) return false;
    buf_.release();
    return true;
  }
  // A wait ended well: the deadline just set still bounds the read that follows at once.
  void waited() {
    ++waits_;
    armed_ = true;
  }
  // The buffer for an awaited Read.
  std::span<uint8_t> readBuffer() {
    size_.fit(buf_);
    return buf_.span();
  }
  // The result of an awaited Read or of a failed wait.
  IoResult got(IoResult r) {
    waits_ = 0;
    full_ = r.n > 0 && r.n == buf_.size();
    // A read that filled a large buffer, or a huge one beyond a large one's size.
    bool bulkRead = !r.err && ((full_ && size_.large()) || r.n > static_cast<size_t>(largeBufSize));
    if (r.n > 0) size_.after(r.n, buf_.size());
    fullLarge_ = bulkRead ? fullLarge_ + 1 : 0;
    return r;
  }

  StreamConn& src() const { return *src_; }
  std::span<uint8_t> bytes(const IoResult& r) { return buf_.span().first(r.n); }

  // More is coming at once when this read filled the buffer and src has bytes waiting: then
  // the destination may hold back a part-filled segment for them. The last piece of a burst
  // goes out plainly, so that no byte waits for a later write.
  bool more(const IoResult& r) const { return full_ && !r.err && src_->MoreToRead(); }

  // A read's bytes have left at that moment, which serves as the next read's "now" (nothing
  // waits between the two).
  void wrote(TimePoint at) { written_ = at; }

  // After a time-out: whether the other direction's traffic keeps the connection alive, with
  // the next read's deadline set to match.
  bool keepAlive() {
    TimePoint until = keepAliveUntil(activity_, settings_.readTimeout);
    if (until == noDeadline) return false;
    src_->SetReadDeadline(until);
    armed_ = true;
    return true;
  }

  void release() { buf_.release(); }

  // Whether the reads keep filling the large buffer (or taking more than it holds): the last
  // ones did, and no error came.
  bool bulk() const { return fullLarge_ >= fullLargeForBulk; }

  // The reads go on from another connection carrying the same stream.
  void readFrom(StreamConn& src) { src_ = &src; }

  // The buffer holding the last read's bytes, which the cipher pipeline may trade for another
  // (the next read takes it, or replaces it with one of the right size).
  PoolBuffer& buffer() { return buf_; }

 private:
  // Full large reads in a row after which a relay is bulk.
  static constexpr int fullLargeForBulk = 2;

  const RelaySettings& settings_;
  StreamConn* src_;
  const RelayActivity* activity_;
  PoolBuffer buf_;
  BufferLadder size_;
  bool full_ = false;   // the last read filled its buffer
  int fullLarge_ = 0;   // reads in a row that filled a large buffer or took more
  bool armed_ = false;  // a deadline set after a time-out or a wait covers the next read
  // Reads and writes that need no waiting are made on the spot, without a trip through the
  // event loop; every so many reads one goes the ordinary way, which lets the worker's other
  // connections, this connection's other direction and its timers have their turn.
  int readsNow_ = 0;
  int waits_ = 0;                   // waits for readability since the last read
  TimePoint written_ = noDeadline;  // when the previous write ended, or noDeadline
};

// The bookkeeping of a relay's writes: the traffic record, the bytes carried, and the moment
// each write ended, which the next read takes as its "now". A failed write ends the direction.
class RelayWrites {
 public:
  RelayWrites(const RelaySettings& settings, RelaySource& in, RelayActivity* activity,
              uint64_t* carried)
      : settings_(settings), in_(in), activity_(activity), carried_(carried) {}

  // Before each write: the connection is in use.
  void starting() {
    if (activity_) activity_->last = Clock::now();
  }
  // A write of n bytes ended with w: false when it failed.
  bool ended(const IoResult& w, size_t n) {
    if (w.err) {
      Debug.Println("write:", w.err);
      failed_ = true;
      return false;
    }
    if (carried_) *carried_ += n;
    // With a read time-out, the next read's deadline counts from here.
    if (activity_ || settings_.readTimeout != 0) {
      TimePoint at = Clock::now();
      in_.wrote(at);
      if (activity_) activity_->last = at;
    }
    return true;
  }
  bool failed() const { return failed_; }

 private:
  const RelaySettings& settings_;
  RelaySource& in_;
  RelayActivity* activity_;
  uint64_t* carried_;
  bool failed_ = false;
};

// What a relay writes after one read, in order, to one destination: the piece the cipher thread
// has handed back, then this read's piece (or this read's alone). more: more bytes follow the
// first piece at once.
struct Outgoing {
  StreamConn* to;
  std::span<uint8_t> first, second;
  bool more = false;
};

// The bulk runs of a relay with a tunnel at one end: while its reads keep filling the large
// buffers it reads from and writes to the connections underneath (the raw views' own) and
// ciphers each piece itself, deciphering what it read from a tunnel source and enciphering what
// it writes to a tunnel destination, so that a piece takes no second buffer on its way. Where
// it ciphers is the place's rule, weighed on the moments of each piece ciphered here.
class BulkRuns {
 public:
  explicit BulkRuns(const RelaySettings& settings)
      : place_(settings.apart), pipeline_(settings.stats) {}

  explicit operator bool() const { return src_ != nullptr; }
  CipherPipeline& pipeline() { return pipeline_; }
  // Where this round's pieces go.
  StreamConn* to(StreamConn& dst) const { return src_ ? dst_ : &dst; }

  // Before a read: a relay turned bulk starts a run unless its ends cannot (no raw view at
  // either end, or an IV still to pass), in's reads then going under the tunnel.
  void beforeRead(RelaySource& in, StreamConn& src, StreamConn& dst) {
    if (!src_ && in.bulk()) start(src, dst, in);
    if (src_) readFrom_ = Clock::now();
  }
  void afterRead() {
    if (src_) readAt_ = Clock::now();
  }

  // This read's piece, in a run (after the piece before, if one was on the cipher thread, was
  // taken into out.first): ciphered here into out, or handed to the cipher thread behind it.
  Error cipher(RelaySource& in, const IoResult& r, Outgoing& out, RelayActivity* activity,
               const asio::any_io_executor& ex) {
    const bool apart = r.n > 0 && place_.apart() && in.bulk();
    if (!out.first.empty()) out.more = apart;  // this read's piece follows the one before
    if (apart) {
      if (activity) activity->last = Clock::now();
      pipeline_.submit(in.buffer(), r.n, ex);
      return {};
    }
    if (r.n == 0) return {};
    auto piece = in.bytes(r);
    if (Error e = pipeline_.here(piece)) return e;
    if (in.bulk() && out.first.empty()) cipheredAt_ = Clock::now();
    if (out.first.empty()) {
      out.first = piece;
      out.more = in.more(r);
    } else {
      out.second = piece;
      out.more = true;  // first's: second follows at once
    }
    return {};
  }

  // After the round's writes: the moments of a piece ciphered here are weighed, and a run whose
  // reads no longer keep it bulk ends with every byte it read delivered (a piece goes to the
  // cipher thread only while the run goes on), in's reads back on src.
  void afterWrite(RelaySource& in, StreamConn& src) {
    if (cipheredAt_ != TimePoint{}) {
      place_.weigh(cipheredAt_ - readAt_, (readAt_ - readFrom_) + (Clock::now() - cipheredAt_));
      cipheredAt_ = {};
    }
    if (!src_ || in.bulk()) return;
    src_ = dst_ = nullptr;
    in.readFrom(src);
    place_.runEnded();
    pipeline_.release();
  }

 private:
  void start(StreamConn& s, StreamConn& d, RelaySource& in) {
    RawView from = s.rawView(), to = d.rawView();
    if (!(from || to) || (from && !from.decipher) || (to && !to.encipher)) return;
    src_ = from ? from.under : &s;
    dst_ = to ? to.under : &d;
    pipeline_.use(from.decipher, to.encipher);
    in.readFrom(*src_);
  }

  StreamConn* src_ = nullptr;  // what a run reads; nullptr: no run under way
  StreamConn* dst_ = nullptr;  // what it writes
  CipherPlace place_;
  CipherPipeline pipeline_;
  TimePoint readFrom_, readAt_, cipheredAt_;  // a piece's moments: before and after its read,
                                              // after its cipher here
};

}  // namespace

void SetReadTimeout(const RelaySettings& settings, StreamConn& c) {
  if (int64_t timeout = settings.readTimeout; timeout != 0)
    c.SetReadDeadline(deadlineAfter(Clock::now(), timeout));
}

namespace {

// Read, cipher, write, wait. A bulk relay with a tunnel at one end reads and writes the
// connections underneath and ciphers in place; once its cipher proves slower than its reads and
// writes (or always, by the settings' apart rule), it ciphers each piece on the worker's cipher
// thread while the worker writes the one before and reads the next. The piece in hand leaves
// before any read that would wait, and a read that does not keep the relay bulk takes it back to
// the connections' own reads and writes.
//
// Everything the relay waits for is awaited here, in its own frame, and is an operation of a
// connection or of the cipher job, never a coroutine of ours: Asio recycles awaitable frames per
// worker thread, handing a kept frame to the next one that fits, and a nested coroutine's frame
// (a bulk run of its own, or a step that awaits) was a frame of another size at a new peak, which
// allocated in steady state. So the steps are plain code between the awaits of this one frame.
asio::awaitable<void> relay(const RelaySettings& settings, std::shared_ptr<StreamConn> src,
                            std::shared_ptr<StreamConn> dst,
                            std::shared_ptr<RelayActivity> activity, uint64_t* carried) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  RelaySource in(settings, *src, activity.get());
  RelayWrites writes(settings, in, activity.get(), carried);
  BulkRuns bulk(settings);
  CipherPipeline& pipeline = bulk.pipeline();
  bool failed = false;  // the direction ends on a failed read, cipher or write
  for (;;) {
    // Read. No byte waits for a read that may not come: when one would wait, the piece on the
    // cipher thread leaves first (flush), and the relay comes back to read.
    bulk.beforeRead(in, *src, *dst);
    IoResult r;
    bool now = in.readNow(r);
    const bool flush = !now && pipeline.pending();
    while (!now && !flush) {
      if (!in.waitFirst()) {
        r = in.got(co_await in.src().Read(in.readBuffer()));
        break;
      }
      r = co_await in.src().WaitReadable();
      if (r.err) {
        r = in.got(std::move(r));
        break;
      }
      in.waited();
      now = in.readNow(r);
    }
    bulk.afterRead();

    // Cipher, in a bulk run: the piece on the cipher thread is done first (waited for here if
    // need be), then this read's piece ciphered here or handed to the cipher thread.
    Outgoing out{bulk.to(*dst)};
    if (pipeline.pending()) {
      if (Error e = pipeline.ready() ? pipeline.take() : co_await pipeline.wait()) {
        failed = true;
        break;
      }
      out.first = pipeline.taken();
    }
    if (bulk) {
      if (bulk.cipher(in, r, out, activity.get(), ex)) {
        failed = true;
        break;
      }
    } else if (r.n > 0) {
      out.first = in.bytes(r);
      out.more = in.more(r);
    }

    // Write. The two pieces by index: a braced list of them would keep its copies in this frame
    // for the connection's life, 912 bytes rather than 840 and one allocator size class above.
    for (int i = 0; i < 2; i++) {
      const std::span<const uint8_t> piece = i == 0 ? out.first : out.second;
      if (piece.empty()) continue;
      writes.starting();
      IoResult w;
      if (!out.to->WriteNow(piece, w, out.more && piece.data() == out.first.data()))
        w = co_await out.to->Write(piece);
      if (!writes.ended(w, piece.size())) break;
    }
    if (writes.failed()) {
      failed = true;
      break;
    }

    // Wait for the next read, or end. Nor does a buffer beyond the read's wait with the relay.
    if (flush) {
      pipeline.release();
      continue;
    }
    bulk.afterWrite(in, *src);
    if (r.err) {
      if (r.err.isTimeout() && in.keepAlive()) continue;
      failed = isReadFailure(r.err);
      break;
    }
  }
  // A failure is known to the other direction at once, before the wait below: a reset's error
  // goes to the first call that meets it (this direction's write, say), and the other
  // direction's read then finds a plain end of stream, which must not close its destination
  // plainly while this one waits for its piece on the cipher thread.
  if (failed && activity) activity->failed = true;
  // No piece is left on the cipher thread, nor a buffer held, when dst is closed.
  if (pipeline.pending()) {
    if (!pipeline.ready()) co_await pipeline.wait();
    pipeline.take();
  }
  pipeline.release();
  in.release();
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
  if (int64_t timeout = settings.readTimeout; timeout != 0)
    src->SetWriteDeadline(deadlineAfter(Clock::now(), timeout));
}

}  // namespace

asio::awaitable<void> PipeThenClose(const RelaySettings& settings, std::shared_ptr<StreamConn> src,
                                    std::shared_ptr<StreamConn> dst,
                                    std::shared_ptr<RelayActivity> activity, uint64_t* carried) {
  // The relay's frame, and the one co_spawn makes when it starts the relay, live as long as the
  // connection: made at their own size rather than in larger ones that the connection's set-up
  // left for reuse.
  freeKeptFrames();
  return relay(settings, std::move(src), std::move(dst), std::move(activity), carried);
}

}  // namespace murkwire
