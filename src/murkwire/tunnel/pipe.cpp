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

namespace {

std::atomic<uint64_t> cipheredInPlace{0};

// How many reads in a row a relay makes on the spot before one waits in the event loop.
constexpr int readsNowInARow = 16;

// Which pool a relay's reads take their buffer from. A relay starts with the small buffers;
// while its reads keep filling them it moves to the large ones, and from those to the huge
// ones when the pool has one to spare. A read that would have fitted a small buffer takes it
// back to the small ones, one that would have fitted a large buffer back to the large ones.
class RelayBufferSize {
 public:
  // Makes buf a buffer of the size in use, taking one if none is held.
  void fit(PoolBuffer& buf) {
    if (level_ == Level::huge) {
      if (buf.pool() == &hugeBuf || buf.tryTake(hugeBuf)) return;
      level_ = Level::large;  // none to spare: the large ones do
    }
    LeakyBuf& pool = level_ == Level::large ? largeBuf : leakyBuf;
    if (buf.pool() != &pool) buf.take(pool);
  }
  // Whether reads go to large or huge buffers.
  bool large() const { return level_ != Level::small; }
  // After a read of n bytes into a buffer of size bytes.
  void after(size_t n, size_t size) {
    if (n < size) fullReads_ = 0;
    if (level_ != Level::small && n <= static_cast<size_t>(leakyBufSize)) {
      level_ = Level::small;
    } else if (level_ == Level::huge && n <= static_cast<size_t>(largeBufSize)) {
      level_ = Level::large;
    } else if (level_ != Level::huge && n == size && ++fullReads_ >= fullReadsToGrow) {
      level_ = level_ == Level::small ? Level::large : Level::huge;
      fullReads_ = 0;
    }
  }

