// Setting up connections and starting to serve, through the real programs: the client's address
// in log lines when it resets at once, and start-up with very few descriptors.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/programs.hpp"

using namespace murkwire::testing;
using namespace std::chrono_literals;

namespace {

// Connects to 127.0.0.1:port and resets at once (SO_LINGER 0): the connection completes in
// the listen queue and is gone before the program looks at it.
void connectAndReset(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

bool waitForCount(Process& p, const std::string& what, size_t n, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (countOf(p.out(), what) < n) {
    if (std::chrono::steady_clock::now() > end || !p.running()) return countOf(p.out(), what) >= n;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

TEST(ClientAddress, KeptInLogLinesWhenClientsResetAtOnce) {
  TempDir dir;
  uint16_t port = 0;
  // The server is never reached: every client is gone before its greeting.
  auto local = startLocal(freePort(), "pw", "aes-256-cfb", 300, dir.path(), &port, {"-d"});
  ASSERT_TRUE(local->running()) << local->out() << local->err();
  constexpr size_t clients = 300;
  for (size_t i = 0; i < clients; i++) connectAndReset(port);
  ASSERT_TRUE(waitForCount(*local, "socks handshake:", clients, 20s)) << local->out();

  const std::regex connectLine(R"(socks connect from 127\.0\.0\.1:\d+$)");
  const std::regex opError(R"(tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: )");
  size_t connects = 0, opErrors = 0;
  std::istringstream lines(local->out());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("socks connect from") != std::string::npos) {
      connects++;
      EXPECT_TRUE(std::regex_search(line, connectLine)) << line;
    } else if (line.find("socks handshake:") != std::string::npos &&
               line.find(" tcp ") != std::string::npos) {
      opErrors++;
      EXPECT_TRUE(std::regex_search(line, opError)) << line;
    }
  }
  EXPECT_EQ(connects, clients);
  EXPECT_GT(opErrors, 0u);  // the resets themselves, each naming both ends
}

// Under every descriptor limit from too few to listen up to the first that is enough, a program
// either starts and keeps running, or ends with status 1 and a fatal line naming the cause, never
// announcing that it listens before it has all it needs.
TEST(StartupLimits, TooFewDescriptorsEndCleanlyBeforeTheStartingLine) {
  TempDir dir;
  struct Program {
    std::string bin;
    std::vector<std::string> args;  // the port comes last
    std::string ready;
  };
  const std::vector<Program> programs = {
      {MURKWIRE_LOCAL_BIN,
       {"-s", "127.0.0.1", "-p", "1", "-k", "pw", "-m", "aes-256-cfb", "-b", "127.0.0.1", "-l"},
       localReady},
      {MURKWIRE_SERVER_BIN,
       {"-k", "pw", "-m", "aes-256-cfb", "-b", "127.0.0.1", "-p"},
       serverReady},
  };
  for (const auto& prog : programs) {
    bool sawFailure = false, sawStart = false, sanitizerEnded = false;
    int portTaken = 0;
    for (int limit = 4; limit <= 4096 && !sawStart; limit++) {
      SCOPED_TRACE(prog.bin + " with a limit of " + std::to_string(limit) + " descriptors");
      std::string cmd = "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\"";
      std::vector<std::string> args = {"-c", cmd, prog.bin};
      args.insert(args.end(), prog.args.begin(), prog.args.end());
      args.push_back(std::to_string(freePort()));
      Process p("/bin/sh", args, dir.path());
      if (p.waitForOutput(prog.ready, 20s)) {
        // Announced: it must go on running (the wait ends it after its limit).
        EXPECT_EQ(p.wait(300ms), -1) << p.out() << p.err();
        sawStart = true;
        continue;
      }
      int status = p.wait();
      // Too few for the dynamic loader: the program itself never ran.
      if (status == 127 &&
          p.err().find("error while loading shared libraries") != std::string::npos)
        continue;
      // A sanitizer build checks a dynamic type by probing memory through a pipe, which fails
      // for want of descriptors and ends the process: that limit says nothing of the program.
      if (p.err().find("memory cannot be printed") != std::string::npos) {
        sanitizerEnded = true;
        continue;
      }
      // The free port was taken meanwhile by another test: the same limit again, on another.
      if (status == 1 && (p.out() + p.err()).find("address already in use") != std::string::npos &&
          portTaken++ < 5) {
        limit--;
        continue;
      }
      // No abort: status 1, and a line naming the cause.
      EXPECT_EQ(status, 1) << p.out() << p.err();
      EXPECT_NE((p.out() + p.err()).find("too many open files"), std::string::npos)
          << p.out() << p.err();
      sawFailure = true;
    }
    EXPECT_TRUE(sawFailure || sanitizerEnded);
    EXPECT_TRUE(sawStart);
  }
}
