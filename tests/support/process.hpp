// Starts a real program for a test, with its standard output and standard error captured, and
// waits for it within a time limit. The test ends only processes it started, by their PID.
// Waits block in poll on the output pipes and on a pidfd of the process, never in sleeps.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace murkwire::testing {

class Process {
 public:
  // Starts program with args (argv[0] is argv0, default: program). cwd: working directory.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::string& cwd = "", const std::string& argv0 = "") {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> all{argv0.empty() ? program : argv0};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    if (pid_ > 0) pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    fcntl(outFd_, F_SETFL, O_NONBLOCK);
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
  }
  ~Process() {
    kill();
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
    if (pidFd_ >= 0) close(pidFd_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the exit; returns the exit status, or -1 after the time limit (the process is then
  // killed) or -2 when it died from a signal.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (running()) {
      if (!waitForEvent(end)) {
        kill();
        return -1;
      }
    }
    drain();
    return status_;
  }

  // Waits until standard output holds text (or the time limit passes); true when it does.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitForOutput(text, 1, limit);
  }
  // Waits until standard output holds text at least n times.
  bool waitForOutput(const std::string& text, size_t n, std::chrono::milliseconds limit) {
    auto holds = [&] {
      size_t found = 0;
      for (size_t p = out_.find(text); p != std::string::npos && found < n;
           p = out_.find(text, p + 1))
        found++;
      return found >= n;
    };
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      drain();
      if (holds()) return true;
      if (!running()) {
        drain();
        return holds();
      }
      if (!waitForEvent(end)) return false;
    }
  }

  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
      return false;
    }
    return true;
  }

  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
      drain();
    }
  }

  const std::string& out() {
    drain();
    return out_;
  }
  const std::string& err() {
    drain();
    return err_;
  }

 private:
  // Blocks until the process exits or writes output, or until end; false when end came first.
  bool waitForEvent(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[3];
    nfds_t n = 0;
    for (int fd : {pidFd_, outFd_, errFd_})
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    // Without a pidfd (an old kernel) the exit is noticed at the next output or after 10 ms.
    int timeout = static_cast<int>(pidFd_ >= 0 ? left.count() : std::min<long>(left.count(), 10));
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) return false;
    for (nfds_t i = 0; i < n; i++) {
      // A pipe whose writer has gone stays readable: stop watching it once it is drained.
      if ((fds[i].revents & POLLHUP) && !(fds[i].revents & POLLIN)) {
        if (fds[i].fd == outFd_) readAll(outFd_, out_), closeFd(outFd_);
        if (fds[i].fd == errFd_) readAll(errFd_, err_), closeFd(errFd_);
      }
    }
    drain();
    return true;
  }
  static void closeFd(int& fd) {
    ::close(fd);
    fd = -1;
  }
  void drain() {
    readAll(outFd_, out_);
    readAll(errFd_, err_);
  }
  static void readAll(int fd, std::string& into) {
    if (fd < 0) return;
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      into.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1, pidFd_ = -1;
  int status_ = -1;
  std::string out_, err_;
};

}  // namespace murkwire::testing
