// RecordedClient: a client connection as murkwire-server sees it, both directions fed to the
// replay memory as they pass, the client's IV taken by the same rule as the tunnel's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "murkwire-server/replay.hpp"
#include "murkwire-server/sharedreplay.hpp"
#include "murkwire/encrypt/cipher.hpp"
#include "murkwire/net/stream.hpp"
#include "murkwire/tunnel/conn.hpp"

namespace murkwire::server {

// A client connection as murkwire-server sees it, with both directions' bytes fed to the memory:
// what the server sends (its IV, its first CFB blocks, its counter windows) as it leaves, and what
// the client sends once admit() has taken its IV. Before that, the client's first CFB blocks are
// held (at most recordedStreamBytes), so that a connection refused records nothing.
class RecordedClient : public WrappedStream {
 public:
  RecordedClient(std::shared_ptr<IoStream> c, const cipherInfo& info, ReplayMemory& memory);
  ~RecordedClient() override;

  // Called once the client's IV and address header have arrived and parsed: records the IV (or
  // its counter window) unless it is known, and then what the client sent so far. False when the
  // IV is known: the connection is a replay, a reflection or a shift, and nothing is recorded.
  bool admit();
  // The connection is refused: lets go of what was held.
  void forget();

  // For the fleet's shared memory: called before admit(), keeps what admit() records (the IV's
  // entry and the client's first blocks) for the shared check, which takes them from early().
  void holdForShared() { holdShared_ = true; }
  struct Early {
    std::vector<Entry> mustBeNew, served, blocks;
  };
  const Early& early() const { return early_; }
  // Once the shared check has let the connection in: what it records from now on goes to
  // worker's batches too, under port. Call on the connection's worker; worker outlives this.
  void shareWith(SharedReplay::Worker* worker, uint16_t port);

  void startRead(std::span<uint8_t> b, IoDone done) override;
  void startWrite(std::span<const uint8_t> b, IoDone done) override;
  bool ReadNow(std::span<uint8_t> b, IoResult& r) override;
  bool startWriteNow(std::span<const uint8_t> b, bool more, IoResult& r, IoDone done) override;
  // None: every byte must pass through here to be recorded, so no relay reads or writes the
  // connection underneath.
  RawView rawView() override { return {}; }

 private:
  // One direction's place in its stream.
  struct Direction {
    explicit Direction(size_t ivLen) : iv(ivLen) {}
    uint64_t offset = 0;  // bytes so far, IV included
    IvIntake iv;
    Entry window{};             // counter: the window the stream is in
    uint64_t nextWindowAt = 0;  // counter: the offset at which it enters the next one
    Entry carry{};              // feedback: the block under way
  };
  void feed(Direction& d, std::span<const uint8_t> b, IvFilter& blocks);
  void startWindows(Direction& d);
  void crossWindows(Direction& d);
  // b has passed in d once its IV is whole: its blocks fed to blocks, its windows crossed.
  void passed(Direction& d, std::span<const uint8_t> b, IvFilter& blocks);
  void received(std::span<const uint8_t> b);
  // Records es in the local memory (served or the client's blocks) and passes them on to the
  // shared memory when it takes them.
  void keep(IvFilter& f, std::span<const Entry> es);
  static void onRead(void* self, IoResult r);

  ReplayMemory* memory_;
  IvShape shape_;
  size_t ivLen_, blockLen_;
  Direction in_, out_;
  bool admitted_ = false;
  // Before admit(): the client's bytes behind its IV, up to recordedStreamBytes (feedback only).
  std::unique_ptr<uint8_t[]> held_;
  size_t heldLen_ = 0;
  bool holdShared_ = false;
  Early early_;
  SharedReplay::Worker* shared_ = nullptr;
  uint16_t sharedPort_ = 0;
  std::span<uint8_t> readDst_;
  IoDone readDone_;
};

}  // namespace murkwire::server
