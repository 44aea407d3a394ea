// The server's replay memory: a known entry is refused and a fresh one admitted once, also
// against racing threads; the memory stays fixed while the oldest entries are forgotten; counter
// windows carry; the state file brings the memory back after a restart, or an empty one with
// the reason when the file cannot be taken; and each port's memory is its own, in memory and in
// the file.
#include "murkwire-server/replay.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "murkwire-server/replaystate.hpp"
#include "support/temp_dir.hpp"

namespace murkwire::server {
namespace {
using testing::TempDir;

// The i-th entry of a run: distinct for distinct i.
Entry entryNumber(uint64_t i, uint8_t tag = 0xa5) {
  Entry e{};
  std::memcpy(e.data(), &i, sizeof i);
  e[15] = tag;
  return e;
}

// The resident memory of this process in bytes.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

TEST(IvFilter, AdmitsOnceAndAsksTheFilterBesideIt) {
  IvFilter f(1000), beside(1000);
  const Entry a = entryNumber(1), b = entryNumber(2), c = entryNumber(3);
  EXPECT_TRUE(f.admit(a));
  EXPECT_FALSE(f.admit(a));
  EXPECT_TRUE(f.contains(a));
  EXPECT_FALSE(f.contains(b));
  beside.record({&b, 1});
  EXPECT_FALSE(f.admit(b, &beside));  // known beside: refused, and not recorded here
  EXPECT_FALSE(f.contains(b));
  const Entry many[] = {c, entryNumber(4)};
  f.record(many);
  EXPECT_FALSE(f.admit(c));
  EXPECT_LT(IvFilter().memoryBytes(), size_t{22} << 20);  // the budget the README gives
}

TEST(IvFilter, MemoryStaysFixedWhileTheOldestAreForgotten) {
  const uint64_t generation = 200'000, total = 10 * generation;
  [[maybe_unused]] const size_t empty = residentBytes();  // unused in thread-sanitizer builds
  IvFilter f(generation);
  [[maybe_unused]] const size_t before = residentBytes();
  uint64_t falseMatches = 0;
  for (uint64_t i = 0; i < total; i++) falseMatches += !f.admit(entryNumber(i));
#if !defined(__SANITIZE_THREAD__)  // whose shadow of every page touched counts as well
  // Taken whole at construction, and no more once entries arrive and generations turn.
  EXPECT_GE(before, empty + f.memoryBytes() * 9 / 10);
  EXPECT_LT(residentBytes(), before + (size_t{1} << 20));
#endif
  // 64 slots asked, each matching by chance at 2^-32: about one in 70 million at the fullest.
  EXPECT_LE(falseMatches, 1u);
  // The last generation is remembered whole, the first long forgotten.
  for (uint64_t i = total - generation; i < total; i++)
    ASSERT_TRUE(f.contains(entryNumber(i))) << i;
  int remembered = 0;
  for (uint64_t i = 0; i < 1000; i++) remembered += f.contains(entryNumber(i));
  EXPECT_EQ(remembered, 0);
}

TEST(IvFilter, EachEntryPassesOnceAcrossThreads) {
  IvFilter f(100'000);
  const int entries = 20000, threads = 4;
  std::atomic<int> passed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < entries; i++) passed += f.admit(entryNumber(static_cast<uint64_t>(i)));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed.load(), entries);
}

TEST(CounterWindow, ClearsTheLowWordAndCarriesIntoTheNext) {
  auto bytes = [](std::initializer_list<uint8_t> head, uint8_t fill = 0) {
    Entry e{};
    std::fill(e.begin(), e.begin() + 12, fill);
    std::copy(head.begin(), head.end(), e.begin());
    return e;
  };
  struct Case {
    Entry window, next;
  } const cases[] = {
      {bytes({1, 2, 3}), bytes({1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}), bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0})},
      {bytes({}, 0xff), Entry{}},
  };
  for (const Case& c : cases) {
    Entry iv = c.window;
    iv[12] = 0xfe;
    iv[15] = 0x01;
    EXPECT_EQ(counterWindow(iv), c.window);
    EXPECT_EQ(nextWindow(c.window), c.next);
  }
}

