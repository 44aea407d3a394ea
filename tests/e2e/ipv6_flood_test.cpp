// murkwire-server flooded with silent connections from many IPv6 /64s, of one /48 and of
// several, inside a network namespace of the test's own whose loopback carries documentation
// addresses: the descriptors stay within the handshake budget, an honest client is served
// through the real murkwire-local throughout, and the descriptors come back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/origin.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

using namespace murkwire::testing;

namespace {

// The ip command of iproute2, or empty.
std::string ipCommand() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// Runs ip with args and waits for it; its output when it failed, else empty.
std::string runIp(const std::string& ip, const std::vector<std::string>& args) {
  Process p(ip, args);
  const int status = p.wait(20s);
  return status == 0 ? "" : "ip exited with " + std::to_string(status) + ": " + p.err();
}

// A network namespace made for one test, with its loopback up and the given addresses on it,
// removed with this. Work is done in it by threads of their own (run), so that the test's
// threads stay where they are: sockets and processes made there belong to it.
class NetNamespace {
 public:
  explicit NetNamespace(const std::vector<std::string>& addresses) {
    ip_ = ipCommand();
    if (geteuid() != 0) {
      fault_ = "making a network namespace needs root";
      return;
    }
    if (ip_.empty()) {
      fault_ = "no ip command (iproute2) to make a network namespace with";
      return;
    }
    name_ = "mw-flood-" + std::to_string(getpid());
    if (std::string e = runIp(ip_, {"netns", "add", name_}); !e.empty()) {
      fault_ = "cannot make a network namespace: " + e;
      name_.clear();
      return;
    }
    std::string batch;
    for (const auto& a : addresses) batch += "addr add " + a + "/128 dev lo\n";
    TempDir dir;
    const std::string file = dir.write("addresses", batch);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-n", name_, "link", "set", "lo", "up"}, {"-n", name_, "-batch", file}})
      if (std::string e = runIp(ip_, args); !e.empty()) {
        fault_ = "cannot set up the network namespace: " + e;
        return;
      }
    fd_ = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fault_ = "cannot open the network namespace " + name_;
  }
  ~NetNamespace() {
    if (fd_ >= 0) close(fd_);
    if (!name_.empty()) runIp(ip_, {"netns", "del", name_});
  }

  // Why the namespace cannot be used; empty when it can.
  const std::string& fault() const { return fault_; }

  // Runs f on a thread of its own inside the namespace, and waits for it.
  void run(const std::function<void()>& f) {
    bool entered = false;
    std::thread t([&] {
      entered = setns(fd_, CLONE_NEWNET) == 0;
      if (entered) f();
    });
    t.join();
    ASSERT_TRUE(entered) << "setns: " << std::strerror(errno);
  }

