// Both programs writing their log into a pipe whose reader stops reading for seconds while lines
// keep coming: an established tunnel's round trips go on while the pipe is full, so no worker
// waits on the log, and once the reader reads again the lines dropped meanwhile are told in one
// line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/origin.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

using namespace murkwire::testing;

namespace {

// The read end of a named pipe that a program's standard output is sent into, made as small
// as the system allows, read by a thread of its own only while reading is on.
class StallablePipe {
 public:
  explicit StallablePipe(const std::string& path) : path_(path) {
    if (mkfifo(path.c_str(), 0600) != 0) return;
    // Open before the writer, without waiting for one; then reads wait in poll.
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    fcntl(fd_, F_SETPIPE_SZ, 4096);
    capacity_ = fcntl(fd_, F_GETPIPE_SZ);
    reader_ = std::thread([this] { readLoop(); });
  }
  ~StallablePipe() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }

  bool ok() const { return fd_ >= 0 && capacity_ > 0; }
  const std::string& path() const { return path_; }
  void setReading(bool on) { reading_ = on; }
  // Whether the pipe holds all it can take but a line's worth: its writer is waiting.
  bool full() const {
    int queued = 0;
    return ioctl(fd_, FIONREAD, &queued) == 0 && queued + 512 >= capacity_;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // Waits until the text read holds what, within limit.
  bool waitFor(const std::string& what, Ms limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (text().find(what) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  void readLoop() {
    char buf[65536];
    while (!stop_) {
      if (!reading_) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(buf, static_cast<size_t>(n));
    }
  }

  std::string path_;
  int fd_ = -1;
  int capacity_ = 0;
  std::atomic<bool> reading_{true}, stop_{false};
  std::mutex mu_;
  std::string text_;
  std::thread reader_;
};

// Starts program with args, its standard output sent into pipe (its standard error is the
// process's own, as usual), and waits for ready there; tries another port when one was taken.
std::unique_ptr<Process> startIntoPipe(
    const std::string& program, const std::function<std::vector<std::string>(uint16_t)>& args,
    StallablePipe& pipe, const std::string& ready, uint16_t* port) {
  std::unique_ptr<Process> p;
  for (int attempt = 0; attempt < 5; attempt++) {
    *port = freePort();
    std::vector<std::string> all = {"-c", "f=$1; shift; exec \"$@\" >\"$f\"", "sh", pipe.path(),
                                    program};
    for (auto& a : args(*port)) all.push_back(a);
    const size_t seen = pipe.text().size();
    p = std::make_unique<Process>("/bin/sh", all);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && p->running() &&
           pipe.text().find(ready, seen) == std::string::npos)
      std::this_thread::sleep_for(10ms);
    if (pipe.text().find(ready, seen) != std::string::npos) return p;
    if (p->err().find("address already in use") == std::string::npos) return p;
  }
  return p;
}

// Opens and closes connections to each port, as fast as it can, until stopped: every one is a
// line or two in the log of the program behind it.
class Noise {
 public:
  explicit Noise(std::vector<uint16_t> ports) {
    for (uint16_t port : ports)
      for (int t = 0; t < 2; t++)
        threads_.emplace_back([this, port] {
          while (!stop_) Socket::connectTo(port);
        });
  }
  ~Noise() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The count of the first line that tells of dropped lines, or -1 when there is none. (A loaded
// machine may drop again while the noise drains, each time told in a line of its own.)
long droppedCount(const std::string& text) {
  static const std::regex notice("log: ([0-9]+) lines? dropped \\(output too slow\\)");
  std::smatch m;
  return std::regex_search(text, m, notice) ? std::stol(m[1].str()) : -1;
}

TEST(LogStall, RoundTripsGoOnWhileTheLogsReaderStallsAndTheDroppedAreCounted) {
  TempDir dir;
  StallablePipe serverLog(dir.path() + "/server.out"), localLog(dir.path() + "/local.out");
  ASSERT_TRUE(serverLog.ok() && localLog.ok()) << "named pipes in " << dir.path();
  EchoOrigin echo;
  const std::string password = randomPassword();
  uint16_t serverPort = 0, localPort = 0;
  auto server = startIntoPipe(
      MURKWIRE_SERVER_BIN,
      [&](uint16_t p) {
        ServerArgs a;
        a.password = password;
        a.debug = true;  // a line for every client
        return serverArgv(a, p);
      },
      serverLog, serverReady, &serverPort);
  ASSERT_TRUE(server->running()) << serverLog.text() << server->err();
  auto local = startIntoPipe(
      MURKWIRE_LOCAL_BIN,
      [&](uint16_t p) {
        return std::vector<std::string>{"-s", "127.0.0.1", "-p", std::to_string(serverPort),
                                        "-b", "127.0.0.1", "-l", std::to_string(p),
                                        "-k", password,    "-m", "aes-256-cfb",
                                        "-d"};
      },
      localLog, localReady, &localPort);
  ASSERT_TRUE(local->running()) << localLog.text() << local->err();

  Socket tunnel = socksConnect(localPort, socksRequestIPv4("127.0.0.1", echo.port()));
  auto roundTrip = [&] {
    return tunnel.sendAll(Bytes{'x'}) && tunnel.recvExact(1, 5s) == Bytes{'x'};
  };
  ASSERT_TRUE(tunnel.ok() && roundTrip());

  // The readers stop; the noise fills both pipes and then both programs' queues.
  serverLog.setReading(false);
  localLog.setReading(false);
  Noise noise({serverPort, localPort});
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!(serverLog.full() && localLog.full()) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(serverLog.full() && localLog.full());
  // Seconds of round trips while the writers wait on the full pipes and lines keep coming.
  int trips = 0;
  const auto stallEnd = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < stallEnd) {
    ASSERT_TRUE(roundTrip()) << "round trip " << trips << " while the log's reader stalls";
    trips++;
  }
  EXPECT_TRUE(serverLog.full() && localLog.full()) << "the pipes were read meanwhile";
  noise.stop();

  // Read again: each log tells, in a line, how many lines it dropped.
  serverLog.setReading(true);
  localLog.setReading(true);
  const std::string told = " dropped (output too slow)";
  EXPECT_TRUE(serverLog.waitFor(told, 20s));
  EXPECT_TRUE(localLog.waitFor(told, 20s));
  ASSERT_TRUE(roundTrip());
  EXPECT_GT(droppedCount(serverLog.text()), 0) << serverLog.text().substr(0, 4096);
  EXPECT_GT(droppedCount(localLog.text()), 0) << localLog.text().substr(0, 4096);
  EXPECT_GT(trips, 0);
}

}  // namespace
