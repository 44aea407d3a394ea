// The relay: one direction of a proxied connection, copied read by read through a pool buffer
// it holds only while there are bytes to move, and the read time-out that bounds how long a
// connection may stay silent.
#include "murkwire/tunnel/pipe.hpp"

#include <utility>

#include "murkwire/base/log.hpp"
#include "murkwire/tunnel/cipherthread.hpp"
#include "murkwire/tunnel/conn.hpp"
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

  // The next read's bytes (in bytes()) and error. Bytes that come with an error are delivered
  // before the error is looked at.
  asio::awaitable<IoResult> read() {
    for (;;) {
      IoResult r;
      if (readNow(r)) co_return r;
      if (waits_ < 2) {
        // Nothing to read now, or time for the others' turn: wait with the buffer back in its
        // pool.
        buf_.release();
        r = co_await src_->WaitReadable();
        if (!r.err) {
          ++waits_;
          armed_ = true;  // the deadline just set still bounds the read that follows at once
          continue;
        }
        co_return got(std::move(r));
      }
      size_.fit(buf_);
      co_return got(co_await src_->Read(buf_.span()));
    }
  }

  std::span<const uint8_t> bytes(const IoResult& r) { return {buf_.data(), r.n}; }

  // More is coming at once when this read filled the buffer and src has bytes waiting: then
  // the destination may hold back a part-filled segment for them. The last piece of a burst
  // goes out plainly, so that no byte waits for a later write.
  bool more(const IoResult& r) const { return full_ && !r.err && src_->MoreToRead(); }

  // The read's bytes have left; its end serves as the next read's "now" (nothing waits
  // between the two).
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

  IoResult got(IoResult r) {
    waits_ = 0;
    full_ = r.n > 0 && r.n == buf_.size();
    bool large = size_.large();
    if (r.n > 0) size_.after(r.n, buf_.size());
    fullLarge_ = full_ && large && !r.err ? fullLarge_ + 1 : 0;
    return r;
  }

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
  // Waits for readability since the last read. A wait can end on news older than the last read
  // (readiness reported for bytes the shortcut has taken since), so when the shortcut still
  // finds nothing the relay waits once more; only after that does Read take over, for a
  // connection without a shortcut.
  int waits_ = 0;
  // When the previous write ended, or noDeadline.
  TimePoint written_ = noDeadline;
};

// Sends a read's bytes on: false when the write failed (and says so in the debug log).
asio::awaitable<bool> deliver(StreamConn& dst, std::span<const uint8_t> out, bool more,
                              RelaySource& in, RelayActivity* activity) {
  if (activity) activity->last = Clock::now();
  IoResult w;
  if (!dst.WriteNow(out, w, more)) w = co_await dst.Write(out);
  if (w.err) {
    Debug.Println("write:", w.err);
    co_return false;
  }
  if (activity || readTimeout != 0) {
    TimePoint now = Clock::now();
    in.wrote(now);
    if (activity) activity->last = now;
  }
  co_return true;
}

// How a relay with a tunnel at one end ciphers apart from its reads and writes: it reads from
// and writes to the connections underneath, and deciphers what it read from a tunnel source,
// enciphers what it writes to a tunnel destination.
struct CipherApart {
  StreamConn* src;
  StreamConn* rawSrc;
  StreamConn* rawDst;
  Cipher* decipher = nullptr;
  Cipher* encipher = nullptr;

  // Set up once the relay turns bulk; false when it cannot cipher apart (no tunnel, or an IV
  // still to pass).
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

// A bulk relay: each piece is ciphered on the worker's cipher thread while the worker reads
// the next and writes the one before, so that receive, cipher and send run on two cores. At
// most three large buffers are held: the one read into, the one being ciphered, the one being
// written. It ends, with every byte read delivered, after the first read that does not keep the
// relay bulk (returned: its error is the caller's to handle), or when a write fails (nullopt).
// No piece is left on the cipher thread when it returns.
asio::awaitable<std::optional<IoResult>> relayApart(RelaySource& in, const CipherApart& apart,
                                                    RelayActivity* activity) {
  CipherJob job(co_await asio::this_coro::executor);
  PoolBuffer ciphering, spare;
  size_t cipheringN = 0;  // bytes of the piece on the cipher thread
  std::optional<IoResult> ended;
  in.readFrom(*apart.rawSrc);
  for (;;) {
    IoResult r;
    bool now = in.readNow(r);
    if (!now && cipheringN > 0) {
      // No byte waits for a read that may not come: the piece in hand goes first.
      if (Error e = co_await job.wait()) {
        ended = IoResult{0, e};
        break;
      }
      if (!co_await deliver(*apart.rawDst, ciphering.span().first(cipheringN), false, in, activity))
        break;
      cipheringN = 0;
    }
    if (!now) r = co_await in.read();
    if (job.pending()) {
      if (Error e = co_await job.wait()) {
        ended = IoResult{0, e};
        break;
      }
    }
    bool bulk = in.bulk();
    if (r.n > 0) {
      in.swapBuffer(spare);  // spare: this read's piece
      if (bulk) job.start(spare.span().first(r.n), apart.decipher, apart.encipher);
    }
    if (cipheringN > 0 &&
        !co_await deliver(*apart.rawDst, ciphering.span().first(cipheringN), r.n > 0, in, activity))
      break;
    cipheringN = 0;
    if (!bulk) {
      // The last piece of the burst is ciphered here, and the relay goes on plainly.
      if (r.n > 0) {
        auto piece = spare.span().first(r.n);
        if (Error e = apart.here(piece)) {
          ended = IoResult{0, e};
          break;
        }
        if (!co_await deliver(*apart.rawDst, piece, false, in, activity)) break;
      }
      ended = IoResult{0, std::move(r.err)};
      break;
    }
    std::swap(ciphering, spare);
    cipheringN = r.n;
  }
  if (job.pending()) co_await job.wait();
  in.readFrom(*apart.src);
  co_return ended;
}

}  // namespace

void SetReadTimeout(StreamConn& c) {
  if (readTimeout != 0) c.SetReadDeadline(deadlineAfter(Clock::now(), readTimeout));
}

asio::awaitable<void> PipeThenClose(std::shared_ptr<StreamConn> src,
                                    std::shared_ptr<StreamConn> dst,
                                    std::shared_ptr<RelayActivity> activity) {
  RelaySource in(*src, activity.get());
  CipherApart apart;
  bool canApart = false;  // set up when the relay first turns bulk with both IVs through
  for (;;) {
    IoResult r;
    if (in.bulk() && !canApart) canApart = apart.set(*src, *dst);
    if (canApart && in.bulk()) {
      auto ended = co_await relayApart(in, apart, activity.get());
      if (!ended) break;
      r = std::move(*ended);
    } else {
      r = co_await in.read();
      if (r.n > 0 && !co_await deliver(*dst, in.bytes(r), in.more(r), in, activity.get())) break;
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
