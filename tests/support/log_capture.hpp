// Captures what the library's two loggers write while a test runs, through their output seam,
// and hands the lines back without their time stamps; or points the main log at a descriptor.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "murkwire/base/log.hpp"

namespace murkwire::testing {

// While it lives, the main log's and the debug log's lines come here instead of their
// descriptors; the loggers it found in place get them back when it goes. Captures nest.
class LogCapture : public LogSink {
 public:
  LogCapture() : previous_(SetLogSink(this)) {}
  ~LogCapture() override { SetLogSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The main log's lines logged so far (it waits for the log's queue to write them out), each
  // without its "YYYY/MM/DD HH:MM:SS " header and line break.
  std::vector<std::string> lines() const { return stripped(main_, 20); }
  // The debug log's lines so far, each without its "[DEBUG] HH:MM:SS " header and line break.
  std::vector<std::string> debugLines() const { return stripped(debug_, 17); }

  void writeLine(Logger from, std::string_view line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    (from == Logger::main ? main_ : debug_).emplace_back(line);
  }

 private:
  std::vector<std::string> stripped(const std::vector<std::string>& raw, size_t header) const {
    flushLog();  // every line logged before the call is here
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (std::string_view l : raw) {
      if (l.ends_with('\n')) l.remove_suffix(1);
      out.emplace_back(l.size() > header ? l.substr(header) : l);
    }
    return out;
  }

  LogSink* previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> main_, debug_;
};

// While it lives, the main log writes to fd (a test that reads the descriptor path itself); the
// descriptor it found in place gets the log back when it goes, after the lines logged meanwhile
// have been written, even when an assertion ends the test early.
class LogOutputTo {
 public:
  explicit LogOutputTo(int fd) : previous_(SetLogOutput(fd)) {}
  ~LogOutputTo() {
    flushLog();
    SetLogOutput(previous_);
  }
  LogOutputTo(const LogOutputTo&) = delete;
  LogOutputTo& operator=(const LogOutputTo&) = delete;

 private:
  int previous_;
};

}  // namespace murkwire::testing
