// murkwire-local towards a server whose SYNs are dropped: murkwire-local sets no connect
// time-out of its own, so a proxied connection waits as long as the kernel retries the SYN. The
// test lowers the retry count in a network namespace of its own, leaving the machine's alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/programs.hpp"

using namespace murkwire::testing;

namespace {

// Moves the calling thread, and the programs it starts from then on, into a fresh network
// namespace with loopback up and the given SYN retry count; the thread goes back to its own
// namespace at the end. ok() is false, with the reason in why(), where namespaces cannot be made.
class OwnNetwork {
 public:
  explicit OwnNetwork(int synRetries) {
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
      why_ = std::string("open /proc/self/ns/net: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    inside_ = true;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) ::close(fd);
    // The file stands for the namespace of the thread that opens it.
    std::ofstream retries("/proc/sys/net/ipv4/tcp_syn_retries");
    retries << synRetries;
    retries.close();
    if (!up || !retries) why_ = "cannot set up loopback or the SYN retries in the namespace";
  }
  ~OwnNetwork() {
    if (inside_) ::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;

  bool ok() const { return inside_ && why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  int home_ = -1;
  bool inside_ = false;
  std::string why_;
};

TEST(DroppedSyns, ConnectionWaitsForTheKernelsSynRetries) {
  OwnNetwork net(1);
  if (!net.ok()) GTEST_SKIP() << net.why();

  // A listener whose accept queue one connection fills: the kernel drops every later SYN.
  uint16_t serverPort = 0;
  int listener = listenLoopback(&serverPort);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  Socket filler = Socket::connectTo(serverPort);
  ASSERT_TRUE(filler.ok());
  std::this_thread::sleep_for(100ms);

  TempDir dir;
  uint16_t localPort = 0;
  auto local = startLocal(serverPort, randomPassword(), "aes-256-cfb", 300, dir.path(), &localPort);
  ASSERT_TRUE(local->running()) << local->out() << local->err();

  auto start = std::chrono::steady_clock::now();
  Socket s = socksConnect(localPort, socksRequestIPv4("127.0.0.1", 9));
  ASSERT_TRUE(s.ok()) << local->out();
  EXPECT_TRUE(s.waitClosed(30s)) << local->out();
  auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("connect wait with tcp_syn_retries 1: %.1f s\n", waited);
  // One SYN and one retry: the kernel gives up 1 + 2 s after the first.
  EXPECT_GE(waited, 2.5);
  EXPECT_TRUE(local->waitForOutput("connect: connection timed out", 5s)) << local->out();
  ::close(listener);
}

}  // namespace
