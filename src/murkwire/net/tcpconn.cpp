// The TCP connection over an Asio socket. A connection is used by the coroutines of one worker
// thread only, so it holds no lock.
#include "murkwire/net/tcpconn.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <tuple>
#include <vector>

#include "murkwire/base/opmemory.hpp"
#include "murkwire/base/util.hpp"
#include "murkwire/net/hostport.hpp"

namespace murkwire {

namespace {

using asio::ip::tcp;
using Now = platform::NowResult::Status;

// One direction's pending operation as the watchdog sees it: its absolute deadline, whether it
// is waiting, whether the watchdog cut it, and the signal that cancels that operation alone (a
// read's time-out never disturbs a pending write).
struct Watched {
  TimePoint deadline = noDeadline;
  bool pending = false;
  bool timedOut = false;
  asio::cancellation_signal cancel;
};

// Enforces the deadlines of a connection's two directions with one timer. Setting a deadline
// only stores it; the timer is armed when an operation starts waiting and, when it fires,
// re-checks the stored deadlines: a deadline that moved later (the relay pushes it before every
// read) just re-arms it, so a busy connection costs no timer work per read.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& ex, Watched& read, Watched& write)
      : timer_(ex), ops_{&read, &write} {}

  // The timer's handler runs only while owner is alive.
  void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // An operation of op starts waiting.
  void begin(Watched& op) {
    op.pending = true;
    op.timedOut = false;
    if (op.deadline != noDeadline) arm(op.deadline);
  }
  void end(Watched& op) { op.pending = false; }

  void setDeadline(Watched& op, TimePoint t) {
    op.deadline = t;
    if (op.pending && t != noDeadline) arm(t);
  }

  // For good: the connection is closing.
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  // Makes sure the timer fires no later than t. An earlier expiry already set will re-check
  // when it fires; a later one is replaced (its handler then sees a stale generation).
  void arm(TimePoint t) {
    if (stopped_ || (at_ != noDeadline && at_ <= t)) return;
    at_ = t;
    uint64_t gen = ++gen_;
    timer_.expires_at(t);
    timer_.async_wait([owner = owner_, this, gen](const asio::error_code&) {
      if (auto alive = owner.lock()) fire(gen);
    });
  }

  void fire(uint64_t gen) {
    if (gen != gen_ || stopped_) return;
    at_ = noDeadline;
    TimePoint now = Clock::now();
    TimePoint next = noDeadline;
    for (Watched* op : ops_) {
      if (!op->pending || op->deadline == noDeadline || op->timedOut) continue;
      if (op->deadline <= now) {
        // Cancels this operation only; the reactor completes it with operation_aborted, or it
        // has already completed and the signal finds nothing to cancel.
        op->timedOut = true;
        op->cancel.emit(asio::cancellation_type::terminal);
      } else if (next == noDeadline || op->deadline < next) {
        next = op->deadline;
      }
    }
    if (next != noDeadline) arm(next);
  }

  asio::steady_timer timer_;
  Watched* ops_[2];
  std::weak_ptr<void> owner_;
  TimePoint at_ = noDeadline;  // expiry of the armed timer, noDeadline when idle
  uint64_t gen_ = 0;
  bool stopped_ = false;
};

// A cancellation handler that does nothing, as large as the socket operations' own, which then
// reuse its memory.
struct CancellationRoom {
  void* room[4];
  void operator()(asio::cancellation_type) {}
};

// The state of one direction's pending operation: what the watchdog watches and its completion.
struct OpState : Watched {
  IoDone done;
};

// The completion handler of a direction's socket operation: cancellable on its own, and living
// in a block of the worker's that the connection holds only while the operation is pending, so
// that an idle connection carries no operation memory beyond its one pending wait.
template <class Handler>
auto bound(OpState& st, Handler h) {
  return asio::bind_cancellation_slot(st.cancel.slot(),
                                      asio::bind_allocator(PooledOpAllocator<void>(), h));
}

class TCPConn final : public IoStream, public std::enable_shared_from_this<TCPConn> {
 public:
  TCPConn(tcp::socket sock, std::string local, std::string remote)
      : IoStream(sock.get_executor()),
        sock_(std::move(sock)),
        watchdog_(sock_.get_executor(), read_, write_),
        local_(std::move(local)),
        remote_(std::move(remote)) {}
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  void startWatchdog() {
    watchdog_.setOwner(weak_from_this());
    // A relay may read through the shortcut for a long time before its first wait in the event
    // loop: the read's cancellation slot gets its room now, not on that wait.
    read_.cancel.slot().emplace<CancellationRoom>();
  }

  void startRead(std::span<uint8_t> b, IoDone done) override {
    if (closed_)
      return postDone(done, {0, opError("read", *this, useOfClosedConn, Error::Kind::closed)});
    if (b.empty()) return postDone(done, {});
    // The end of stream stays: every later read reports it at once.
    if (eof_) return postDone(done, {0, errEOF});
    if (passed(read_.deadline)) return postDone(done, {0, timeoutError("read")});
    begin(read_, done);
    sock_.async_read_some(asio::buffer(b.data(), b.size()), bound(read_, ReadDone{this}));
  }

