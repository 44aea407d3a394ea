// Starts a real program for a test, with its standard output and standard error captured, and
// waits for it within a time limit. The test ends only processes it started, by their PID.
// A thread of the Process reads the output as it comes (so that a program that logs much never
// blocks on a full pipe) and reaps the exit, told by a pidfd; waits are on those events. A
// program that cannot be started (no such file, a working directory that is not there) throws
// std::system_error from the constructor, which the test reports as its failure.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace murkwire::testing {

class Process {
 public:
  // Starts program with args (argv[0] is argv0, default: program). cwd: working directory.
  // fileLimit, when not 0: the soft and hard limit on open descriptors, set in the child before
  // it runs the program.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::string& cwd = "", const std::string& argv0 = "", rlim_t fileLimit = 0) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) fail(errno, "a pipe for " + program);
    if (pipe2(err, O_CLOEXEC) != 0) {
      int e = errno;
      closeAll({out[0], out[1]});
      fail(e, "a pipe for " + program);
    }
    std::vector<std::string> all{argv0.empty() ? program : argv0};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int startError = 0;
    if (fileLimit == 0) {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
      posix_spawn_file_actions_adddup2(&fa, err[1], 2);
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
      // The exec's failure, and that of a file action, comes back as the result.
      startError = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
    } else {
      // Between fork and exec only async-signal-safe calls: the test process has threads. The
      // child writes the errno of what failed into a close-on-exec pipe, which an exec that
      // succeeds closes unwritten.
      int status[2];
      if (pipe2(status, O_CLOEXEC) != 0) {
        int e = errno;
        closeAll({out[0], out[1], err[0], err[1]});
        fail(e, "a pipe for " + program);
      }
      const rlimit limit{fileLimit, fileLimit};
      pid_ = fork();
      if (pid_ == 0) {
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0 && dup2(in, 0) >= 0 && dup2(out[1], 1) >= 0 && dup2(err[1], 2) >= 0 &&
            (cwd.empty() || chdir(cwd.c_str()) == 0) && setrlimit(RLIMIT_NOFILE, &limit) == 0)
          execve(program.c_str(), argv.data(), environ);
        int e = errno;
        (void)!::write(status[1], &e, sizeof e);
        _exit(127);
      }
      startError = pid_ < 0 ? errno : 0;
      ::close(status[1]);
      if (pid_ > 0) {
        int e = 0;
        ssize_t got;
        while ((got = ::read(status[0], &e, sizeof e)) < 0 && errno == EINTR) {
        }
        if (got == sizeof e) {
          startError = e;
          while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
          }
        }
      }
      ::close(status[0]);
    }
    closeAll({out[1], err[1]});
    if (startError != 0 || pid_ <= 0) {
      closeAll({out[0], err[0]});
      pid_ = -1;
      fail(startError ? startError : ECHILD,
           "cannot start " + program + (cwd.empty() ? "" : " in " + cwd));
    }
    pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    reader_ = std::thread([this, outFd = out[0], errFd = err[0]] { readUntilExit(outFd, errFd); });
  }
  ~Process() {
    kill();
    if (reader_.joinable()) reader_.join();
    if (pidFd_ >= 0) ::close(pidFd_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the exit; returns the exit status, or -1 after the time limit (the process is then
  // killed) or -2 when it died from a signal.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return done_; })) {
      lock.unlock();
      kill();
      return -1;
    }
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
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return holds() || done_; }) && holds();
  }

  bool running() {
    std::lock_guard<std::mutex> lock(mu_);
    return !exited_;
  }

  // Sends sig to the process while it runs, through its pidfd where there is one.
  void signal(int sig) {
    std::lock_guard<std::mutex> lock(mu_);
    if (exited_) return;
    if (pidFd_ >= 0)
      syscall(SYS_pidfd_send_signal, pidFd_, sig, nullptr, 0);
    else
      ::kill(pid_, sig);
  }

  // Ends the process with SIGKILL, through its pidfd where there is one (which cannot name
  // another process once this one is reaped), and waits until it is reaped.
  void kill() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!exited_) {
      if (pidFd_ >= 0)
        syscall(SYS_pidfd_send_signal, pidFd_, SIGKILL, nullptr, 0);
      else
        ::kill(pid_, SIGKILL);
    }
    changed_.wait(lock, [&] { return done_; });
  }

  std::string out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  [[noreturn]] static void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
  }
  static void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds) ::close(fd);
  }

  // The reader thread: appends output as it arrives and reaps the process; done once it has
  // exited and both pipes are at their end.
  void readUntilExit(int outFd, int errFd) {
    while (outFd >= 0 || errFd >= 0 || !exited_) {
      pollfd fds[3];
      nfds_t n = 0;
      for (int fd : {outFd, errFd, exited_ ? -1 : pidFd_})
        if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
      // Without a pidfd (an old kernel) the exit is looked for every 10 ms. Output that has
      // not ended 5 s after the exit belongs to some other process holding the pipe.
      int timeout = exited_ ? 5000 : pidFd_ >= 0 ? -1 : 10;
      int ready = ::poll(fds, n, timeout);
      if (ready == 0 && exited_) break;
      for (nfds_t i = 0; i < n; i++) {
        if (!fds[i].revents || fds[i].fd == pidFd_) continue;
        int& fd = fds[i].fd == outFd ? outFd : errFd;
        std::string& into = fds[i].fd == outFd ? out_ : err_;
        char buf[65536];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          std::lock_guard<std::mutex> lock(mu_);
          into.append(buf, static_cast<size_t>(got));
          changed_.notify_all();
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(fd);
          fd = -1;
        }
      }
      if (!exited_) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
          std::lock_guard<std::mutex> lock(mu_);
          exited_ = true;
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
          changed_.notify_all();
        }
      }
    }
    for (int fd : {outFd, errFd})
      if (fd >= 0) ::close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int pidFd_ = -1;
  std::mutex mu_;
  std::condition_variable changed_;
  bool exited_ = false;  // reaped; output may still be coming
  bool done_ = false;    // reaped and all output read
  int status_ = -1;
  std::string out_, err_;
  std::thread reader_;
};

}  // namespace murkwire::testing
