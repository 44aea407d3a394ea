// The service manager's notices: the socket address taken from NOTIFY_SOCKET, one datagram per
// notice, and the stopping notice sent from a signal handler with calls safe there.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "murkwire/base/notify.hpp"

namespace murkwire {

namespace {

struct NotifyAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};

// The address NOTIFY_SOCKET names: an absolute path, or '@' and an abstract name (which the
// kernel takes with a zero byte in place of the '@' and without a terminating one).
bool readNotifyAddress(NotifyAddress& out) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (!name) return false;
  const size_t n = std::strlen(name);
  if (n < 2 || n >= sizeof out.addr.sun_path || (name[0] != '/' && name[0] != '@')) return false;
  out.addr.sun_family = AF_UNIX;
  std::memcpy(out.addr.sun_path, name, n);
  if (name[0] == '@') {
    out.addr.sun_path[0] = '\0';
    out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  } else {
    out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
  }
  return true;
}

bool sendNotice(int fd, const NotifyAddress& to, std::string_view state) {
  return ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&to.addr),
                  to.len) == static_cast<ssize_t>(state.size());
}

// Made before the handler is installed: the handler itself only sends and re-raises.
NotifyAddress stoppingTo;
int stoppingFd = -1;

void onStopSignal(int sig) {
  const int saved = errno;
  static constexpr char stopping[] = "STOPPING=1";
  sendNotice(stoppingFd, stoppingTo, {stopping, sizeof stopping - 1});
  errno = saved;
  // SA_RESETHAND put the default action back: the signal, raised again, ends the process once
  // this handler returns.
  ::raise(sig);
}

}  // namespace

bool notifyServiceManager(std::string_view state) {
  NotifyAddress to;
  if (!readNotifyAddress(to)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool sent = sendNotice(fd, to, state);
  ::close(fd);
  return sent;
}

void notifyStoppingOnSignal() {
  if (stoppingFd >= 0 || !readNotifyAddress(stoppingTo)) return;
  stoppingFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (stoppingFd < 0) return;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace murkwire