  void startWaitReadable(IoDone done) override {
    if (closed_)
      return postDone(done, {0, opError("read", *this, useOfClosedConn, Error::Kind::closed)});
    if (eof_) return postDone(done, {});
    if (passed(read_.deadline)) return postDone(done, {0, timeoutError("read")});
    if (!wouldWait_) {
      // Unless the last read found nothing, bytes may be there already, and the readiness
      // they brought long reported: look before waiting for news.
      uint8_t probe;
      platform::NowResult n = platform::receiveNow(sock_.native_handle(), {&probe, 1}, true);
      if (n.status == Now::done || n.status == Now::interrupted) return postDone(done, {});
      // The look has taken the socket's error (a reset): a read after it would find only the
      // end of stream, so the error ends the wait as it would have ended the read.
      if (n.status == Now::failed) return postDone(done, {0, failure("read", n.ec, read_)});
    }
    begin(read_, done);
    sock_.async_wait(tcp::socket::wait_read, bound(read_, WaitDone{this}));
  }

  void startWrite(std::span<const uint8_t> b, IoDone done) override {
    if (closed_)
      return postDone(done, {0, opError("write", *this, useOfClosedConn, Error::Kind::closed)});
    if (b.empty()) return postDone(done, {});
    if (passed(write_.deadline)) return postDone(done, {0, timeoutError("write")});
    begin(write_, done);
    asio::async_write(sock_, asio::buffer(b.data(), b.size()), bound(write_, WriteDone{this}));
  }

  // One receive without waiting. Nothing there yet, or an interrupted call: leave it to Read.
  bool ReadNow(std::span<uint8_t> b, IoResult& r) override {
    if (closed_ || b.empty() || passed(read_.deadline)) return false;  // Read says why
    if (eof_) {
      r = {0, errEOF};
      return true;
    }
    platform::NowResult n = platform::receiveNow(sock_.native_handle(), b);
    wouldWait_ = false;
    if (n.status == Now::done && n.n > 0) {
      r = {n.n, {}};
    } else if (n.status == Now::done) {
      eof_ = true;
      r = {0, errEOF};
    } else {
      if (n.status != Now::failed) {
        wouldWait_ = n.status == Now::wouldBlock;
        return false;
      }
      r = {0, failure("read", n.ec, read_)};
    }
    return true;
  }

  // As much of b as the socket takes at once; the rest goes out as an asynchronous write.
  bool startWriteNow(std::span<const uint8_t> b, bool more, IoResult& r, IoDone done) override {
    if (closed_ || b.empty() || passed(write_.deadline)) {
      startWrite(b, done);  // which says why
      return false;
    }
    platform::NowResult sent = platform::sendNow(sock_.native_handle(), b, more);
    if (sent.status == Now::done && sent.n == b.size()) {
      r = {b.size(), {}};
      return true;
    }
    if (sent.status == Now::failed) {
      r = {0, failure("write", sent.ec, write_)};
      return true;
    }
    const size_t n = sent.status == Now::done ? sent.n : 0;
    // The rest leaves without MSG_MORE: once it is out, nothing is held back.
    begin(write_, done);
    sentNow_ = n;
    asio::async_write(sock_, asio::buffer(b.data() + n, b.size() - n),
                      bound(write_, WriteDone{this}));
    return false;
  }

  bool MoreToRead() override {
    return !closed_ && !eof_ && platform::bytesReady(sock_.native_handle());
  }

  Error Close() override {
    if (Error e = beginClose()) return e;
    asio::error_code ec;
    sock_.close(ec);  // pending operations complete at once with operation_aborted
    if (ec) return opError("close", *this, "close: " + sysErrorText(ec), Error::Kind::other);
    return {};
  }

