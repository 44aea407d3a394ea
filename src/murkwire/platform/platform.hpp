// What the programs ask of the operating system, in one place: sockets, random bytes, limits,
// the console and the process. platform_posix.cpp answers on Linux, platform_windows.cpp on
// Windows.
#pragma once

#include <asio.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <latch>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "murkwire/base/error.hpp"

namespace murkwire {

// A socket as the operating system names it: a descriptor on POSIX, a SOCKET on Windows.
#ifdef _WIN32
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif

// Sets the options every TCP connection of the programs carries: no Nagle delay, keep-alive
// probes after 15 s idle, 15 s apart, and where the system offers it a send queue that holds at
// most unsentBytesLimit bytes not yet sent (see below). A listening socket passes them on to
// the sockets it accepts.
void setTCPOptions(NativeSocket fd);

// The most bytes a connection's send queue takes beyond those already sent and awaiting their
// acknowledgement (TCP_NOTSENT_LOWAT on Linux); the rest of a relay's piece waits in the relay's
// own buffer until the queue has shrunk to half the limit. Without the limit, a relay writing over
// a long path found its send buffer full, waited for a third of it to drain and filled it again in
// one write, which BBR took for a stream held back by its application: it stayed in its start-up
// phase and its bursts overran the path's buffer. Written at most this much at a time, the stream
// keeps the pace of a plain blocking writer's (measured by bench/longpath).
constexpr int unsentBytesLimit = 1 << 20;

// Opens a TCP socket of the given family, non-blocking and closed on exec from its creation,
// and tells Asio it is non-blocking already (so that its first operation sets nothing).
asio::error_code openStreamSocket(asio::ip::tcp::socket& s, const asio::ip::tcp& protocol);

// Adopts fd (non-blocking already, and the only descriptor of its socket) into s, as
// openStreamSocket does. On failure fd is closed.
asio::error_code adoptStreamSocket(asio::ip::tcp::socket& s, const asio::ip::tcp& protocol,
                                   NativeSocket fd);

// Raises the soft limit on open files to the hard limit (Windows has none to raise).
void raiseOpenFileLimit();

// The soft limit on open files, at most 2^30, which also stands for no limit (Windows sets
// none on sockets); 0 when the system cannot tell.
size_t openFileLimit();

namespace platform {

#ifdef _WIN32
// std::latch's waits rest on libstdc++'s atomic waiting, which on mingw-w64 (GCC 12) can miss
// the last count_down and sleep for ever: a mutex and a condition variable instead.
class Latch {
 public:
  explicit Latch(std::ptrdiff_t n) : left_(n) {}
  void count_down() {
    std::lock_guard lock(mutex_);
    if (--left_ <= 0) zero_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  std::ptrdiff_t left_;
};
#else
using Latch = std::latch;
#endif

// Closes fd, which no Asio object holds.
void closeSocket(NativeSocket fd);

// The processors this process may run on (at least 1).
size_t usableCpuCount();

// The name of the network interface of index, or "" when there is none.
std::string interfaceName(unsigned index);

// The TCP port of a service name in the system's services database, or -1.
int servicePort(const std::string& name);

// Lets a listening socket bind its port while old connections linger in TIME_WAIT, and never
// beside another listener on it (SO_REUSEADDR on POSIX, SO_EXCLUSIVEADDRUSE on Windows).
void allowRebind(asio::ip::tcp::acceptor& a, asio::error_code& ec);

// Moves the listening socket of from, bound to local, into to (of another io_context); from is
// closed then. On POSIX the same descriptor moves; where Windows cannot move a socket to another
// completion port (Wine), to listens on local anew, with the same options, once from is closed.
asio::error_code moveListener(asio::ip::tcp::acceptor& from, asio::ip::tcp::acceptor& to,
                              const asio::ip::tcp::endpoint& local);

#ifdef _WIN32
// Wine's select never finds a listening socket readable: Windows waits for FD_ACCEPT's event.
void waitForClientEvent(asio::ip::tcp::acceptor& ln,
                        std::function<void(const asio::error_code&)> handler);
#endif

// Calls handler on ln's executor once a client is queued on ln (or the wait failed; closing ln
// ends it with operation_aborted on POSIX, and never on Windows).
template <class Handler>
void waitForClient(asio::ip::tcp::acceptor& ln, Handler&& handler) {
#ifdef _WIN32
  waitForClientEvent(ln, std::forward<Handler>(handler));
#else
  ln.async_wait(asio::ip::tcp::acceptor::wait_read, std::forward<Handler>(handler));
#endif
}

// The outcome of one socket call made without waiting.
struct NowResult {
  enum class Status {
    done,         // n bytes (or one client) went through
    wouldBlock,   // nothing to do until the socket is ready
    interrupted,  // a signal broke in: the same call may be made again
    failed,       // ec says why
  };
  Status status = Status::done;
  size_t n = 0;
  asio::error_code ec;
};

// One receive into b without waiting; n == 0 with done is the end of stream. With peek the
// bytes stay queued.
NowResult receiveNow(NativeSocket fd, std::span<uint8_t> b, bool peek = false);

// One send of b without waiting; more tells that further bytes follow at once (on Linux they
// may then share a segment).
NowResult sendNow(NativeSocket fd, std::span<const uint8_t> b, bool more);

// True when bytes are queued for reading on fd.
bool bytesReady(NativeSocket fd);

// Bytes written to fd that its peer has not acknowledged yet; 0 where the system cannot tell.
int unacknowledgedBytes(NativeSocket fd);

// Makes the next close of fd a reset (linger on, with no time).
void resetOnClose(NativeSocket fd);

// A listening socket of the family, closed on exec, blocking until the acceptor changes it.
// On failure the returned socket is invalid and ec says why.
NativeSocket openListenSocket(int family, asio::error_code& ec);

// One accept without waiting; on done, the client's socket (non-blocking, closed on exec) is in
// client and its address in remote. A client that gave up while queued counts as interrupted.
NowResult acceptNow(NativeSocket listener, NativeSocket& client, asio::ip::tcp::endpoint& remote);

// The local address of a connected or accepted socket; false when the system cannot tell.
bool localAddress(NativeSocket fd, asio::ip::tcp::endpoint& out);

// Connects the open, non-blocking socket to ep: the outcome of the connect itself, waited for.
asio::awaitable<asio::error_code> connectSocket(asio::ip::tcp::socket& sock,
                                                const asio::ip::tcp::endpoint& ep);

// Opens path (UTF-8) for reading without waiting for a writer, closed on exec: a descriptor, or
// -1 with errno set.
int openForReading(const std::string& path);

// Waits up to ms milliseconds for fd to have bytes to read, as poll does: 1, 0 when the time ran
// out, or -1 with errno set.
int waitReadable(int fd, int ms);

// Whether path (UTF-8) names something: 0 and regular set, or the errno of the failure.
int fileStatus(const std::string& path, bool& regular);

// Fills b from the operating system's cryptographic random source.
Error systemRandom(std::span<uint8_t> b);

// Readies the process for the console: on Windows, output in UTF-8 and an end without a fault
// on Ctrl-C, Ctrl-Break or a closed console window. Returns the command-line arguments after
// the program's name, in UTF-8 (on Windows taken from the wide command line, so that paths of
// any script survive).
std::vector<std::string> startProcess(int argc, char** argv);

// The program's own path for finding files beside it, '/'-separated: on POSIX argv0 as given,
// on Windows the .exe's path as the system knows it (argv0 when it cannot tell).
std::string programPath(const std::string& argv0);

// Starts a thread that takes no signal, so that signals reach only the threads that wait for
// them (Windows has no signal masks: a plain thread). Throws std::system_error as std::thread.
std::thread startThreadWithoutSignals(std::function<void()> body);

// Has prepare run before a fork, and parent and child after it in each (Windows has no fork:
// nothing).
void atFork(void (*prepare)(), void (*parent)(), void (*child)());

// Waits for ever: the thread has nothing left to do but to let the others serve.
[[noreturn]] void sleepForever();

}  // namespace platform

}  // namespace murkwire
