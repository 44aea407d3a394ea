// Line loggers. Each line is formatted in full and then written with a single write(2) under
// the logger's own lock, so lines from concurrent connections never interleave.
#include "murkwire/base/log.hpp"

#include <sys/stat.h>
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
// Read and written under both loggers' locks, so no line is still in a sink being replaced.
LogSink* sink = nullptr;
// Set once at start-up: whether lines on standard output and standard error carry priorities.
bool markStdout = false;
bool markStderr = false;

bool marked(int fd) {
  return (fd == STDOUT_FILENO && markStdout) || (fd == STDERR_FILENO && markStderr);
}

// "<N>" in front of every line of s, when fd is marked.
std::string withPriority(int fd, Priority p, std::string_view s) {
  if (!marked(fd)) return std::string(s);
// g++ 12 takes "<" + std::string for a copy that may overlap itself (-Wrestrict), a false
// positive of its string inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  const std::string mark = "<" + std::to_string(static_cast<int>(p)) + ">";
#pragma GCC diagnostic pop
  std::string out;
  out.reserve(s.size() + mark.size());
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    end = end == std::string_view::npos ? s.size() : end + 1;
    out += mark;
    out += s.substr(start, end - start);
    start = end;
  }
  return out;
}

std::string line(int fd, Priority p, const char* header, std::string_view message) {
  std::string s;
  s.reserve(36 + message.size());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"  // the same false positive as in withPriority
  if (marked(fd)) s += "<" + std::to_string(static_cast<int>(p)) + ">";
#pragma GCC diagnostic pop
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

void writeStderr(std::string_view s) { writeStderr(Priority::err, s); }

void writeStderr(Priority p, std::string_view s) {
  writeAll(STDERR_FILENO, withPriority(STDERR_FILENO, p, s));
}

void SetLogOutput(int fd) { mainLogFd = fd; }

LogSink* SetLogSink(LogSink* s) {
  std::scoped_lock lock(mainLogMutex, debugLogMutex);
  LogSink* old = sink;
  sink = s;
  return old;
}

bool isJournalStream(int fd, const char* journalStream) {
  if (!journalStream) return false;
  unsigned long long dev = 0, ino = 0;
  int used = 0;
  if (sscanf(journalStream, "%llu:%llu%n", &dev, &ino, &used) != 2 || journalStream[used] != '\0')
    return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

void markPrioritiesForJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  markStdout = isJournalStream(STDOUT_FILENO, stream);
  markStderr = isJournalStream(STDERR_FILENO, stream);
}

void LogPrintf(std::string_view message) { LogPrintf(Priority::info, message); }

void LogPrintf(Priority p, std::string_view message) {
  struct tm tm = localNow();
  char header[64];
  snprintf(header, sizeof header, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string s = line(mainLogFd, p, header, message);
  std::lock_guard<std::mutex> lock(mainLogMutex);
  if (sink) {
    sink->writeLine(LogSink::Logger::main, s);
  } else {
    writeAll(mainLogFd, s);
  }
}

void exitOnFault(FatalTo where, std::string_view line) {
  if (where == FatalTo::mainLog)
    LogPrintf(Priority::err, line);
  else
    writeStderr(Priority::err, line);
  std::exit(1);
}

void LogFatal(std::string_view message) { exitOnFault(FatalTo::mainLog, message); }

void debugLogWrite(std::string_view message) {
  struct tm tm = localNow();
  char header[64];
  snprintf(header, sizeof header, "[DEBUG] %02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string s = line(STDOUT_FILENO, Priority::debug, header, message);
  std::lock_guard<std::mutex> lock(debugLogMutex);
  if (sink) {
    sink->writeLine(LogSink::Logger::debug, s);
  } else {
    writeAll(STDOUT_FILENO, s);
  }
}

}  // namespace murkwire