  // Wakes what is pending as Close does, then lets the peer acknowledge what was written before
  // the reset goes out: a reset discards whatever is still queued, and the peer must see every
  // byte it was sent before it learns of the failure.
  Error Abort() override {
    if (Error e = beginClose()) return e;
    asio::error_code ec;
    sock_.cancel(ec);  // pending operations complete at once with operation_aborted
    resetOnceSent();
    return {};
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  Error SetDeadline(TimePoint t) override {
    if (Error e = SetReadDeadline(t)) return e;
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override { return setDeadline(read_, t); }
  Error SetWriteDeadline(TimePoint t) override { return setDeadline(write_, t); }

 private:
  // What Close and Abort begin with: an error when the connection is closed already; otherwise
  // it counts as closed from now on, its deadlines no longer watched.
  Error beginClose() {
    if (closed_) return opError("close", *this, useOfClosedConn, Error::Kind::closed);
    closed_ = true;
    watchdog_.stop();
    return {};
  }

  struct ReadDone {
    TCPConn* self;
    void operator()(const asio::error_code& ec, size_t n) const {
      self->watchdog_.end(self->read_);
      IoResult r{n, {}};
      if (ec) {
        if (ec == asio::error::eof && !self->closed_) {
          self->eof_ = true;
          r.err = errEOF;
        } else {
          r.err = self->failure("read", ec, self->read_);
        }
      }
      IoDone done = self->read_.done;
      done(std::move(r));  // may end the connection's life: nothing after this
    }
  };
  struct WaitDone {
    TCPConn* self;
    void operator()(const asio::error_code& ec) const {
      self->watchdog_.end(self->read_);
      self->wouldWait_ = false;
      IoResult r;
      if (ec) r.err = self->failure("read", ec, self->read_);
      IoDone done = self->read_.done;
      done(std::move(r));
    }
  };
  struct WriteDone {
    TCPConn* self;
    void operator()(const asio::error_code& ec, size_t n) const {
      self->watchdog_.end(self->write_);
      IoResult r{self->sentNow_ + n, ec ? self->failure("write", ec, self->write_) : Error()};
      self->sentNow_ = 0;
      IoDone done = self->write_.done;
      done(std::move(r));
    }
  };

  // An abortive close waits for the peer to take what is queued for it as long as the peer keeps
  // taking bytes, but no longer than abortStall without progress (a peer that has stopped reading,
  // perhaps blocked on a write of its own towards this connection) nor abortGrace in all; it looks
  // at the queue again after a pause that doubles up to abortLookMax.
  static constexpr std::chrono::seconds abortGrace{10};
  static constexpr std::chrono::seconds abortStall{1};
  static constexpr std::chrono::milliseconds abortLookMax{50};

  struct Drain {
    asio::steady_timer timer;
    TimePoint giveUp;
    TimePoint progressed;
    int queued;
    std::chrono::milliseconds pause{1};
  };

  // Closes with a reset (SO_LINGER 0) once nothing written is left unacknowledged, or when the
  // wait is over; the connection lives until then.
  void resetOnceSent() {
    const NativeSocket fd = sock_.native_handle();
    const int queued = platform::unacknowledgedBytes(fd);
    TimePoint now = Clock::now();
    bool wait = queued > 0;
    if (wait && !drain_) {
      drain_.reset(
          new Drain{asio::steady_timer(sock_.get_executor()), now + abortGrace, now, queued});
    } else if (wait) {
      if (queued < drain_->queued) drain_->progressed = now;
      drain_->queued = queued;
      wait = now < drain_->giveUp && now - drain_->progressed < abortStall;
    }
    if (!wait) {
      platform::resetOnClose(fd);
      asio::error_code ec;
      sock_.close(ec);
      return;
    }
    drain_->timer.expires_after(drain_->pause);
    drain_->pause = std::min(drain_->pause * 2, abortLookMax);
    drain_->timer.async_wait(
        [self = shared_from_this()](const asio::error_code&) { self->resetOnceSent(); });
  }

  static bool passed(TimePoint deadline) {
    return deadline != noDeadline && deadline <= Clock::now();
  }

  Error timeoutError(std::string_view op) const {
    return opError(op, *this, "i/o timeout", Error::Kind::timeout);
  }

  Error failure(std::string_view op, const asio::error_code& ec, const OpState& st) const {
    if (closed_) return opError(op, *this, useOfClosedConn, Error::Kind::closed);
    if (st.timedOut && ec == asio::error::operation_aborted) return timeoutError(op);
    std::string cause(op);
    cause += ": ";
    cause += sysErrorText(ec);
    return Error(opError(op, *this, cause, Error::Kind::other), ec);
  }

  void begin(OpState& st, IoDone done) {
    st.done = done;
    watchdog_.begin(st);
  }

  Error setDeadline(OpState& st, TimePoint t) {
    if (closed_) return opError("set", *this, useOfClosedConn, Error::Kind::closed);
    watchdog_.setDeadline(st, t);
    return {};
  }

  // The operations' state outlives the socket, whose closing completes them.
  OpState read_;
  OpState write_;
  tcp::socket sock_;
  Watchdog watchdog_;
  std::unique_ptr<Drain> drain_;  // an abortive close waiting for its peer, rare: held apart
  // What a write begun by startWriteNow sent at once, counted into its result.
  size_t sentNow_ = 0;
  bool closed_ = false;
  bool eof_ = false;        // a read has seen the end of stream
  bool wouldWait_ = false;  // the last read found nothing to read
  std::string local_;
  std::string remote_;
};

std::string addressText(const tcp::endpoint& ep) {
  return ep.port() == 0 && ep.address().is_unspecified() ? std::string() : endpointText(ep);
}

}  // namespace

std::shared_ptr<IoStream> NewTCPConn(AddressedSocket s) {
  auto c =
      std::make_shared<TCPConn>(std::move(s.sock), addressText(s.local), addressText(s.remote));
  c->startWatchdog();
  return c;
}

std::shared_ptr<IoStream> NewTCPConn(asio::ip::tcp::socket sock) {
  setTCPOptions(sock.native_handle());
  asio::error_code ec;
  std::string local, remote;
  auto l = sock.local_endpoint(ec);
  if (!ec) local = endpointText(l);
  auto r = sock.remote_endpoint(ec);
  if (!ec) remote = endpointText(r);
  auto c = std::make_shared<TCPConn>(std::move(sock), std::move(local), std::move(remote));
  c->startWatchdog();
  return c;
}

}  // namespace murkwire
