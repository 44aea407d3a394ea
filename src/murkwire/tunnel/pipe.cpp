// The relay: one direction of a proxied connection, copied read by read through a pool buffer
// it holds only while there are bytes to move, and the read time-out that bounds how long a
// connection may stay silent.
#include "murkwire/tunnel/pipe.hpp"

#include <memory>
#include <utility>

#include "murkwire/base/log.hpp"
#include "murkwire/tunnel/cipherthread.hpp"
#include "murkwire/tunnel/conn.hpp"
#include "murkwire/tunnel/leakybuf.hpp"

namespace murkwire {

std::atomic<int64_t> readTimeout{0};
bool cipherApart = false;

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
  bool large() const { return large_; }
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

// A failed write, in the debug log; whether it ends the direction as a failure.
bool writeFailure(const Error& e) {
  Debug.Println("write:", e);
  return isFailure(e);
}

// After a time-out on one direction: the deadline up to which the other direction's traffic
// keeps the connection alive, or noDeadline when the connection has been idle long enough.
TimePoint keepAliveUntil(const RelayActivity* activity) {
  if (!activity || readTimeout <= 0) return noDeadline;
  TimePoint until = deadlineAfter(activity->last, readTimeout);
  return until > Clock::now() ? until : noDeadline;
}

// The reading end of a relay: each read's deadline, the shortcut made on the spot when bytes
// are there, the rule for waiting in the event loop otherwise, and a pool buffer held only
// while src has bytes. The relay awaits only the connections' own operations, whose frames
// all have one shape that the worker's recycling hands straight back out.
class RelaySource {
 public:
  RelaySource(StreamConn& src, const RelayActivity* activity) : src_(&src), activity_(activity) {}
  ~RelaySource() { buf_.release(); }

  // A read made on the spot: true with its bytes (in bytes()) and error in r, false when none
  // could be made without waiting. Every so many in a row it declines, for the others' turn.
  bool readNow(IoResult& r) {
    if (!armed_ && readTimeout != 0) {
      TimePoint now = written_ != noDeadline ? written_ : Clock::now();
      src_->SetReadDeadline(deadlineAfter(now, readTimeout));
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
    bool large = size_.large();
    if (r.n > 0) size_.after(r.n, buf_.size());
    fullLarge_ = full_ && large && !r.err ? fullLarge_ + 1 : 0;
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
    TimePoint until = keepAliveUntil(activity_);
    if (until == noDeadline) return false;
    src_->SetReadDeadline(until);
    armed_ = true;
    return true;
  }

  void release() { buf_.release(); }

  // Whether the reads keep filling the large buffer: the last ones did, and no error came.
  bool bulk() const { return fullLarge_ >= fullLargeForBulk; }

  // The reads go on from another connection carrying the same stream.
  void readFrom(StreamConn& src) { src_ = &src; }

  // Trades the buffer holding the last read's bytes for b, which the next read takes (or
  // replaces with one of the right size).
  void swapBuffer(PoolBuffer& b) { std::swap(buf_, b); }

 private:
  // Full large reads in a row after which a relay is bulk.
  static constexpr int fullLargeForBulk = 2;

  StreamConn* src_;
  const RelayActivity* activity_;
  PoolBuffer buf_;
  RelayBufferSize size_;
  bool full_ = false;   // the last read filled its buffer
  int fullLarge_ = 0;   // reads in a row that filled a large buffer
  bool armed_ = false;  // a deadline set after a time-out or a wait covers the next read
  // Reads and writes that need no waiting are made on the spot, without a trip through the
  // event loop; every so many reads one goes the ordinary way, which lets the worker's other
  // connections, this connection's other direction and its timers have their turn.
  int readsNow_ = 0;
  int waits_ = 0;                   // waits for readability since the last read
  TimePoint written_ = noDeadline;  // when the previous write ended, or noDeadline
};

// How a relay with a tunnel at one end ciphers apart from its reads and writes: it reads from
// and writes to the connections underneath, deciphers what it read from a tunnel source and
// enciphers what it writes to a tunnel destination.
struct ApartEnds {
  StreamConn* src = nullptr;
  StreamConn* rawSrc = nullptr;
  StreamConn* rawDst = nullptr;
  Cipher* decipher = nullptr;
  Cipher* encipher = nullptr;

  // False when the relay cannot cipher apart: no tunnel at either end, or an IV still to pass.
  bool set(StreamConn& s, StreamConn& d) {
    src = rawSrc = &s;
    rawDst = &d;
    decipher = encipher = nullptr;
    if (auto* c = dynamic_cast<Conn*>(&s)) {
      if (!(decipher = c->readCipher())) return false;
      rawSrc = &c->under();
    }
    if (auto* c = dynamic_cast<Conn*>(&d)) {
      if (!(encipher = c->writeCipher())) return false;
      rawDst = &c->under();
    }
    return decipher || encipher;
  }

