// Listening, the accept loop and the thread-per-core workers that both programs share: where a
// client is accepted, which worker serves it, and how its handler starts there.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "murkwire/base/error.hpp"
#include "murkwire/net/stream.hpp"
#include "murkwire/net/tcpconn.hpp"

namespace murkwire {

// The number of CPUs this process may run on (its affinity mask), at least 1.
size_t usableCpuCount();

// Counts one connection on its worker for as long as it is held. Move-only; made by
// WorkerPool::place.
class WorkerSlot {
 public:
  WorkerSlot() = default;
  ~WorkerSlot() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  }
  WorkerSlot(WorkerSlot&& o) noexcept
      : count_(std::exchange(o.count_, nullptr)), worker_(o.worker_) {}
  WorkerSlot& operator=(WorkerSlot&&) = delete;

  size_t worker() const { return worker_; }  // the worker's index in its pool

 private:
  friend class WorkerPool;
  WorkerSlot(std::atomic<size_t>& count, size_t worker) : count_(&count), worker_(worker) {
    count_->fetch_add(1, std::memory_order_relaxed);
  }

  std::atomic<size_t>* count_ = nullptr;
  size_t worker_ = 0;
};

// W threads, each running its own io_context for the life of the pool. A connection is placed
// on one worker for its whole life; the pool counts the connections each worker serves.
class WorkerPool {
 public:
  // Throws std::system_error when a context or a thread cannot be made.
  explicit WorkerPool(size_t n = usableCpuCount());  // 0 means 1
  // Stops and joins the workers; what they still hold is destroyed with their contexts.
  ~WorkerPool();
  // As the constructor, with a failure as an error such as "epoll: too many open files".
  static Result<std::unique_ptr<WorkerPool>> start(size_t n = usableCpuCount());
  asio::io_context& at(size_t i);  // i < size()
  size_t size() const;
  // Picks the worker for a new connection and counts it there at once: the one serving the
  // fewest connections, and of several such the first after the last one placed. Clients
  // placed one after another thus spread before any of them has been served. With here (the
  // context the caller runs in), its own worker is taken whenever it serves no more than the
  // least busy, so that a client needs no hand-over to another thread while the load is even.
  WorkerSlot place(const asio::io_context* here = nullptr);
  // Whether here's worker serves exactly one connection more than the least busy one.
  bool oneAboveLeast(const asio::io_context& here) const;

