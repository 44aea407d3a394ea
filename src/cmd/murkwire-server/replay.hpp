// murkwire-server's memory of what may not open a client connection: IVs seen or sent, the
// counter windows and first ciphertext blocks of streams. What one connection feeds it is in
// recordedclient.hpp.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "murkwire/base/error.hpp"
#include "murkwire/encrypt/cipher.hpp"
#include "murkwire/net/stream.hpp"  // Asio, after the standard headers

namespace murkwire::server {

// One remembered value: an IV, a counter window or a ciphertext block, zero-padded to 16 bytes.
using Entry = std::array<uint8_t, 16>;
Entry entryOf(std::span<const uint8_t> b);

// How a method's keystream follows from its IV, and so what a recorded stream lends someone who
// opens a connection of his own with an IV taken from it.
enum class IvShape {
  independent,  // a nonce, or a key hashed with the IV: no other IV reaches this keystream
  counter,      // CTR: the IV plus k starts at block k of the same keystream
  feedback,     // CFB: each ciphertext block is the IV that deciphers the rest of the stream
};
IvShape shapeOf(const cipherInfo& info);

// The counter window of a CTR IV: the IV with its low 32 bits cleared. A stream moves into the
// next window only after 2^32 - low32 blocks.
Entry counterWindow(std::span<const uint8_t, 16> iv);
Entry nextWindow(const Entry& window);

// Two tables of one generation each: entries go into the current one, a look-up asks both, and
// when the current one holds a generation's count the older one is emptied and becomes current.
// So the last perGeneration entries at least are always remembered, older ones are forgotten,
// and the memory is fixed and taken at construction (every page written once). An entry
// is a 32-bit tag in the emptier of two 64-byte buckets of 16 slots, tag and buckets chosen by
// AES under a key drawn per filter, so that no client can aim entries at chosen places and each
// entry costs one cipher block and two cache lines. A look-up compares 32 slots in each
// generation: a fresh entry matches a tag by chance about 7.5e-9 of the time in a full one.
// Safe to call from any thread.
class IvFilter {
 public:
  static constexpr size_t defaultPerGeneration = size_t{1} << 21;
  explicit IvFilter(size_t perGeneration = defaultPerGeneration);
  ~IvFilter();
  IvFilter(const IvFilter&) = delete;
  IvFilter& operator=(const IvFilter&) = delete;

  // Records e unless it is known here or in also (another filter asked alongside); false, and
  // nothing recorded, when it is. Of two callers with one entry, only one gets true.
  bool admit(const Entry& e, const IvFilter* also = nullptr);
  // Records every entry of es, seen or not.
  void record(std::span<const Entry> es);
  bool contains(const Entry& e) const;

  // How full the current generation is, from 0 to 1: when it reaches 1 the older generation is
  // forgotten.
  double fullness() const;

  size_t perGeneration() const { return perGeneration_; }
  // The bytes the two generations take: 10.7 MiB each at the default size.
  size_t memoryBytes() const { return 2 * lines_ * lineBytes; }
  // Grows with every entry recorded: the state file is written only when it moved.
  uint64_t changes() const { return changes_.load(std::memory_order_relaxed); }

  // The state file's view: the key, the fill and the tables, read and written a slice at a time
  // under the lock (see ReplayMemory).
  struct Shape {
    uint64_t perGeneration, lines, count, current;
    std::array<uint8_t, 16> key;
  };
  Shape shape() const;
  // Copies out.size() bytes of generation g's table from byte offset off; false when the
  // generations have turned since turns (the copy must start again).
  bool copyBits(int g, size_t off, std::span<uint8_t> out, uint64_t turns) const;
  uint64_t turns() const;
  // Takes a saved state: the key, the fill and then the tables slice by slice (slices of a
  // page that are all zero are passed over: the table is zero there already).
  void restoreShape(const Shape& s);
  void restoreBits(int g, size_t off, std::span<const uint8_t> in);
  // Empties both generations and draws a new key.
  void clear();

