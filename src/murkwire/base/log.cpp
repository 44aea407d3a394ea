// Line loggers. Callers format each line in full and hand it to a bounded queue; one writer
// thread takes the lines out in order and writes each with a single write(2) (or to the sink).
#include "murkwire/base/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "murkwire/platform/platform.hpp"

namespace murkwire {

DebugLog Debug;

void SetDebug(DebugLog d) { Debug = d; }

namespace {

int mainLogFd = STDOUT_FILENO;
// Set once at start-up: whether lines on standard output and standard error carry priorities.
bool markStdout = false;
bool markStderr = false;

// Goes by descriptor number: a main log pointed at any descriptor other than these two is never
// marked.
bool marked(int fd) {
  return (fd == STDOUT_FILENO && markStdout) || (fd == STDERR_FILENO && markStderr);
}

// Appends the journal's "<N>" for p to out, piece by piece.
void appendMark(std::string& out, Priority p) {
  out += '<';
  out += std::to_string(static_cast<int>(p));
  out += '>';
}

// "<N>" in front of every line of s, when fd is marked.
std::string withPriority(int fd, Priority p, std::string_view s) {
  if (!marked(fd)) return std::string(s);
  std::string mark;
  appendMark(mark, p);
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
  if (marked(fd)) appendMark(s, p);
  s += header;
  s += message;
  if (s.empty() || s.back() != '\n') s += '\n';
  return s;
}

struct tm localNow() {
  time_t t = time(nullptr);
  struct tm tm {};
  // localtime_r fills the caller's struct, whereas localtime would share one static buffer among
  // the logging threads.
  localtime_r(&t, &tm);
  return tm;
}

std::string mainLine(Priority p, std::string_view message) {
  struct tm tm = localNow();
  char header[64];
  snprintf(header, sizeof header, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return line(mainLogFd, p, header, message);
}

// One finished line on its way out: where it goes was decided when it was logged.
struct Entry {
  LogSink* sink;
  LogSink::Logger from;
  int fd;
  std::string text;
};

void deliver(const Entry& e) {
  if (e.sink) {
    e.sink->writeLine(e.from, e.text);
  } else {
    writeAll(e.fd, e.text);
  }
}

class LineQueue;
LineQueue& queue();

// The queue between the loggers and the writer thread. Everything in it is guarded by mu; the
// writer holds no lock while it writes, so a caller waits at most for another caller's push.
class LineQueue {
 public:
  void push(LogSink::Logger from, int fd, std::string text) {
    std::unique_lock lock(mu_);
    if (!startWriter()) {
      deliver(Entry{sink_, from, fd, std::move(text)});  // no writer: written here
      return;
    }
    const bool room =
        lines_.size() < logQueueLines && (lines_.empty() || bytes_ + text.size() <= logQueueBytes);
    if (!room) {
      ++pendingDropped_;
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (pendingDropped_) pushNotice();
    append(Entry{sink_, from, fd, std::move(text)});
    wake_.notify_one();
  }

  // Waits until every line pushed before the call (and the notice of lines dropped before it)
  // has been written. On the writer thread (a sink that logs) it returns at once.
  void drain() {
    std::unique_lock lock(mu_);
    if (direct_ || !writerRunning_ || std::this_thread::get_id() == writerId_) return;
    if (pendingDropped_) pushNotice();
    const uint64_t target = pushed_;
    if (written_ >= target) return;
    wake_.notify_one();
    ++drainers_;
    drained_.wait(lock, [&] { return written_ >= target; });
    --drainers_;
  }

  LogSink* swapSink(LogSink* s) {
    LogSink* old;
    {
      std::lock_guard lock(mu_);
      // Lines dropped while the old sink was in place are told to it, not to the new one.
      if (writerRunning_ && pendingDropped_) pushNotice();
      old = sink_;
      sink_ = s;
    }
    drain();
    return old;
  }

  // From exit on, lines are written by their callers: the writer thread may already be gone.
  void finishAtExit() {
    drain();
    std::lock_guard lock(mu_);
    direct_ = true;
  }

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // Whether the writer thread runs, starting it at the first line. Called under mu_.
  bool startWriter() {
    if (direct_ || writerRunning_) return !direct_;
    // The writer takes no signal: the programs rely on the one thread that waits for them.
    try {
      std::thread t = platform::startThreadWithoutSignals([this] { writerLoop(); });
      writerId_ = t.get_id();
      t.detach();
      writerRunning_ = true;
    } catch (const std::system_error&) {
      direct_ = true;
    }
    if (writerRunning_ && !hooked_) {
      hooked_ = true;
      std::atexit([] { queue().finishAtExit(); });
      platform::atFork([] { queue().mu_.lock(); }, [] { queue().mu_.unlock(); },
                       [] { queue().afterForkInChild(); });
    }
    return writerRunning_;
  }

  // A child of fork has no writer thread, and should start none: it writes its own lines, the
  // parent's unwritten ones left to the parent. mu_ is held, taken before the fork.
  void afterForkInChild() {
    direct_ = true;
    lines_.clear();
    bytes_ = 0;
    pendingDropped_ = 0;
    mu_.unlock();
  }

  void append(Entry e) {
    bytes_ += e.text.size();
    lines_.push_back(std::move(e));
    ++pushed_;
  }

  // The line that tells how many lines were dropped since the last such line. Under mu_.
  void pushNotice() {
    const std::string n = std::to_string(pendingDropped_);
    pendingDropped_ = 0;
    append(Entry{sink_, LogSink::Logger::main, mainLogFd,
                 mainLine(Priority::warning, "log: " + n + (n == "1" ? " line" : " lines") +
                                                 " dropped (output too slow)\n")});
  }

  [[noreturn]] void writerLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !lines_.empty() || pendingDropped_ != 0; });
      // Nothing waits behind the dropped lines: their count is written now, in their place.
      if (lines_.empty()) pushNotice();
      Entry e = std::move(lines_.front());
      lines_.pop_front();
      bytes_ -= e.text.size();
      lock.unlock();
      deliver(e);
      lock.lock();
      ++written_;
      if (drainers_) drained_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, drained_;
  std::deque<Entry> lines_;
  size_t bytes_ = 0;
  uint64_t pushed_ = 0, written_ = 0, pendingDropped_ = 0;
  int drainers_ = 0;
  std::atomic<uint64_t> dropped_{0};
  LogSink* sink_ = nullptr;
  bool writerRunning_ = false, hooked_ = false;
  // Callers write their own lines, under mu_: there is no writer thread (it could not be
  // started, or this is a child of fork) or the process is exiting.
  bool direct_ = false;
  std::thread::id writerId_;
};

LineQueue& queue() {
  // Never destroyed: the writer thread and late callers may use it while the process exits.
  static LineQueue* q = new LineQueue();
  return *q;
}

}  // namespace

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 also ends the loop, which would otherwise spin without progress; a short write
    // goes on with the rest.
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void writeStderr(std::string_view s) { writeStderr(Priority::err, s); }

void writeStderr(Priority p, std::string_view s) {
  writeAll(STDERR_FILENO, withPriority(STDERR_FILENO, p, s));
}

int SetLogOutput(int fd) { return std::exchange(mainLogFd, fd); }

LogSink* SetLogSink(LogSink* s) { return queue().swapSink(s); }

void flushLog() { queue().drain(); }

uint64_t logDroppedLines() { return queue().dropped(); }

bool isJournalStream(int fd, const char* journalStream) {
  if (!journalStream) return false;
  unsigned long long dev = 0, ino = 0;
  int used = 0;
  // %n stores how many characters were read and is not counted in sscanf's result, so 2 means both
  // numbers were found. The character at used must then end the text, which rejects "8:1234x".
  if (sscanf(journalStream, "%llu:%llu%n", &dev, &ino, &used) != 2 || journalStream[used] != '\0')
    return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  // Both numbers must match, because a process can inherit the variable while its output has been
  // redirected elsewhere.
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

void markPrioritiesForJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  // Both flags are plain bools that marked reads without a lock, hence the need to set them before
  // other threads log.
  markStdout = isJournalStream(STDOUT_FILENO, stream);
  markStderr = isJournalStream(STDERR_FILENO, stream);
}

void LogPrintf(std::string_view message) { LogPrintf(Priority::info, message); }

void LogPrintf(Priority p, std::string_view message) {
  queue().push(LogSink::Logger::main, mainLogFd, mainLine(p, message));
}

void exitOnFault(FatalTo where, std::string_view line, int status) {
  // What was logged before the fault is written first, and the fault's own line before the exit.
  if (where == FatalTo::mainLog) {
    LogPrintf(Priority::err, line);
    flushLog();
  } else {
    flushLog();
    writeStderr(Priority::err, line);
  }
  std::exit(status);
}

void LogFatal(std::string_view message) { exitOnFault(FatalTo::mainLog, message); }

void debugLogWrite(std::string_view message) {
  struct tm tm = localNow();
  char header[64];
  snprintf(header, sizeof header, "[DEBUG] %02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  queue().push(LogSink::Logger::debug, STDOUT_FILENO,
               line(STDOUT_FILENO, Priority::debug, header, message));
}

}  // namespace murkwire