  // On the worker, for a piece no job holds.
  Error here(std::span<uint8_t> piece) const {
    if (decipher)
      if (Error e = decipher->decrypt(piece, piece)) return e;
    if (encipher) return encipher->encrypt(piece, piece);
    return {};
  }
};

// A relay ciphering apart: its ends, the job on the worker's cipher thread, and at most three
// large buffers (the one read into, the one being ciphered, the one being written). Made when
// a relay first turns bulk, so that a relay that never does carries none of it.
struct CipherApart : ApartEnds {
  CipherApart(const ApartEnds& e, asio::any_io_executor ex) : ApartEnds(e), job(std::move(ex)) {}
  // For a relay from s to d, or nullptr when it cannot cipher apart (yet).
  static std::unique_ptr<CipherApart> make(StreamConn& s, StreamConn& d) {
    ApartEnds e;
    if (!e.set(s, d)) return nullptr;
    // The tunnel end is an IoStream, which knows the worker the relay runs on.
    auto* tunnel = dynamic_cast<Conn*>(e.decipher ? &s : &d);
    return std::make_unique<CipherApart>(e, tunnel->executor());
  }
  CipherJob job;
  PoolBuffer ciphering, spare;
  size_t cipheringN = 0;  // bytes of the piece in ciphering, on the cipher thread or done
};

}  // namespace

void SetReadTimeout(StreamConn& c) {
  if (readTimeout != 0) c.SetReadDeadline(deadlineAfter(Clock::now(), readTimeout));
}

namespace {

// The bookkeeping of a write of n bytes that has ended well.
struct Delivery {
  RelaySource& in;
  RelayActivity* activity;
  uint64_t* carried;
  void operator()(size_t n) const {
    if (carried) *carried += n;
    if (activity || readTimeout != 0) {
      TimePoint now = Clock::now();
      in.wrote(now);
      if (activity) activity->last = now;
    }
  }
};

// A bulk run of a relay ciphering apart: read, hand the piece to the cipher thread, write the
// one before; the piece in hand leaves before any read that would wait. A coroutine of its own,
// so that a relay that never turns bulk carries none of its state in its frame. True when the
// direction has ended (with failed set on a failure), false when the run has ended and the
// relay goes back to ciphering in line; either way no piece is left on the cipher thread and
// no buffer of the run is held.
asio::awaitable<bool> relayApart(RelaySource& in, CipherApart& apart, StreamConn& src,
                                 RelayActivity* activity, Delivery delivered, bool& failed) {
  in.readFrom(*apart.rawSrc);
  bool ended = true;
  for (;;) {
    // Read.
    IoResult r;
    bool now = in.readNow(r);
    if (!now && apart.cipheringN > 0) {
      // No byte waits for a read that may not come: the piece in hand goes first.
      Error e = apart.job.done() ? apart.job.take() : co_await apart.job.wait();
      if (e) {
        failed = true;
        break;
      }
      auto out = apart.ciphering.span().first(apart.cipheringN);
      apart.cipheringN = 0;
      if (activity) activity->last = Clock::now();
      IoResult w;
      if (!apart.rawDst->WriteNow(out, w, false)) w = co_await apart.rawDst->Write(out);
      if (w.err) {
        failed = writeFailure(w.err);
        break;
      }
      delivered(out.size());
    }
    while (!now) {
      if (in.waitFirst()) {
        r = co_await in.src().WaitReadable();
        if (!r.err) {
          in.waited();
          now = in.readNow(r);
          continue;
        }
        r = in.got(std::move(r));
      } else {
        r = in.got(co_await in.src().Read(in.readBuffer()));
      }
      break;
    }
    // Cipher: this read's piece goes to the cipher thread, or is ciphered here when it ends the
    // bulk run; the one before it must be done.
    if (apart.job.pending()) {
      if (Error e = apart.job.done() ? apart.job.take() : co_await apart.job.wait()) {
        failed = true;
        break;
      }
    }
    bool bulk = in.bulk();
    std::span<const uint8_t> out = apart.ciphering.span().first(apart.cipheringN);
    std::span<const uint8_t> last;  // this read's piece, ciphered here, after out
    if (r.n > 0) {
      in.swapBuffer(apart.spare);  // spare: this read's piece
      auto piece = apart.spare.span().first(r.n);
      if (bulk) {
        apart.job.start(piece, apart.decipher, apart.encipher);
      } else if (Error e = apart.here(piece)) {
        failed = true;
        break;
      } else {
        last = piece;
      }
    }
    bool more = bulk && r.n > 0;
    // Write.
    bool writeFailed = false;
    for (auto piece : {out, last}) {
      if (piece.empty()) continue;
      if (activity) activity->last = Clock::now();
      IoResult w;
      if (!apart.rawDst->WriteNow(piece, w, more && piece.data() == out.data()))
        w = co_await apart.rawDst->Write(piece);
      if (w.err) {
        failed = writeFailure(w.err);
        writeFailed = true;
        break;
      }
      delivered(piece.size());
    }
    if (writeFailed) break;
    if (apart.job.pending()) {
      std::swap(apart.ciphering, apart.spare);
      apart.cipheringN = r.n;
    } else {
      // The bulk run has ended: every byte read is delivered; back to ciphering in line.
      apart.cipheringN = 0;
      apart.ciphering.release();
      apart.spare.release();
      in.readFrom(src);
      // Wait: a time-out the other direction's traffic excuses, or the end.
      if (r.err && !(r.err.isTimeout() && in.keepAlive())) {
        failed = isFailure(r.err);
        break;
      }
      ended = false;
      break;
    }
    // The run goes on only while the reads keep it bulk, which a read with an error ends.
  }
  if (apart.job.pending()) {
    if (!apart.job.done()) co_await apart.job.wait();
    apart.job.take();
  }
  if (ended) {
    apart.ciphering.release();
    apart.spare.release();
  }
  co_return ended;
}

// The end of a direction: dst closed, with a reset after a failure of either direction.
void closeAfter(StreamConn& src, StreamConn& dst, RelayActivity* activity, bool failed) {
  // The other direction closed src under this one's read: after a failure, that closing stands
  // for the failure too.
  if (activity) {
    if (failed) activity->failed = true;
    failed = activity->failed;
  }
  if (failed) {
    dst.Abort();
  } else {
    dst.Close();
  }
  // The other direction writes into src. If its peer has stopped reading, that write would wait
  // for ever, holding its destination open, now that nothing else will end it: it gets
  // readTimeout more, then fails and closes its destination as any failed write does.
  if (readTimeout != 0) src.SetWriteDeadline(deadlineAfter(Clock::now(), readTimeout));
}

// Read, cipher, write, wait. A bulk relay with a tunnel at one end ciphers each piece on the
// worker's cipher thread while the worker reads the next and writes the one before, so that
// receive, cipher and send run on two cores (relayApart); a read that does not keep the relay
// bulk takes it back to ciphering in line.
asio::awaitable<void> relay(std::shared_ptr<StreamConn> src, std::shared_ptr<StreamConn> dst,
                            std::shared_ptr<RelayActivity> activity, uint64_t* carried) {
  RelaySource in(*src, activity.get());
  // Set up when the relay first turns bulk with both IVs through.
  std::unique_ptr<CipherApart> apart;
  bool failed = false;  // the direction ends on a failed read, cipher or write
  const Delivery delivered{in, activity.get(), carried};
  for (;;) {
    if (cipherApart && in.bulk()) {
      if (!apart) apart = CipherApart::make(*src, *dst);
      if (apart) {
        if (co_await relayApart(in, *apart, *src, activity.get(), delivered, failed)) break;
        continue;
      }
    }
    // Read.
    IoResult r;
    bool now = in.readNow(r);
    while (!now) {
      if (in.waitFirst()) {
        r = co_await in.src().WaitReadable();
        if (!r.err) {
          in.waited();
          now = in.readNow(r);
          continue;
        }
        r = in.got(std::move(r));
      } else {
        r = in.got(co_await in.src().Read(in.readBuffer()));
      }
      break;
    }
    // Write.
    if (r.n > 0) {
      auto out = in.bytes(r);
      if (activity) activity->last = Clock::now();
      IoResult w;
      if (!dst->WriteNow(out, w, in.more(r))) w = co_await dst->Write(out);
      if (w.err) {
        failed = writeFailure(w.err);
        break;
      }
      delivered(out.size());
    }
    // Wait: a time-out the other direction's traffic excuses, or the end.
    if (r.err) {
      if (r.err.isTimeout() && in.keepAlive()) continue;
      failed = isFailure(r.err);
      break;
    }
  }
  // No piece is left on the cipher thread, nor a buffer held, when dst is closed.
  apart.reset();
  in.release();
  closeAfter(*src, *dst, activity.get(), failed);
}

}  // namespace

asio::awaitable<void> PipeThenClose(std::shared_ptr<StreamConn> src,
                                    std::shared_ptr<StreamConn> dst,
                                    std::shared_ptr<RelayActivity> activity, uint64_t* carried) {
  // A relay's frame lives as long as its connection: made fresh rather than in a larger one
  // that the connection's set-up left for reuse.
  dropRecycledFrames();
  return relay(std::move(src), std::move(dst), std::move(activity), carried);
}

}  // namespace murkwire
