// The loggers' output seam and queue: the lines a sink receives are the lines the descriptors
// get, whole and one per call; a sink once replaced is never called again; an output that does
// not take lines holds no caller up, its lost lines counted in a line of their own; and what was
// logged before an exit is written.
#include "murkwire/base/log.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace murkwire {
namespace {

using testing::LogCapture;

// Keeps every line exactly as the loggers hand it over.
struct RawSink : LogSink {
  std::vector<std::pair<Logger, std::string>> got;
  void writeLine(Logger from, std::string_view line) override { got.emplace_back(from, line); }
};

TEST(LogSink, ReceivesEachWholeLineAsTheDescriptorWouldHaveIt) {
  RawSink sink;
  LogSink* before = SetLogSink(&sink);
  LogPrintln("available remote server", "192.0.2.10:853");
  LogPrintf("already ends in a break\n");
  DebugLog on{true}, off;
  on.Println("socks connect from", "127.0.0.1:5000");
  off.Println("never written");
  EXPECT_EQ(SetLogSink(before), &sink);

  ASSERT_EQ(sink.got.size(), 3u);
  const std::regex mainLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)");
  const std::regex debugLine(R"(\[DEBUG\] \d\d:\d\d:\d\d [^\n]*\n)");
  EXPECT_EQ(sink.got[0].first, LogSink::Logger::main);
  EXPECT_TRUE(std::regex_match(sink.got[0].second, mainLine)) << sink.got[0].second;
  EXPECT_TRUE(sink.got[0].second.ends_with(" available remote server 192.0.2.10:853\n"));
  EXPECT_TRUE(sink.got[1].second.ends_with(" already ends in a break\n")) << sink.got[1].second;
  EXPECT_TRUE(std::regex_match(sink.got[1].second, mainLine));
  EXPECT_EQ(sink.got[2].first, LogSink::Logger::debug);
  EXPECT_TRUE(std::regex_match(sink.got[2].second, debugLine)) << sink.got[2].second;
  EXPECT_TRUE(sink.got[2].second.ends_with(" socks connect from 127.0.0.1:5000\n"));
}

TEST(LogCapture, NestsAndGivesTheLoggersBackAsItFoundThem) {
  LogCapture outer;
  LogPrintln("one");
  {
    LogCapture inner;
    LogPrintln("two");
    DebugLog{true}.Println("three");
    EXPECT_EQ(inner.lines(), std::vector<std::string>{"two"});
    EXPECT_EQ(inner.debugLines(), std::vector<std::string>{"three"});
  }
  LogPrintln("four");
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"one", "four"}));
  EXPECT_EQ(outer.debugLines(), std::vector<std::string>{});
}

TEST(LogSink, AReplacedSinkIsNotCalledOnceTheSwapReturns) {
  // Writers on both loggers run throughout; a sink that is called after its removal returned
  // would be a use after free in a test whose capture has gone.
  struct Guarded : LogSink {
    std::atomic<bool> removed = false;
    std::atomic<int> late = 0, calls = 0;
    void writeLine(Logger, std::string_view) override {
      if (removed) ++late;
      ++calls;
    }
  };
  std::atomic<bool> stop = false;
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      while (!stop) {
        if (i % 2) {
          LogPrintln("main", i);
        } else {
          DebugLog{true}.Println("debug", i);
        }
      }
    });
  }
  struct Discard : LogSink {
    void writeLine(Logger, std::string_view) override {}
  } quiet;  // where the writers' lines go between the guarded sinks
  LogSink* before = SetLogSink(&quiet);
  for (int round = 0; round < 200; ++round) {
    Guarded g;
    SetLogSink(&g);
    while (g.calls < 2) std::this_thread::yield();
    SetLogSink(&quiet);
    g.removed = true;
    EXPECT_EQ(g.late.load(), 0);
  }
  stop = true;
  for (auto& t : writers) t.join();
  SetLogSink(before);
}

// Holds the writer thread in its first line until opened, keeping every line it is given.
struct LatchedSink : LogSink {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  std::vector<std::string> got;  // without their time stamps

