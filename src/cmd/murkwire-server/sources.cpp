// Per-source counts in shards, each under its own short lock, keyed by the source's address
// (an IPv6 one cut to its /64, /56 and /48, each a key of its own) and hashed with a key drawn at
// start, so that no client can aim its addresses at one bucket.
#include "murkwire-server/sources.hpp"

#include <sodium.h>

#include <cstring>
#include <memory>

#include "murkwire/base/log.hpp"
#include "murkwire/net/hostport.hpp"

namespace murkwire::server {

namespace {
const char* stageText(Stage s) {
  return s == Stage::handshake ? "connections in the handshake" : "pending dials";
}
}  // namespace

SourceLimits::SourceLimits() {
  randombytes_buf(hashKey_, sizeof hashKey_);
  for (auto& s : shards_) s = std::make_unique<Shard>(hashKey_);
}

size_t SourceLimits::KeyHash::operator()(const Key& k) const {
  static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);
  uint64_t h;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&h), k.data(), k.size(), key);
  return static_cast<size_t>(h);
}

SourceLimits::Key SourceLimits::keyOf(const asio::ip::address& a, int prefix) {
  if (a.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return v6.to_bytes();
  Key k = v6.to_bytes();
  const size_t keep = static_cast<size_t>(prefix / 8);
  std::memset(k.data() + keep, 0, k.size() - keep);
  k[15] = static_cast<uint8_t>(prefix);
  return k;
}

std::string SourceLimits::keyText(const Key& k) {
  const asio::ip::address_v6 v6(k);
  if (v6.is_v4_mapped()) return ipText(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  Key bare = k;
  bare[15] = 0;
  return ipv6Text(bare) + "/" + std::to_string(k[15]);
}

SourceLimits::Shard& SourceLimits::shardOf(const Key& k) {
  return *shards_[KeyHash{hashKey_}(k) % shardCount];
}

bool SourceLimits::count(const Key& k, size_t i, size_t cap, bool& logNow) {
  Shard& shard = shardOf(k);
  std::lock_guard lock(shard.mu);
  Entry& e = shard.entries[k];
  if (cap != 0 && e.count[i] >= cap) {
    logNow = !e.logged[i];
    e.logged[i] = true;
    return false;
  }
  e.count[i]++;
  return true;
}

SourceLimits::Ticket SourceLimits::take(const asio::ip::address& source, Stage stage, size_t cap) {
  Ticket t;
  const size_t i = static_cast<size_t>(stage);
  const bool prefixed = source.is_v6() && !source.to_v6().is_v4_mapped();
  const size_t n = prefixed ? 3 : 1;
  std::array<Key, 3> keys{};
  for (size_t j = 0; j < n; j++) keys[j] = keyOf(source, prefixes[j]);
  // Counted from the /64 out; a refusal at one prefix gives back what the narrower ones took.
  for (size_t j = 0; j < n; j++) {
    const size_t c = cap == 0 ? 0 : cap * prefixShare[j];
    bool logNow = false;
    if (count(keys[j], i, c, logNow)) continue;
    for (size_t back = 0; back < j; back++) give(keys[back], stage, cap * prefixShare[back]);
    if (logNow)
      LogPrintln("source " + keyText(keys[j]) + " holds " + std::to_string(c) + " " +
                 stageText(stage) + ", its cap: further ones are closed at once");
    return t;
  }
  t.owner_ = this;
  t.keys_ = keys;
  t.keyCount_ = n;
  t.stage_ = stage;
  t.cap_ = cap;
  return t;
}

void SourceLimits::give(const Key& k, Stage stage, size_t cap) {
  const size_t i = static_cast<size_t>(stage);
  Shard& shard = shardOf(k);
  std::lock_guard lock(shard.mu);
  auto it = shard.entries.find(k);
  if (it == shard.entries.end()) return;
  Entry& e = it->second;
  if (e.count[i] > 0) e.count[i]--;
  if (e.count[i] <= cap / 2) e.logged[i] = false;
  if (e.count[0] == 0 && e.count[1] == 0) shard.entries.erase(it);
}

size_t SourceLimits::held(const asio::ip::address& source, Stage stage, int prefix) {
  const Key k = keyOf(source, prefix);
  Shard& shard = shardOf(k);
  std::lock_guard lock(shard.mu);
  auto it = shard.entries.find(k);
  return it == shard.entries.end() ? 0 : it->second.count[static_cast<size_t>(stage)];
}

SourceLimits::Ticket& SourceLimits::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    keys_ = o.keys_;
    keyCount_ = o.keyCount_;
    stage_ = o.stage_;
    cap_ = o.cap_;
  }
  return *this;
}

void SourceLimits::Ticket::release() {
  if (auto* owner = std::exchange(owner_, nullptr))
    for (size_t j = 0; j < keyCount_; j++) owner->give(keys_[j], stage_, cap_ * prefixShare[j]);
}

asio::ip::address addressOfText(const std::string& hostPort) {
  asio::ip::tcp::endpoint ep;
  return endpointOfText(hostPort, ep) ? ep.address() : asio::ip::address();
}

}  // namespace murkwire::server