 private:
  // Full reads in a row after which the relay moves to the next size.
  static constexpr int fullReadsToGrow = 2;
  enum class Level { small, large, huge };
  Level level_ = Level::small;
  int fullReads_ = 0;
};

// Whether an error ends a direction as a failure, to be passed on as a reset: not an end of
// stream, a time-out (a silent peer has not failed) or a connection closed under the read.
bool isFailure(const Error& e) {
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
// while src has bytes. The relay awaits only the connections' own operations, whose frames
// all have one shape that the worker's recycling hands straight back out.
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

  // Trades the buffer holding the last read's bytes for b, which the next read takes (or
  // replaces with one of the right size).
  void swapBuffer(PoolBuffer& b) { std::swap(buf_, b); }

 private:
  // Full large reads in a row after which a relay is bulk.
  static constexpr int fullLargeForBulk = 2;

  const RelaySettings& settings_;
  StreamConn* src_;
  const RelayActivity* activity_;
  PoolBuffer buf_;
  RelayBufferSize size_;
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

// The ends of a bulk relay with a tunnel at one end: it reads from and writes to the
// connections underneath and ciphers each piece in place, deciphering what it read from a
// tunnel source and enciphering what it writes to a tunnel destination, so that a piece takes
// no second buffer on its way and may be ciphered on another thread.
struct RawEnds {
  StreamConn* rawSrc = nullptr;
  StreamConn* rawDst = nullptr;
  Cipher* decipher = nullptr;
  Cipher* encipher = nullptr;

  // False when the relay cannot move its bytes this way: no raw view at either end, or an IV
  // still to pass.
  bool set(StreamConn& s, StreamConn& d) {
    RawView from = s.rawView(), to = d.rawView();
    if ((from && !from.decipher) || (to && !to.encipher)) return false;
    rawSrc = from ? from.under : &s;
    rawDst = to ? to.under : &d;
    decipher = from.decipher;
    encipher = to.encipher;
    return from || to;
  }

  // On the worker, for a piece no job holds.
  Error here(std::span<uint8_t> piece) const {
    cipheredInPlace.fetch_add(1, std::memory_order_relaxed);
    if (decipher)
      if (Error e = decipher->decrypt(piece, piece)) return e;
    if (encipher) return encipher->encrypt(piece, piece);
    return {};
  }
};

// A bulk relay ciphering apart: the job on the worker's cipher thread, the buffer of the piece
// it holds and that of the piece before, which leaves meanwhile. Made when a relay first
// ciphers apart, so that one that never does carries none of it.
struct CipherApart {
  explicit CipherApart(asio::any_io_executor ex) : job(std::move(ex)) {}
  CipherJob job;
  PoolBuffer ciphering, writing;
  size_t cipheringN = 0;  // bytes of the piece in ciphering, on the cipher thread or done
  // The piece on the cipher thread is done: it moves to writing, to leave from there.
  std::span<uint8_t> toWriting() {
    std::swap(ciphering, writing);
    auto piece = writing.span().first(cipheringN);
    cipheringN = 0;
    return piece;
  }
  void release() {
    ciphering.release();
    writing.release();
  }
};

// Where a bulk relay ciphers: in place on its worker until two pieces in a row have taken
// longer to cipher than to read and write, which says that the cipher bounds the relay and a
// second core helps; from then on, on the worker's cipher thread, until the bulk run ends. A
// fast cipher stays in place, where a piece does not cross to another core's cache and back.
class CipherPlace {
 public:
  explicit CipherPlace(ApartRule rule) : rule_(rule) {}
  bool apart() const {
    if (rule_ != ApartRule::measured) return rule_ == ApartRule::always;
    return slowPieces_ >= slowPiecesForApart;
  }
  // The clock at the four moments of a piece ciphered in place: before its read, after its
  // read, after its cipher and after its write.
  void mark(int moment) { at_[moment] = Clock::now(); }
  // After the fourth mark.
  void measured() {
    auto cipher = at_[2] - at_[1], io = (at_[1] - at_[0]) + (at_[3] - at_[2]);
    slowPieces_ = cipher > io ? slowPieces_ + 1 : 0;
  }
  void runEnded() { slowPieces_ = 0; }

 private:
  static constexpr int slowPiecesForApart = 2;
  ApartRule rule_;
  TimePoint at_[4];
  int slowPieces_ = 0;
};

}  // namespace

uint64_t piecesCipheredInPlace() { return cipheredInPlace.load(std::memory_order_relaxed); }

void SetReadTimeout(const RelaySettings& settings, StreamConn& c) {
  if (int64_t timeout = settings.readTimeout; timeout != 0)
    c.SetReadDeadline(deadlineAfter(Clock::now(), timeout));
}

// Read, cipher, write, wait. A bulk relay with a tunnel at one end reads and writes the
// connections underneath and ciphers in place; once its cipher proves slower than its reads and
// writes (or always, by the settings' apart rule), it ciphers each piece on the worker's cipher
// thread while the worker writes the one before and reads the next. The piece in hand leaves before
// any read that would wait, and a read that does not keep the relay bulk takes it back to the
// connections' own reads and writes.
namespace {

asio::awaitable<void> relay(const RelaySettings& settings, std::shared_ptr<StreamConn> src,
                            std::shared_ptr<StreamConn> dst,
                            std::shared_ptr<RelayActivity> activity, uint64_t* carried) {
  RelaySource in(settings, *src, activity.get());
  RawEnds ends;
  bool rawNow = false;  // in a bulk run, through ends
  CipherPlace place(settings.apart);
  std::unique_ptr<CipherApart> apart;
  bool failed = false;  // the direction ends on a failed read, cipher or write
  // Bookkeeping of a write of n bytes that has ended well.
  auto delivered = [&](size_t n) {
    if (carried) *carried += n;
    if (activity || settings.readTimeout != 0) {
      TimePoint now = Clock::now();
      in.wrote(now);
      if (activity) activity->last = now;
    }
  };
  for (;;) {
    if (!rawNow && in.bulk() && ends.set(*src, *dst)) {
      rawNow = true;
      in.readFrom(*ends.rawSrc);
    }
    if (rawNow) place.mark(0);
    // Read. No byte waits for a read that may not come: when one would wait, the piece on the
    // cipher thread leaves first (flush), and the relay comes back to read.
    IoResult r;
    bool now = in.readNow(r);
    bool flush = !now && apart && apart->job.pending();
    while (!now && !flush) {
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
    // Cipher, in a bulk run: in place, here or on the cipher thread, the pieces leaving in the
    // order they were read: out, then last.
    StreamConn* to = dst.get();
    std::span<uint8_t> out, last;
    bool more = false;   // for out
    bool timed = false;  // a bulk piece ciphered here, whose moments place weighs
    if (rawNow) {
      place.mark(1);
      to = ends.rawDst;
      bool apartNow = r.n > 0 && place.apart() && in.bulk();
      if (apart && apart->job.pending()) {
        // The piece before is done, waiting for it if need be; it leaves now, hinted that more
        // follows when this read's piece goes to the cipher thread behind it.
        if (Error e = apart->job.done() ? apart->job.take() : co_await apart->job.wait()) {
          failed = true;
          break;
        }
        out = apart->toWriting();
        more = apartNow;
      }
      if (apartNow) {
        if (!apart) apart = std::make_unique<CipherApart>(co_await asio::this_coro::executor);
        in.swapBuffer(apart->ciphering);  // ciphering: this read's piece
        apart->cipheringN = r.n;
        if (activity) activity->last = Clock::now();
        apart->job.start(apart->ciphering.span().first(r.n), ends.decipher, ends.encipher);
      } else if (r.n > 0) {
        auto piece = in.bytes(r);
        if (Error e = ends.here(piece)) {
          failed = true;
          break;
        }
        place.mark(2);
        timed = in.bulk() && out.empty();
        if (out.empty()) {
          out = piece;
          more = in.more(r);
        } else {
          last = piece;
          more = true;  // out's: last follows at once
        }
      }
    } else if (r.n > 0) {
      out = in.bytes(r);
      more = in.more(r);
    }
    // Write.
    bool writeFailed = false;
    for (auto piece : {out, last}) {
      if (piece.empty()) continue;
      if (activity) activity->last = Clock::now();
      IoResult w;
      if (!to->WriteNow(piece, w, more && piece.data() == out.data()))
        w = co_await to->Write(piece);
      if (w.err) {
        Debug.Println("write:", w.err);
        failed = isFailure(w.err);
        writeFailed = true;
        break;
      }
      delivered(piece.size());
    }
    if (writeFailed) break;
    if (timed) {
      place.mark(3);
      place.measured();
    }
    if (flush) {
      // Nor does a buffer beyond the read's wait with the relay.
      apart->release();
      continue;
    }
    if (rawNow && !in.bulk()) {
      // The bulk run has ended with every byte it read delivered (a piece is handed to the
      // cipher thread only while it goes on): back to the connections' own reads and writes.
      rawNow = false;
      in.readFrom(*src);
      place.runEnded();
      if (apart) apart->release();
    }
    // Wait: a time-out the other direction's traffic excuses, or the end.
    if (r.err) {
      if (r.err.isTimeout() && in.keepAlive()) continue;
      failed = isFailure(r.err);
      break;
    }
  }
  // No piece is left on the cipher thread, nor a buffer held, when dst is closed.
  if (apart && apart->job.pending()) {
    if (!apart->job.done()) co_await apart->job.wait();
    apart->job.take();
  }
  apart.reset();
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
  // A relay's frame lives as long as its connection: made fresh rather than in a larger one
  // that the connection's set-up left for reuse.
  dropRecycledFrames();
  return relay(settings, std::move(src), std::move(dst), std::move(activity), carried);
}

}  // namespace murkwire
