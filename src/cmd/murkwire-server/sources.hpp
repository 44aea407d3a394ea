// Caps on what one source address may hold at once: connections in the handshake and pending
// dials, so that a single host cannot take every descriptor of the server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "murkwire/net/stream.hpp"  // Asio

namespace murkwire::server {

// The two stages a connection is counted in, before and during its dial.
enum class Stage { handshake, dial };

// The caps of the two stages for one connection; 0 means none.
struct SourceCaps {
  size_t handshakes = 256;
  size_t dials = 256;
  size_t of(Stage s) const { return s == Stage::handshake ? handshakes : dials; }
};

// Counts, per source, the connections in each stage; a connection that would take its source
// beyond the cap of a stage is refused. The counts belong to the process; the caps come with
// each take, from the settings the connection serves under, so that a reload's new caps hold
// from its next connection on, over the counts of those already running. An IPv4 source (or
// IPv4-mapped) is one address; an IPv6 source is counted three times, by its /64 (the block one
// subscriber is given) under the cap, by its /56 under four times the cap and by its /48 under
// sixteen times, so that one holder of a /48 cannot take 65,536 caps' worth. The first refusal for
// a source logs a line naming it and the cap; the next line for it comes only once it has fallen
// back to half its cap. Safe to call from any thread.
class SourceLimits {
 public:
  SourceLimits();

  // One connection counted in a stage while it lives. Empty: refused. Move-only.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)),
          keys_(o.keys_),
          keyCount_(o.keyCount_),
          stage_(o.stage_),
          cap_(o.cap_) {}
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class SourceLimits;
    void release();
    SourceLimits* owner_ = nullptr;
    std::array<std::array<uint8_t, 16>, 3> keys_{};
    size_t keyCount_ = 0;
    Stage stage_ = Stage::handshake;
    size_t cap_ = 0;  // the cap it was taken under
  };

  // A cap of 0 means none.
  Ticket take(const asio::ip::address& source, Stage stage, size_t cap);

  // What a source holds in a stage now, counted by its /64 or, when prefix is 56 or 48, by that
  // prefix of its IPv6 address (for tests).
  size_t held(const asio::ip::address& source, Stage stage, int prefix = 64);

  // How many times its cap each of an IPv6 source's prefixes may hold: /64, /56, /48.
  static constexpr int prefixes[3] = {64, 56, 48};
  static constexpr size_t prefixShare[3] = {1, 4, 16};

 private:
  using Key = std::array<uint8_t, 16>;
  struct Entry {
    size_t count[2] = {0, 0};
    bool logged[2] = {false, false};
  };
  struct KeyHash {
    const uint8_t* key;
    size_t operator()(const Key& k) const;
  };
  static constexpr size_t shardCount = 16;
  struct Shard {
    std::mutex mu;
    std::unordered_map<Key, Entry, KeyHash> entries;
    explicit Shard(const uint8_t* hashKey) : entries(16, KeyHash{hashKey}) {}
  };

  // The key of a source's prefix: the address cut to it, its length in the last byte, so that a
  // /56 and the /64 at its start are apart. An IPv4 source has one key, its mapped address.
  static Key keyOf(const asio::ip::address& a, int prefix = 64);
  static std::string keyText(const Key& k);
  Shard& shardOf(const Key& k);
  // Counts one more under k unless it holds cap; true when counted. Sets logNow on the first
  // refusal since the count last fell to half.
  bool count(const Key& k, size_t i, size_t cap, bool& logNow);
  void give(const Key& k, Stage stage, size_t cap);

  uint8_t hashKey_[16];
  std::array<std::unique_ptr<Shard>, shardCount> shards_;
};

// The address of an endpoint's text, as a connection names its ends ("192.0.2.1:80",
// "[2001:db8::1]:80"); the unspecified address for a text of any other form.
asio::ip::address addressOfText(const std::string& hostPort);

}  // namespace murkwire::server
