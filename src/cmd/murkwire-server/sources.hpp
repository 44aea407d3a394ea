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
// IPv4-mapped) is one address; an IPv6 source is its /64, the block one subscriber is given.
// The first refusal for a source logs a line naming it and the cap; the next line for it comes
// only once it has fallen back to half its cap. Safe to call from any thread.
class SourceLimits {
 public:
  SourceLimits();

  // One connection counted in a stage while it lives. Empty: refused. Move-only.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), key_(o.key_), stage_(o.stage_), cap_(o.cap_) {}
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class SourceLimits;
    void release();
    SourceLimits* owner_ = nullptr;
    std::array<uint8_t, 16> key_{};
    Stage stage_ = Stage::handshake;
    size_t cap_ = 0;  // the cap it was taken under
  };

  // A cap of 0 means none.
  Ticket take(const asio::ip::address& source, Stage stage, size_t cap);

  // What a source holds in a stage now (for tests).
  size_t held(const asio::ip::address& source, Stage stage);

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

  static Key keyOf(const asio::ip::address& a);
  static std::string keyText(const Key& k);
  Shard& shardOf(const Key& k);
  void give(const Key& k, Stage stage, size_t cap);

  uint8_t hashKey_[16];
  std::array<std::unique_ptr<Shard>, shardCount> shards_;
};

// The address of a "host:port" text; the unspecified address when it does not parse.
asio::ip::address addressOfText(const std::string& hostPort);

}  // namespace murkwire::server