  void writeLine(Logger, std::string_view line) override {
    std::unique_lock lock(mu);
    got.emplace_back(line.substr(20, line.size() - 21));
    if (entered) return;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void waitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(LogQueue, AStalledOutputDropsAndCountsLinesInsteadOfHoldingTheCaller) {
  // A line of the main log is its 20-byte time stamp, the message and a line break.
  struct Case {
    const char* name;
    size_t message;  // bytes of each message
    size_t room;     // lines the queue takes while the writer is held
  } cases[] = {
      {"short lines fill it by count", 8, logQueueLines},
      {"long lines fill it by bytes", 1000, logQueueBytes / (20 + 1000 + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LatchedSink sink;
    LogSink* before = SetLogSink(&sink);
    LogPrintln("first");
    sink.waitEntered();
    const uint64_t droppedBefore = logDroppedLines();
    constexpr size_t extra = 7;
    std::vector<std::string> sent;
    // The sink stays blocked throughout: this loop ends only because no line waits for it.
    for (size_t i = 0; i < c.room + extra; i++) {
      std::string m = std::to_string(i);
      m.resize(c.message, '.');
      LogPrintln(m);
      if (i < c.room) sent.push_back(m);
    }
    EXPECT_EQ(logDroppedLines() - droppedBefore, extra);
    sink.release();
    flushLog();
    LogPrintln("after");
    EXPECT_EQ(SetLogSink(before), &sink);

    ASSERT_EQ(sink.got.size(), 1 + c.room + 2);
    EXPECT_EQ(sink.got.front(), "first");
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), sink.got.begin() + 1));
    // The count stands where the lines were lost, before the next line that got in.
    EXPECT_EQ(sink.got[1 + c.room], "log: 7 lines dropped (output too slow)");
    EXPECT_EQ(sink.got.back(), "after");
  }
}

// Everything readable on fd within a few seconds of its writer's last write, to its end.
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10'000) != 1) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l.size() > 20 ? l.substr(20) : l);
  return out;
}

TEST(LogQueue, APipeNobodyReadsLosesNoLineUncounted) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const uint64_t droppedBefore = logDroppedLines();
  // Far more than the pipe and the queue hold together, with nothing reading.
  constexpr int n = 40000;
  std::string out;
  std::thread reader;
  {
    testing::LogOutputTo toPipe(fds[1]);
    for (int i = 0; i < n; i++) LogPrintln("line", i, std::string(100, 'x'));
    reader = std::thread([&] { out = readAll(fds[0]); });
  }  // written out in full, then back to standard output
  close(fds[1]);
  reader.join();
  close(fds[0]);

  const uint64_t dropped = logDroppedLines() - droppedBefore;
  EXPECT_GT(dropped, 0u);
  uint64_t counted = 0;
  int next = 0, written = 0;
  const std::regex notice(R"(log: (\d+) lines? dropped \(output too slow\))");
  for (const std::string& m : messages(out)) {
    std::smatch got;
    if (std::regex_match(m, got, notice)) {
      counted += std::stoull(got[1]);
      continue;
    }
    ASSERT_TRUE(m.starts_with("line ")) << m;
    const int i = std::stoi(m.substr(5));
    EXPECT_GE(i, next) << "out of order";
    next = i + 1;
    written++;
  }
  EXPECT_EQ(counted, dropped);
  EXPECT_EQ(static_cast<uint64_t>(written) + counted, static_cast<uint64_t>(n));
}

// Set in the environment of this program's copy that WhatWasLoggedBeforeAnExitIsWritten starts:
// how that copy ends once it has logged, before any test runs.
constexpr const char* endEnv = "MURKWIRE_TEST_LOG_THEN";

const bool loggedThenEnded = [] {
  const char* end = std::getenv(endEnv);
  if (!end) return false;
  for (int i = 0; i < 3000; i++) LogPrintln("line", i);
  if (std::string_view(end) == "fatal") LogFatal("fatal: the end");
  std::exit(0);
}();

TEST(LogQueue, WhatWasLoggedBeforeAnExitIsWritten) {
  struct Case {
    const char* end;
    int status;
    const char* last;
    size_t lines;
  } cases[] = {
      {"exit", 0, "line 2999", 3000},
      {"fatal", 1, "fatal: the end", 3001},
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    setenv(endEnv, c.end, 1);
    testing::Process child(self, {});
    unsetenv(endEnv);
    EXPECT_EQ(child.wait(), c.status);
    const std::vector<std::string> got = messages(child.out());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "line 0");
    EXPECT_EQ(got.back(), c.last);
    EXPECT_EQ(got.size(), c.lines);
  }
}

}  // namespace
}  // namespace murkwire
