// A destination on loopback that never answers: a listener whose accept queue is full and never
// drained, so that the system drops every further connection request and a connect to it
// neither succeeds nor fails.
#pragma once

#include <poll.h>

#include <vector>

#include "support/net_helpers.hpp"

namespace murkwire::testing {

struct NeverAccepts {
  int fd = -1;
  uint16_t port = 0;
  std::vector<Socket> queued;

  NeverAccepts() {
    fd = listenLoopback(&port);
    ::listen(fd, 0);
    // Fill the queue: connects that complete until one no longer does.
    for (int i = 0; i < 8; i++) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      bool done = ::poll(&p, 1, 300) == 1;
      queued.emplace_back(c);
      if (!done) break;
    }
  }
  ~NeverAccepts() {
    if (fd >= 0) ::close(fd);
  }
  NeverAccepts(const NeverAccepts&) = delete;
  NeverAccepts& operator=(const NeverAccepts&) = delete;
};

}  // namespace murkwire::testing
