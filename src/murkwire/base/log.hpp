// The two line loggers: the main log ("YYYY/MM/DD HH:MM:SS message") and the debug log
// ("[DEBUG] HH:MM:SS message"), both on standard output through one bounded queue and a writer
// thread, with a seam (LogSink) that tests capture them through; and the plain writers start-up
// uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "murkwire/base/error.hpp"

namespace murkwire {

namespace logdetail {
inline void put(std::ostringstream& os, const Error& e) { os << e.message(); }
template <class T>
void put(std::ostringstream& os, const T& v) {
  os << v;
}
// Operands in their natural text form, separated by one blank.
template <class... A>
std::string joinBlank(const A&... a) {
  std::ostringstream os;
  bool first = true;
  ((os << (first ? "" : " "), put(os, a), first = false), ...);
  return os.str();
}
}  // namespace logdetail

// Writes s to fd in full, in as few writes as the system allows, going on after interrupted
// writes; a failing write ends it silently, there being nowhere left to report it.
void writeAll(int fd, std::string_view s);

// The syslog priority of a line, which the journal reads from a "<N>" in front of it.
enum class Priority { err = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// writeAll to standard error: the option parser's lines and the programs' start-up messages,
// which carry no time stamp. Without a priority a line is an error.
void writeStderr(std::string_view s);
void writeStderr(Priority p, std::string_view s);

// Points the main log at a file descriptor (standard output by default) and returns the one it
// pointed at before.
int SetLogOutput(int fd);

// Both loggers' lines leave their caller through one queue, in the order they were logged, to a
// writer thread (started with the first line, taking no signals) that writes them out one at a
// time; so a caller never waits for the output, only for another caller's turn at the queue.
// When the queue holds logQueueLines lines or logQueueBytes bytes, a new line is dropped and
// counted, and a main-log line "log: N lines dropped (output too slow)" (a warning) takes the
// place of the dropped ones once there is room again.
inline constexpr size_t logQueueLines = 8192;
inline constexpr size_t logQueueBytes = size_t{2} << 20;

// Waits until every line logged before the call has been written, with the notice of any
// dropped before it. LogFatal and exit (through atexit) do it themselves; a program that ends
// with _exit calls it first. Called from a sink (on the writer thread), it returns at once.
void flushLog();

// How many lines the queue has dropped since the process started.
uint64_t logDroppedLines();

// The loggers' output seam: where each finished line goes in place of its descriptor (the main
// log's, the debug log's standard output). The programs never install one; tests capture the
// lines through it (tests/support's LogCapture).
class LogSink {
 public:
  enum class Logger { main, debug };
  virtual ~LogSink() = default;
  // One whole line, header and line break included, exactly as it would have been written.
  // Called on the writer thread, one line at a time, in the order the lines were logged.
  virtual void writeLine(Logger from, std::string_view line) = 0;
};

// Sends both loggers' lines logged from now on to sink (nullptr: back to their descriptors) and
// returns the sink it replaces. It waits for the lines logged before it to be written (flushLog),
// so once it returns the replaced sink is no longer called and may be destroyed.
LogSink* SetLogSink(LogSink* sink);

// Whether descriptor fd is the stream that journalStream, the "device:inode" text systemd puts
// in JOURNAL_STREAM, names. False for a null or malformed text.
bool isJournalStream(int fd, const char* journalStream);

// From now on, the lines written to standard output and to standard error carry their priority
// in front ("<6>2026/01/02 ...") where JOURNAL_STREAM says the journal reads that descriptor;
// elsewhere they stay as they are. Call once at start-up, before any thread logs.
void markPrioritiesForJournal();

// Writes one main-log line; a message that already ends in a line break gets no second one.
// Without a priority a line is information.
void LogPrintf(std::string_view message);
void LogPrintf(Priority p, std::string_view message);

// Writes the operands separated by one blank as one main-log line.
template <class... A>
void LogPrintln(const A&... a) {
  LogPrintf(logdetail::joinBlank(a...) + "\n");
}
template <class... A>
void LogPrintlnAt(Priority p, const A&... a) {
  LogPrintf(p, logdetail::joinBlank(a...) + "\n");
}

// Where a fault that ends a start is told: as a main-log line (an error, with its time stamp),
// or on standard error as written, as the option parser's lines and the settings' faults are.
enum class FatalTo { mainLog, console };

// The exit statuses of a fault: a faulty setting or failed start, and a faulty command line
// (an unknown option, a malformed value, or the help the user asked for).
inline constexpr int faultExitStatus = 1;
inline constexpr int usageExitStatus = 2;

// The one way either program ends on a fault: writes what was logged before it, then line where
// asked, and exits with status.
[[noreturn]] void exitOnFault(FatalTo where, std::string_view line, int status = faultExitStatus);

// exitOnFault(FatalTo::mainLog, message).
[[noreturn]] void LogFatal(std::string_view message);

// Writes one raw debug-log line (the "[DEBUG] HH:MM:SS " header is added here).
void debugLogWrite(std::string_view message);

// A truth value whose Printf and Println write to the debug log only when it is true.
struct DebugLog {
  bool on = false;

  explicit operator bool() const { return on; }
  void Printf(std::string_view message) const {
    if (on) debugLogWrite(message);
  }
  template <class... A>
  void Println(const A&... a) const {
    if (on) debugLogWrite(logdetail::joinBlank(a...) + "\n");
  }
};

// The tunnel library's debug switch, set once at start-up from the front end's.
extern DebugLog Debug;
void SetDebug(DebugLog d);

}  // namespace murkwire