 private:
  void stopAll();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens for TCP on addr ("host:port", empty host = all addresses, any IP family; a host name
// is resolved and the first IPv4 address preferred). Errors read like
// "listen tcp: address ::1:1080: too many colons in address" (the address could not be read)
// or "listen tcp :1080: bind: address already in use" (the socket call failed).
Result<std::unique_ptr<asio::ip::tcp::acceptor>> Listen(asio::io_context& ctx,
                                                        const std::string& addr);

// What an accepting loop asks of a budget of the connections it accepts. Both calls are made on
// the loop's thread.
class AcceptGate {
 public:
  // A connection's place in the gate, given at its accept and carried with the socket to its
  // handler, which claims it from the gate that gave it: no lookup, so nothing can name the
  // connection differently on the way. A seat dropped unclaimed (a handler that never ran, or
  // that ended first) gives its place back. Move-only; empty from a loop without a gate.
  class Seat {
   public:
    Seat() = default;
    Seat(Seat&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), place_(std::move(o.place_)) {}
    Seat& operator=(Seat&& o) noexcept {
      if (this != &o) {
        drop();
        gate_ = std::exchange(o.gate_, nullptr);
        place_ = std::move(o.place_);
      }
      return *this;
    }
    ~Seat() { drop(); }
    explicit operator bool() const { return place_ != nullptr; }

   private:
    friend class AcceptGate;
    void drop() {
      if (place_) std::exchange(gate_, nullptr)->dropped(std::move(place_));
    }
    AcceptGate* gate_ = nullptr;
    std::shared_ptr<void> place_;
  };

  virtual ~AcceptGate() = default;
  // With each accepted socket, before it is handed to the worker whose executor is ex: its seat.
  virtual Seat accepted(const asio::ip::tcp::endpoint& remote, const asio::any_io_executor& ex) = 0;
  // Before each accept: true to hold accepting, in which case resume is called once (from any
  // thread) when it may go on; false to go on now, resume dropped.
  virtual bool hold(std::function<void()> resume) = 0;
  // Whether hold might hold now: a hint, without a lock, that spares an accept the making of
  // resume when it says false. What the loop's own thread did before is seen in it.
  virtual bool mayHold() const { return true; }

 protected:
  // A seat of this gate holding place.
  Seat seat(std::shared_ptr<void> place) {
    Seat s;
    s.gate_ = this;
    s.place_ = std::move(place);
    return s;
  }
  // The place a seat of this gate holds, leaving it empty (a seat of another gate stops the
  // program); nullptr for an empty seat.
  std::shared_ptr<void> take(Seat& s) const;
  // A seat of this gate dropped unclaimed, from any thread.
  virtual void dropped(std::shared_ptr<void> place) = 0;
};

// Runs onAccept on the serving worker with an accepted socket, the addresses accept gave, the
// connection's slot there (to be held as long as the connection lives) and its seat in the
// loop's gate (for its handler to claim).
using AcceptHandler = std::function<void(AddressedSocket, WorkerSlot, AcceptGate::Seat)>;

// Makes gate the gate of every accepting loop made from now on (none: no gate), for the life of
// the process; called before serving starts.
void gateAccepts(AcceptGate* gate);

// The accepting loop: runs in one event loop (in the programs, the first worker's, so that
// accepting costs no thread or wake-up of its own) and hands each client of its listening
// sockets to the least busy worker of a pool (WorkerPool::place), preferring its own worker
// among the least busy. It waits for a listener to be ready and takes one client per readiness,
// so that one client costs one accept4. When its own worker serves one more than the least busy,
// it lets the handlers already queued run before it accepts: a worker's last client is often on
// its way out, and the new one then stays on this thread rather than being handed over. A failed
// accept logs "accept: accept tcp <addr>: accept4: <error>" and pauses that listener (a few
// milliseconds, doubling up to one second, reset by the next success) so that running out of
// descriptors never spins the CPU.
class AcceptLoop {
 public:
  explicit AcceptLoop(asio::io_context& ctx);
  ~AcceptLoop();  // stop()
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Takes ln's descriptor over into the loop's event loop, to be accepted on once start() is
  // called (at once when it has been), with clients placed on workers, which must outlive the
  // accepting. After start(), never on the loop's own thread (the call waits for that thread;
  // one made there stops the program).
  // A failure reads like "fcntl: bad file descriptor".
  Error add(std::unique_ptr<asio::ip::tcp::acceptor> ln, WorkerPool& workers,
            AcceptHandler onAccept);
  // Ends the accepting on the listener bound to local and closes it, having handed over the
  // clients queued on it; the clients handed over stay with their workers. Returns once the port is
  // free (after start(), having waited for the loop's thread, so never on it: a call there stops
  // the program). A listener not in
  // the loop is passed over.
  void remove(const asio::ip::tcp::endpoint& local);
  // Begins accepting on every listener added.
  void start();
  // Ends the accepting and closes every listening descriptor; the clients already handed over
  // stay with their workers. Once started, the closing is done on the loop's thread, and a
  // call from another waits for it there (the loop's context must then be running, or
  // stopped). Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs a client's handler on ex as a coroutine of its own, with the client counted on its worker
// by slot until the handler has ended. A fault that unwinds the handler ends the process
// (endOnFault). The one way both programs start a client's handler.
void spawnClient(const asio::any_io_executor& ex, asio::awaitable<void> handler, WorkerSlot slot);

// A program's whole serving life: listens on listenAddr, starts the workers, and only then
// logs "starting <what> at <listenAddr> ...", and accepts for ever, running handler on each
// client's TCP connection, with its seat in the gate, as a coroutine of its worker. Whatever fails
// before the line is a fatal log line (exit status 1) naming the cause. A fault that unwinds a
// handler is not caught: it ends the process rather than leave a connection half served.
using ConnHandler =
    std::function<asio::awaitable<void>(std::shared_ptr<StreamConn>, AcceptGate::Seat)>;
[[noreturn]] void serve(const std::string& listenAddr, std::string_view what, ConnHandler handler);

// The start and the end of a program's serving life, which serve() and murkwire-server's
// start-up share. startServing makes the workers and the accepting loop (on the first worker)
// once for the process and never destroys them: a fatal line on a worker ends the process from
// that worker, which must not wait for its own thread to be joined. A failure to start them is
// fatal: "starting workers: <cause>".
struct Serving {
  WorkerPool& workers;
  AcceptLoop& accepting;
};
Serving startServing();
// Begins accepting on every listener added, tells the service manager the program is ready, and
// gives the calling thread to mainThread (which never returns), or to waiting for ever.
[[noreturn]] void keepServing(const Serving& serving, const std::function<void()>& mainThread = {});

// The pause after each failed accept: 5 ms after the first failure in a row, doubling up to
// one second; a success starts the sequence again.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds first{5};
  static constexpr std::chrono::milliseconds most{1000};

  std::chrono::milliseconds failed();  // the pause to take after this failure
  void succeeded() { next_ = first; }

 private:
  std::chrono::milliseconds next_ = first;
};

}  // namespace murkwire