 private:
  static constexpr size_t lineBytes = 64;
  struct Pages;
  struct Positions;
  void rekey(const uint8_t* key);
  void hash(std::span<const Entry> es, Positions* out) const;
  void touch(const Positions* p, size_t n) const;
  bool has(int g, const Positions& p) const;
  void set(const Positions& p);
  void turn();

  mutable std::mutex mu_;
  size_t perGeneration_;
  size_t lines_;  // buckets per generation
  std::unique_ptr<Pages> gen_[2];
  int current_ = 0;
  size_t count_ = 0;  // entries added to the current generation
  uint64_t turns_ = 0;
  std::atomic<uint64_t> changes_{0};
  std::array<uint8_t, 16> key_{};
  struct Hasher;
  std::unique_ptr<Hasher> hasher_;
};

// One port's memory (see ReplayMemories for all of them). served holds what no client may open
// with: the IVs of admitted clients, every IV the server sent, the first blocks of its own CFB
// streams and the counter windows of CTR streams both ways. clientBlocks holds the first blocks of
// admitted clients' CFB streams: bytes any client can choose, so they are kept apart, and a
// client that fills them cannot push an IV out of served.
class ReplayMemory {
 public:
  explicit ReplayMemory(size_t perGeneration = IvFilter::defaultPerGeneration)
      : served(perGeneration), clientBlocks(perGeneration) {}

  IvFilter served;
  IvFilter clientBlocks;

  size_t memoryBytes() const { return served.memoryBytes() + clientBlocks.memoryBytes(); }
  uint64_t changes() const { return served.changes() + clientBlocks.changes(); }
};

// The memory of every port, one ReplayMemory each, so that one user's connections can push
// neither another user's nor the server's own entries for another port out: 64,000 connections
// on one port leave what another port's clients recorded. Each is made with perGeneration
// entries per generation at its port's first use and lives as long as this. The state file
// (replaystate.hpp) holds them all, each under its port. Safe to call from any thread.
class ReplayMemories {
 public:
  explicit ReplayMemories(size_t perGeneration = IvFilter::defaultPerGeneration)
      : perGeneration_(perGeneration) {}

  // The entries per generation of the memories made from now on.
  void setPerGeneration(size_t n) {
    std::lock_guard lock(mu_);
    perGeneration_ = n;
  }
  ReplayMemory& of(int64_t port);
  // The entries per generation of each of ports memories, so that together they take what one
  // memory of the default size takes (never less than an eighth of it each): a server of one
  // port keeps the default.
  static size_t perGenerationFor(size_t ports);
  std::vector<std::pair<int64_t, ReplayMemory*>> all() const;  // by port

  uint64_t changes() const;
  double fullness() const;  // the fullest port's served filter

  // The ports whose served memory turned over (forgot its older generation) since the last
  // call; fast when it did twice, or once within a day of the turn seen before: its oldest
  // entries are then forgotten sooner than a day. Call now and then (the saving thread does).
  struct Turned {
    int64_t port;
    uint64_t turns;  // since the start
    uint64_t more;   // since the last call
    bool fast;
  };
  std::vector<Turned> turnover(std::chrono::steady_clock::time_point now);

 private:
  struct Turnover {
    uint64_t turns = 0;
    std::chrono::steady_clock::time_point at{};
    bool turned = false;  // at holds the time of a turn seen
  };
  mutable std::mutex mu_;
  size_t perGeneration_;
  std::map<int64_t, std::unique_ptr<ReplayMemory>> ports_;
  std::map<int64_t, Turnover> turnover_;
};

// Bytes of a stream after its IV whose blocks are recorded: the request and response heads and
// TLS handshakes, where a recorder is likeliest to know the plaintext.
inline constexpr size_t recordedStreamBytes = 1024;

}  // namespace murkwire::server
