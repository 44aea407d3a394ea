// Line loggers. Each line is formatted in full and then written with a single write(2) under
// the logger's own lock, so lines from concurrent connections never interleave.
#include "murkwire/base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace murkwire {

DebugLog Debug;

void SetDebug(DebugLog d) { Debug = d; }

namespace {

int mainLogFd = STDOUT_FILENO;
std::mutex mainLogMutex;
std::mutex debugLogMutex;

std::string line(const char* header, std::string_view message) {
  std::string s;
  s.reserve(32 + message.size());
  s += header;
  s += message;
  if (s.empty() || s.back() != '\n') s += '\n';
  return s;
}

struct tm localNow() {
  time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void writeStderr(std::string_view s) { writeAll(STDERR_FILENO, s); }

void SetLogOutput(int fd) { mainLogFd = fd; }

void LogPrintf(std::string_view message) {
  struct tm tm = localNow();
  char header[64];
  snprintf(header, sizeof header, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string s = line(header, message);
  std::lock_guard<std::mutex> lock(mainLogMutex);
  writeAll(mainLogFd, s);
}

void LogFatal(std::string_view message) {
  LogPrintf(message);
  std::exit(1);
}

void debugLogWrite(std::string_view message) {
  struct tm tm = localNow();
  char header[64];
  snprintf(header, sizeof header, "[DEBUG] %02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string s = line(header, message);
  std::lock_guard<std::mutex> lock(debugLogMutex);
  writeAll(STDOUT_FILENO, s);
}

}  // namespace murkwire