TEST(ReplayState, RestartKeepsWhatWasRecorded) {
  TempDir dir;
  const std::string path = dir.path() + "/replay.state";
  ReplayMemory before(5000);
  for (uint64_t i = 0; i < 7000; i++) ASSERT_TRUE(before.served.admit(entryNumber(i)));
  const Entry block = entryNumber(1, 0x33);
  before.clientBlocks.record({&block, 1});
  ASSERT_FALSE(saveReplayState(before, path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ReplayMemory after(5000);
  EXPECT_EQ(loadReplayState(after, path), "");
  for (uint64_t i = 0; i < 7000; i++) ASSERT_FALSE(after.served.admit(entryNumber(i))) << i;
  EXPECT_TRUE(after.clientBlocks.contains(block));
  EXPECT_FALSE(after.served.admit(block, &after.clientBlocks));
  EXPECT_TRUE(after.served.admit(entryNumber(7000)));
  // The fill came along: the generations turn where they would have.
  EXPECT_EQ(after.served.shape().count, before.served.shape().count + 1);

  // Written again over the old file, nothing left beside it.
  ASSERT_FALSE(saveReplayState(after, path));
  size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) files++;
  EXPECT_EQ(files, 1u);
}

TEST(ReplayState, AFileThatCannotBeTakenGivesAnEmptyMemoryAndWhy) {
  TempDir dir;
  const std::string good = dir.path() + "/good.state";
  ReplayMemory saved(2000);
  for (uint64_t i = 0; i < 100; i++) saved.served.admit(entryNumber(i));
  ASSERT_FALSE(saveReplayState(saved, good));
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string flipped = bytes;
  flipped[bytes.size() / 2] ^= 0x10;
  std::string header = bytes;
  header[8] = 9;  // another format
  ReplayMemory other(3000);
  ASSERT_FALSE(saveReplayState(other, dir.path() + "/other.state"));

  struct Case {
    std::string name, contents, why;
  };
  const Case cases[] = {
      {"truncated", bytes.substr(0, bytes.size() - 100), "truncated"},
      {"cut in the header", bytes.substr(0, 20), "truncated"},
      {"empty", "", "truncated"},
      {"foreign", "{\"server_port\": 8388}\n", "not a replay state file of murkwire-server"},
      {"flipped bit", flipped, "damaged (its checksum does not match)"},
      {"longer", bytes + "x", "damaged (longer than its filters)"},
      {"other format", header, "written in another format (9)"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/bad.state";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.contents;
    }
    ReplayMemory m(2000);
    EXPECT_EQ(loadReplayState(m, path), c.why) << c.name;
    EXPECT_TRUE(m.served.admit(entryNumber(5))) << c.name;  // empty, and working
  }
  ReplayMemory m(2000);
  EXPECT_EQ(loadReplayState(m, dir.path() + "/other.state"),
            "made for filters of another size (3000 entries per generation, not 2000)");
  EXPECT_EQ(loadReplayState(m, dir.path() + "/missing.state"), "");
  EXPECT_EQ(loadReplayState(m, dir.path()), "not a regular file");
}

}  // namespace
}  // namespace murkwire::server