 private:
  std::string ip_, name_, fault_;
  int fd_ = -1;
};

// A TCP connection from source to [to]:port; not ok() when it could not be made.
Socket connectFromV6(const std::string& source, const std::string& to, uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Socket();
  sockaddr_in6 from{}, dest{};
  from.sin6_family = dest.sin6_family = AF_INET6;
  dest.sin6_port = htons(port);
  if (inet_pton(AF_INET6, source.c_str(), &from.sin6_addr) != 1 ||
      inet_pton(AF_INET6, to.c_str(), &dest.sin6_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest) != 0) {
    ::close(fd);
    return Socket();
  }
  return Socket(fd);
}

// The /64s a flood comes from: each of count48 /48s of 2001:db8::/32 split into count64 /64s.
std::vector<std::string> floodSources(int first48, int count48, int count64) {
  std::vector<std::string> out;
  char text[64];
  for (int p = first48; p < first48 + count48; p++)
    for (int s = 0; s < count64; s++) {
      std::snprintf(text, sizeof text, "2001:db8:%x:%x::1", p, s);
      out.push_back(text);
    }
  return out;
}

constexpr const char* serverAddress = "2001:db8:ffff::1";

// Two floods, each of twice as many silent connections as the server has seats: 64 /64s of one
// /48, then 16 /64s of each of four /48s, every /64 far below its own cap. The oldest give way:
// the server's descriptors stay within its seats, its own and a few, it never runs out, and an
// honest SOCKS5 client of murkwire-local is served after each flood while the flood is held open.
TEST(IPv6Flood, ManyPrefixesAgeOutWhileAnHonestClientIsServed) {
  const std::vector<std::string> oneWide = floodSources(1, 1, 64);
  const std::vector<std::string> fourWide = floodSources(0x10, 4, 16);
  std::vector<std::string> addresses = {serverAddress};
  addresses.insert(addresses.end(), oneWide.begin(), oneWide.end());
  addresses.insert(addresses.end(), fourWide.begin(), fourWide.end());
  NetNamespace ns(addresses);
  if (!ns.fault().empty()) GTEST_SKIP() << ns.fault();

  constexpr rlim_t fileLimit = 512;  // 256 seats in the handshake
  constexpr size_t seats = fileLimit / 2;
  const std::string password = randomPassword();
  TempDir dir;
  std::optional<EchoOrigin> echo;
  std::unique_ptr<Process> server, local;
  uint16_t serverPort = 0, localPort = 0;
  ns.run([&] {
    echo.emplace();
    server = startOnFreePort(
        MURKWIRE_SERVER_BIN,
        [&](uint16_t p) {
          return std::vector<std::string>{
              "-b",          serverAddress, "-p",  std::to_string(p), "-k", password, "-m",
              "aes-256-cfb", "-t",          "300", "-allow-private"};
        },
        serverReady, &serverPort, "", "", fileLimit);
    local = startOnFreePort(
        MURKWIRE_LOCAL_BIN,
        [&](uint16_t p) {
          return std::vector<std::string>{"-s", serverAddress, "-p", std::to_string(serverPort),
                                          "-b", "127.0.0.1",   "-l", std::to_string(p),
                                          "-k", password,      "-m", "aes-256-cfb"};
        },
        localReady, &localPort, dir.path());
  });
  ASSERT_TRUE(server && server->running()) << server->out() << server->err();
  ASSERT_TRUE(local && local->running()) << local->out() << local->err();

  // One round trip through murkwire-local: a SOCKS5 connection to the echo, a byte each way.
  auto served = [&] {
    bool ok = false;
    ns.run([&] {
      Socket s = socksConnect(localPort, socksRequestIPv4("127.0.0.1", echo->port()));
      ok = s.ok() && s.sendAll(Bytes{'x'}) && s.recvExact(1) == Bytes{'x'};
    });
    return ok;
  };
  ASSERT_TRUE(served()) << server->out() << local->out();
  const size_t before = openDescriptors(server->pid());

  const struct {
    const char* name;
    const std::vector<std::string>& sources;
  } floods[] = {{"64 /64s of one /48", oneWide}, {"16 /64s of each of four /48s", fourWide}};
  for (const auto& f : floods) {
    SCOPED_TRACE(f.name);
    const size_t each = 2 * seats / f.sources.size();
    std::vector<Socket> flood;
    ns.run([&] {
      for (size_t round = 0; round < each; round++)
        for (const auto& source : f.sources) {
          flood.push_back(connectFromV6(source, serverAddress, serverPort));
          if (flood.back().ok()) flood.back().sendAll(Bytes{1, 2, 3});
        }
    });
    size_t made = 0;
    for (const auto& s : flood) made += s.ok();
    ASSERT_EQ(made, flood.size());
    EXPECT_TRUE(served()) << server->out() << local->out();
    // Within the seats, the server's own and the honest client's, once the evicted have gone.
    EXPECT_LE(waitDescriptorsAtMost(server->pid(), before + seats + 4, 10s), before + seats + 4);
    // The oldest half were closed with FIN, the newest hold their seats.
    size_t closed = 0;
    for (size_t i = 0; i < flood.size() / 2 - 8; i++) closed += flood[i].waitClosed(5s);
    EXPECT_EQ(closed, flood.size() / 2 - 8);
    flood.clear();
    EXPECT_LE(waitDescriptorsAtMost(server->pid(), before, 10s), before) << server->out();
  }
  EXPECT_TRUE(server->waitForOutput("all 256 seats of connections in the handshake are taken"))
      << server->out();
  EXPECT_EQ(server->out().find("too many open files"), std::string::npos) << server->out();
  EXPECT_TRUE(served()) << server->out() << local->out();
}

}  // namespace
