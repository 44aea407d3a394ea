// RecordedClient: a client connection whose two directions feed the replay memory as they pass.
#include "murkwire-server/recordedclient.hpp"

#include <algorithm>
#include <cstring>

namespace murkwire::server {

namespace {

// Counter blocks are 16 bytes: a window spans 2^32 of them.
constexpr uint64_t windowBytes = uint64_t{16} << 32;

}  // namespace

RecordedClient::RecordedClient(std::shared_ptr<IoStream> c, const cipherInfo& info,
                               ReplayMemory& memory)
    : WrappedStream(std::move(c)),
      memory_(&memory),
      shape_(shapeOf(info)),
      ivLen_(static_cast<size_t>(info.ivLen)),
      blockLen_(static_cast<size_t>(info.ivLen)),
      in_(ivLen_),
      out_(ivLen_) {}

RecordedClient::~RecordedClient() = default;

void RecordedClient::startWindows(Direction& d) {
  const std::span<const uint8_t> iv = d.iv.iv();
  if (iv.size() != 16) return;
  d.window = counterWindow(iv.first<16>());
  uint64_t low = uint64_t{iv[12]} << 24 | uint64_t{iv[13]} << 16 | uint64_t{iv[14]} << 8 | iv[15];
  d.nextWindowAt = ivLen_ + ((uint64_t{1} << 32) - low) * 16;
}

// b lies at offset in d's stream (IV included): its whole blocks within the first
// recordedStreamBytes go into blocks, a part block waits in d.carry.
void RecordedClient::feed(Direction& d, std::span<const uint8_t> b, IvFilter& blocks) {
  uint64_t pos = d.offset - ivLen_;
  if (pos >= recordedStreamBytes || b.empty()) return;
  b = b.first(std::min<size_t>(b.size(), recordedStreamBytes - static_cast<size_t>(pos)));
  Entry batch[recordedStreamBytes / 8];
  size_t n = 0;
  for (size_t k = 0; k < b.size();) {
    size_t inBlock = static_cast<size_t>(pos % blockLen_);
    if (inBlock == 0 && b.size() - k >= blockLen_) {
      // A whole block in place: straight into the batch.
      Entry& e = batch[n++];
      e = {};
      std::memcpy(e.data(), b.data() + k, blockLen_);
      k += blockLen_;
      pos += blockLen_;
      continue;
    }
    size_t take = std::min(blockLen_ - inBlock, b.size() - k);
    std::memcpy(d.carry.data() + inBlock, b.data() + k, take);
    k += take;
    pos += take;
    if (inBlock + take == blockLen_) batch[n++] = d.carry;
  }
  if (n > 0) keep(blocks, {batch, n});
}

// The windows a counter stream has entered since the last look.
void RecordedClient::crossWindows(Direction& d) {
  while (d.nextWindowAt != 0 && d.offset > d.nextWindowAt) {
    d.window = nextWindow(d.window);
    keep(memory_->served, {&d.window, 1});
    d.nextWindowAt += windowBytes;
  }
}

void RecordedClient::passed(Direction& d, std::span<const uint8_t> b, IvFilter& blocks) {
  if (shape_ == IvShape::feedback) feed(d, b, blocks);
  d.offset += b.size();
  if (shape_ == IvShape::counter) crossWindows(d);
}

bool RecordedClient::admit() {
  if (admitted_ || !in_.iv.complete()) return false;
  Entry e = entryOf(in_.iv.iv());
  if (shape_ == IvShape::counter) e = counterWindow(std::span<const uint8_t, 16>(e));
  if (!memory_->served.admit(e, &memory_->clientBlocks)) {
    forget();
    return false;
  }
  admitted_ = true;
  if (holdShared_) early_.mustBeNew.push_back(e);
  in_.offset = ivLen_;
  if (shape_ == IvShape::counter) startWindows(in_);
  if (held_) feed(in_, {held_.get(), heldLen_}, memory_->clientBlocks);
  in_.offset = ivLen_ + heldLen_;
  forget();
  if (shape_ == IvShape::counter) crossWindows(in_);
  return true;
}

void RecordedClient::keep(IvFilter& f, std::span<const Entry> es) {
  f.record(es);
  const bool served = &f == &memory_->served;
  if (shared_) {
    shared_->queue(sharedPort_, served ? es : std::span<const Entry>{},
                   served ? std::span<const Entry>{} : es);
  } else if (holdShared_) {
    std::vector<Entry>& to = served ? early_.served : early_.blocks;
    to.insert(to.end(), es.begin(), es.end());
  }
}

void RecordedClient::shareWith(SharedReplay::Worker* worker, uint16_t port) {
  shared_ = worker;
  sharedPort_ = port;
  holdShared_ = false;
  early_ = {};
}

void RecordedClient::forget() {
  held_.reset();
  heldLen_ = 0;
}

void RecordedClient::startRead(std::span<uint8_t> b, IoDone done) {
  readDst_ = b;
  readDone_ = done;
  inner().startRead(b, IoDone{&RecordedClient::onRead, this});
}

void RecordedClient::onRead(void* p, IoResult r) {
  auto* c = static_cast<RecordedClient*>(p);
  IoDone done = c->readDone_;
  c->received(c->readDst_.first(r.n));
  c->readDst_ = {};
  done(std::move(r));
}

bool RecordedClient::ReadNow(std::span<uint8_t> b, IoResult& r) {
  if (!inner().ReadNow(b, r)) return false;
  received(b.first(r.n));
  return true;
}

// What a client sends is fed as it arrives; before admit() only its IV and first blocks are
// kept.
void RecordedClient::received(std::span<const uint8_t> got) {
  size_t i = in_.iv.take(got);
  in_.offset += i;
  auto rest = got.subspan(i);
  if (rest.empty()) return;
  if (!admitted_) {
    if (shape_ == IvShape::feedback && heldLen_ < recordedStreamBytes) {
      if (!held_) held_ = std::make_unique<uint8_t[]>(recordedStreamBytes);
      size_t n = std::min(rest.size(), recordedStreamBytes - heldLen_);
      std::memcpy(held_.get() + heldLen_, rest.data(), n);
      heldLen_ += n;
    }
    return;
  }
  passed(in_, rest, memory_->clientBlocks);
}

void RecordedClient::startWrite(std::span<const uint8_t> b, IoDone done) {
  // Recorded before it leaves: nobody can have seen these bytes before the filter has.
  size_t i = out_.iv.take(b);
  out_.offset += i;
  if (i > 0 && out_.iv.complete()) {
    Entry e = entryOf(out_.iv.iv());
    if (shape_ == IvShape::counter) {
      startWindows(out_);
      e = out_.window;
    }
    keep(memory_->served, {&e, 1});
  }
  passed(out_, b.subspan(i), memory_->served);
  inner().startWrite(b, done);
}

bool RecordedClient::startWriteNow(std::span<const uint8_t> b, bool more, IoResult& r,
                                   IoDone done) {
  // The IV leaves through startWrite: this road carries only later bytes.
  if (!out_.iv.complete()) {
    startWrite(b, done);
    return false;
  }
  passed(out_, b, memory_->served);
  return inner().startWriteNow(b, more, r, done);
}

}  // namespace murkwire::server
