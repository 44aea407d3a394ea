// The operating system's side of the programs on Linux: socket calls made without waiting,
// socket options and adoption, limits, files, the console and the process.
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <csignal>
#include <thread>
#include <tuple>

#include "murkwire/net/asiointernals.hpp"
#include "murkwire/platform/platform.hpp"

namespace murkwire {

using asio::ip::tcp;

void setTCPOptions(NativeSocket fd) {
  // As the platform's own connections: no Nagle delay, and keep-alive probes after 15 s idle so
  // that a vanished peer is noticed even without a read time-out.
  int on = 1, secs = 15, unsent = unsentBytesLimit;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
}

asio::error_code adoptStreamSocket(tcp::socket& s, const tcp& protocol, NativeSocket fd) {
  asio::error_code ec;
  s.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  // fd was made by socket or accept4 and is not duplicated: its close leaves the epoll set.
  markOwnedNonBlocking(s);
  return ec;
}

asio::error_code openStreamSocket(tcp::socket& s, const tcp& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return asio::error_code(errno, asio::system_category());
  return adoptStreamSocket(s, protocol, fd);
}

void raiseOpenFileLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

size_t openFileLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  // Far beyond what a process can hold open, and short of overflowing anything.
  const rlim_t most = rlim_t{1} << 30;
  return static_cast<size_t>(rl.rlim_cur == RLIM_INFINITY ? most : std::min(rl.rlim_cur, most));
}

namespace platform {

std::thread startThreadWithoutSignals(std::function<void()> body) {
  // The new thread inherits the mask of the one that starts it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  struct Restore {
    sigset_t& old;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  } restore{old};
  return std::thread(std::move(body));
}

void atFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  pthread_atfork(prepare, parent, child);
}

void closeSocket(NativeSocket fd) { ::close(fd); }

std::string interfaceName(unsigned index) {
  char name[IF_NAMESIZE];
  return if_indextoname(index, name) ? std::string(name) : std::string();
}

int servicePort(const std::string& name) {
  struct servent se {
  }, *found = nullptr;
  char buf[4096];
  if (getservbyname_r(name.c_str(), "tcp", &se, buf, sizeof buf, &found) != 0 || !found) return -1;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

size_t usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
  }
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

void allowRebind(tcp::acceptor& a, asio::error_code& ec) {
  a.set_option(asio::socket_base::reuse_address(true), ec);
}

asio::error_code moveListener(tcp::acceptor& from, tcp::acceptor& to, const tcp::endpoint& local) {
  asio::error_code ec;
  const NativeSocket fd = from.release(ec);
  if (ec) return ec;
  to.assign(local.protocol(), fd, ec);
  if (ec) closeSocket(fd);
  return ec;
}

namespace {

// The result of a call that returned n, or -1 with errno set.
NowResult outcome(ssize_t n) {
  if (n >= 0) return {NowResult::Status::done, static_cast<size_t>(n), {}};
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) return {NowResult::Status::wouldBlock, 0, {}};
  if (e == EINTR) return {NowResult::Status::interrupted, 0, {}};
  return {NowResult::Status::failed, 0, asio::error_code(e, asio::system_category())};
}

}  // namespace

NowResult receiveNow(NativeSocket fd, std::span<uint8_t> b, bool peek) {
  return outcome(::recv(fd, b.data(), b.size(), MSG_DONTWAIT | (peek ? MSG_PEEK : 0)));
}

NowResult sendNow(NativeSocket fd, std::span<const uint8_t> b, bool more) {
  return outcome(
      ::send(fd, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0)));
}

bool bytesReady(NativeSocket fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

int unacknowledgedBytes(NativeSocket fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

void resetOnClose(NativeSocket fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

NativeSocket openListenSocket(int family, asio::error_code& ec) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ec = fd < 0 ? asio::error_code(errno, asio::system_category()) : asio::error_code();
  return fd;
}

NowResult acceptNow(NativeSocket listener, NativeSocket& client, tcp::endpoint& remote) {
  socklen_t len = static_cast<socklen_t>(remote.capacity());
  int fd = ::accept4(listener, remote.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    remote.resize(len);
    client = fd;
    return {NowResult::Status::done, 1, {}};
  }
  // A client that gave up while queued: nothing to report, go on as after a signal.
  if (errno == ECONNABORTED || errno == EPROTO) return {NowResult::Status::interrupted, 0, {}};
  return outcome(-1);
}

bool localAddress(NativeSocket fd, tcp::endpoint& out) {
  socklen_t len = static_cast<socklen_t>(out.capacity());
  if (::getsockname(fd, out.data(), &len) != 0) return false;
  out.resize(len);
  return true;
}

// The connect call, then (while it is in progress) a wait until the socket is writable and the
// outcome from SO_ERROR. Asio's own connect asks the socket with a poll first, a call that adds
// nothing once the wait has ended.
asio::awaitable<asio::error_code> connectSocket(tcp::socket& sock, const tcp::endpoint& ep) {
  const int fd = sock.native_handle();
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0)
    co_return asio::error_code();
  if (errno != EINPROGRESS && errno != EINTR)
    co_return asio::error_code(errno, asio::system_category());
  auto [ec] = co_await sock.async_wait(tcp::socket::wait_write,
                                       asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return ec;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  co_return asio::error_code(err, asio::system_category());
}

int openForReading(const std::string& path) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

int waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms);
}

int fileStatus(const std::string& path, bool& regular) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  regular = S_ISREG(st.st_mode);
  return 0;
}

std::vector<std::string> startProcess(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  return args;
}

std::string programPath(const std::string& argv0) { return argv0; }

void sleepForever() {
  for (;;) ::pause();
}

}  // namespace platform

}  // namespace murkwire
