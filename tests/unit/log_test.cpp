// The loggers' output seam: the lines a sink receives are the lines the descriptors get, whole
// and one per call; captures nest; and a sink once replaced is never called again, even while
// other threads keep logging.
#include "murkwire/base/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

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

}  // namespace
}  // namespace murkwire