namespace murkwire::server {
namespace {

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The file one memory was saved in before memories were kept per port: a filter count of 2 in
// place of the memory count, no port, and the checksum over that.
std::string firstFormatOf(const std::string& current) {
  std::string old = current.substr(0, 8);
  const uint8_t word[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  old.append(reinterpret_cast<const char*>(word), 8);
  old += current.substr(24, current.size() - 24 - crypto_generichash_BYTES);
  uint8_t sum[crypto_generichash_BYTES];
  crypto_generichash(sum, sizeof sum, reinterpret_cast<const uint8_t*>(old.data()), old.size(),
                     nullptr, 0);
  return old + std::string(reinterpret_cast<const char*>(sum), sizeof sum);
}

// One port's clients, however many entries they bring, leave another port's memory as it was.
TEST(ReplayMemories, OnePortsFloodLeavesAnothersEntries) {
  ReplayMemories memories(1000);
  ReplayMemory& a = memories.of(8381);
  ReplayMemory& b = memories.of(8382);
  EXPECT_EQ(&memories.of(8381), &a);
  ASSERT_TRUE(a.served.admit(entryNumber(1)));
  for (uint64_t i = 0; i < 10000; i++) b.served.admit(entryNumber(i, 0x11));
  EXPECT_FALSE(a.served.admit(entryNumber(1)));
  EXPECT_GE(b.served.turns(), 2u);
  EXPECT_EQ(a.served.turns(), 0u);
  EXPECT_EQ(memories.all().size(), 2u);

  // The flooded port's turnover is told as fast; the other's not at all.
  auto now = std::chrono::steady_clock::now();
  auto turned = memories.turnover(now);
  ASSERT_EQ(turned.size(), 1u);
  EXPECT_EQ(turned[0].port, 8382);
  EXPECT_TRUE(turned[0].fast);
  EXPECT_TRUE(memories.turnover(now).empty());
  // One more turn a day and a minute later is not fast; one within the day after it is.
  for (uint64_t i = 0; i < 1000; i++) b.served.admit(entryNumber(i, 0x22));
  now += std::chrono::hours(24) + std::chrono::minutes(1);
  turned = memories.turnover(now);
  ASSERT_EQ(turned.size(), 1u);
  EXPECT_FALSE(turned[0].fast);
  for (uint64_t i = 0; i < 1000; i++) b.served.admit(entryNumber(i, 0x33));
  turned = memories.turnover(now + std::chrono::hours(23));
  ASSERT_EQ(turned.size(), 1u);
  EXPECT_TRUE(turned[0].fast);
}

TEST(ReplayMemories, TheStateFileKeepsEachPortsOwn) {
  TempDir dir;
  const std::string path = dir.path() + "/replay.state";
  ReplayMemories before(1000);
  ASSERT_TRUE(before.of(8381).served.admit(entryNumber(1)));
  ASSERT_TRUE(before.of(8382).served.admit(entryNumber(2)));
  ASSERT_TRUE(before.of(8383).served.admit(entryNumber(3)));
  ASSERT_FALSE(saveReplayState(before, path));

  // The ports served now take their own; a port no longer served is dropped and named.
  ReplayMemories after(1000);
  after.of(8382);
  after.of(8381);
  after.of(8384);
  LoadedState loaded;
  std::vector<std::string> skipped;
  EXPECT_EQ(loadReplayState(after, path, &loaded, &skipped), "");
  EXPECT_EQ(skipped, std::vector<std::string>{"port 8383: not served"});
  EXPECT_EQ(loaded.entries, 2u);
  EXPECT_FALSE(after.of(8381).served.admit(entryNumber(1)));
  EXPECT_FALSE(after.of(8382).served.admit(entryNumber(2)));
  EXPECT_TRUE(after.of(8381).served.admit(entryNumber(2)));
  EXPECT_TRUE(after.of(8384).served.admit(entryNumber(1)));

  // A port's memory of another size is dropped alone.
  ReplayMemories resized(1000);
  resized.of(8381);
  resized.setPerGeneration(2000);
  resized.of(8382);
  skipped.clear();
  EXPECT_EQ(loadReplayState(resized, path, nullptr, &skipped), "");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0],
            "port 8382: made for filters of another size (1000 entries per generation, not 2000)");
  EXPECT_FALSE(resized.of(8381).served.admit(entryNumber(1)));
  EXPECT_TRUE(resized.of(8382).served.admit(entryNumber(2)));
}

// A file of the first format (one memory for all ports) is taken by a server of one port, and
// refused with why by one of several, which could not tell whose entries are whose.
TEST(ReplayMemories, AFileOfTheFirstFormatLoadsForOnePortOrIsRefused) {
  TempDir dir;
  const std::string current = dir.path() + "/current.state";
  ReplayMemory one(1000);
  ASSERT_TRUE(one.served.admit(entryNumber(7)));
  ASSERT_FALSE(saveReplayState(one, current));
  const std::string old = dir.path() + "/old.state";
  writeBytes(old, firstFormatOf(fileBytes(current)));

  ReplayMemories single(1000);
  single.of(8388);
  EXPECT_EQ(loadReplayState(single, old), "");
  EXPECT_FALSE(single.of(8388).served.admit(entryNumber(7)));

  ReplayMemories several(1000);
  several.of(8381);
  several.of(8382);
  LoadedState loaded;
  EXPECT_EQ(loadReplayState(several, old, &loaded),
            "written in the first format, one memory for all ports, which a server of several "
            "ports does not divide");
  EXPECT_FALSE(loaded.found);
  EXPECT_TRUE(several.of(8381).served.admit(entryNumber(7)));
  EXPECT_TRUE(several.of(8382).served.admit(entryNumber(7)));

  // Cut or altered, it is refused as a file of today's format is.
  std::string bad = firstFormatOf(fileBytes(current));
  bad[bad.size() / 2] ^= 1;
  writeBytes(old, bad);
  EXPECT_EQ(loadReplayState(single, old), "damaged (its checksum does not match)");
}

TEST(ReplayMemories, ThePortsOfAStartShareOneMemorysRoom) {
  EXPECT_EQ(ReplayMemories::perGenerationFor(1), IvFilter::defaultPerGeneration);
  EXPECT_EQ(ReplayMemories::perGenerationFor(2), IvFilter::defaultPerGeneration / 2);
  EXPECT_EQ(ReplayMemories::perGenerationFor(3), IvFilter::defaultPerGeneration / 4);
  EXPECT_EQ(ReplayMemories::perGenerationFor(100), IvFilter::defaultPerGeneration / 8);
}

}  // namespace
}  // namespace murkwire::server
