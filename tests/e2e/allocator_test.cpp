// A build with jemalloc runs both programs on it, set up as they set it: freed memory goes back
// to the system from jemalloc's own background thread, never from a worker.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace murkwire::testing;
using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Whether one of the process's threads is jemalloc's background thread; it may start a moment
// after the program announced that it serves.
bool hasBackgroundThread(pid_t pid) {
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec))
      if (readFile(t.path() / "comm") == "jemalloc_bg_thd\n") return true;
  }
  return false;
}

TEST(Allocator, ProgramsRunOnJemallocWithItsBackgroundThread) {
#ifndef MURKWIRE_JEMALLOC
  GTEST_SKIP() << "built with the C library's allocator";
#endif
  uint16_t serverPort = 0, localPort = 0;
  auto server = startServer({.password = "alloc"}, &serverPort);
  ASSERT_TRUE(server->waitForOutput(serverReady, 0s)) << server->out() << server->err();
  TempDir dir;
  auto local = startLocal(serverPort, "alloc", "aes-256-cfb", 300, dir.path(), &localPort);
  ASSERT_TRUE(local->waitForOutput(localReady, 0s)) << local->out() << local->err();
  for (Process* p : {server.get(), local.get()}) {
    const std::string maps = readFile("/proc/" + std::to_string(p->pid()) + "/maps");
    EXPECT_NE(maps.find("/libjemalloc.so"), std::string::npos) << p->pid();
    EXPECT_TRUE(hasBackgroundThread(p->pid())) << p->pid();
  }
}

// The settings as jemalloc itself reports them (its statistics at exit, asked for through the
// environment), so that a setting it failed to read shows here.
TEST(Allocator, ProgramsGiveMemoryBackWithinASecond) {
#ifndef MURKWIRE_JEMALLOC
  GTEST_SKIP() << "built with the C library's allocator";
#endif
  ASSERT_EQ(setenv("MALLOC_CONF", "stats_print:true", 1), 0);
  for (const char* program : {MURKWIRE_LOCAL_BIN, MURKWIRE_SERVER_BIN}) {
    Process p(program, {"-version"});
    EXPECT_EQ(p.wait(), 0) << program;
    const std::string stats = p.err();
    for (const char* want :
         {"opt.background_thread: true", "opt.dirty_decay_ms: 1000 ", "opt.muzzy_decay_ms: 0 "})
      EXPECT_NE(stats.find(want), std::string::npos) << program << ": " << want;
  }
  unsetenv("MALLOC_CONF");
}

}  // namespace
