// The IV filter: AES-chosen tags in two-choice buckets of one cache line, generations in pages
// of their own. The state file is in replaystate.cpp, the client that feeds it in
// recordedclient.cpp.
#include "murkwire-server/replay.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "murkwire/base/check.hpp"
#include "murkwire/encrypt/stream.hpp"

namespace murkwire::server {

Entry entryOf(std::span<const uint8_t> b) {
  Entry e{};
  std::memcpy(e.data(), b.data(), std::min(b.size(), e.size()));
  return e;
}

IvShape shapeOf(const cipherInfo& info) {
  if (info.newStream == newAESCTRStream) return IvShape::counter;
  if (info.newStream == newAESCFBStream || info.newStream == newDESStream ||
      info.newStream == newBlowFishStream || info.newStream == newCast5Stream)
    return IvShape::feedback;
  return IvShape::independent;
}

Entry counterWindow(std::span<const uint8_t, 16> iv) {
  Entry w = entryOf(iv);
  std::fill(w.begin() + 12, w.end(), 0);
  return w;
}

// The counter is one 128-bit big-endian number: the window above carries into the upper 96 bits.
Entry nextWindow(const Entry& window) {
  Entry w = window;
  for (int i = 11; i >= 0; i--)
    if (++w[static_cast<size_t>(i)] != 0) break;
  return w;
}

// ---- IvFilter ----

// A generation's table: anonymous pages, zero until touched, given back whole when emptied.
struct IvFilter::Pages {
  explicit Pages(size_t bytes) : size(bytes) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    words = static_cast<uint64_t*>(p);
    // Entries land anywhere in the table: huge pages (where the system grants them) spare
    // most of them a page walk.
    madvise(p, size, MADV_HUGEPAGE);
    // Every page taken now, by a write (a read would map the shared zero page): the table is a
    // fixed cost the start's resident memory shows, not one that grows with the first
    // connections as if it were theirs.
    auto* page = static_cast<volatile uint8_t*>(p);
    for (size_t off = 0; off < size; off += 4096) page[off] = 0;
  }
  ~Pages() { munmap(words, size); }
  // Zeroed in place, so that the pages stay taken.
  void clear() { std::memset(words, 0, size); }
  uint64_t* words;
  size_t size;
};

// AES-128 in ECB mode under the filter's key: one block of output per entry, a keyed
// permutation that no client can steer without the key.
struct IvFilter::Hasher {
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx{EVP_CIPHER_CTX_new()};
};

// Where one entry goes: its tag, and the two buckets that may hold it.
struct IvFilter::Positions {
  uint32_t bucket[2];
  uint32_t tag;
};

namespace {

constexpr size_t slots = 16;  // tags of 32 bits in a 64-byte bucket
// Buckets are sized for three entries in four slots: with two buckets to choose from, the
// fuller bucket of a full generation has a slot left but for a vanishing few.
constexpr size_t entriesPerBucket = 12;

// The tags a bucket holds: they fill it from the front and leave only when the whole
// generation is emptied, so their count is the first empty slot.
size_t fill(const uint32_t* b) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  unsigned empty = 0;
  for (unsigned j = 0; j < slots / 4; j++) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * j));
    empty |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, zero))))
             << (4 * j);
  }
  return empty ? static_cast<size_t>(__builtin_ctz(empty)) : slots;
#else
  size_t lo = 0, hi = slots;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (b[mid] != 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
#endif
}

bool holds(const uint32_t* b, uint32_t tag) {
  bool hit = false;
  for (size_t i = 0; i < slots; i++) hit |= b[i] == tag;
  return hit;
}

[[noreturn]] void cryptoFault() {
  // The cipher was fetched and keyed at start; a failure now is the library's own fault.
  invariantBroken("the replay filter's cipher failed", __FILE__, __LINE__);
}

}  // namespace

IvFilter::IvFilter(size_t perGeneration)
    : perGeneration_(std::max<size_t>(perGeneration, 1)), hasher_(std::make_unique<Hasher>()) {
  lines_ = (perGeneration_ + entriesPerBucket - 1) / entriesPerBucket;
  gen_[0] = std::make_unique<Pages>(lines_ * lineBytes);
  gen_[1] = std::make_unique<Pages>(lines_ * lineBytes);
  if (!hasher_->ctx || sodium_init() < 0) cryptoFault();
  randombytes_buf(key_.data(), key_.size());
  rekey(key_.data());
}

IvFilter::~IvFilter() = default;

void IvFilter::rekey(const uint8_t* key) {
  std::memcpy(key_.data(), key, key_.size());
  if (EVP_EncryptInit_ex(hasher_->ctx.get(), EVP_aes_128_ecb(), nullptr, key_.data(), nullptr) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(hasher_->ctx.get(), 0) != 1)
    cryptoFault();
}

void IvFilter::hash(std::span<const Entry> es, Positions* out) const {
  constexpr size_t chunk = 64;
  Entry h[chunk];
  for (size_t done = 0; done < es.size(); done += chunk) {
    size_t n = std::min(chunk, es.size() - done);
    int len = 0;
    if (EVP_EncryptUpdate(hasher_->ctx.get(), h[0].data(), &len, es[done].data(),
                          static_cast<int>(n * sizeof(Entry))) != 1)
      cryptoFault();
    for (size_t i = 0; i < n; i++) {
      uint64_t w0;
      uint32_t tag;
      std::memcpy(&w0, h[i].data(), 8);
      std::memcpy(&tag, h[i].data() + 8, 4);
      Positions& p = out[done + i];
      p.bucket[0] = static_cast<uint32_t>(((w0 & 0xffffffffu) * lines_) >> 32);
      p.bucket[1] = static_cast<uint32_t>(((w0 >> 32) * lines_) >> 32);
      p.tag = tag != 0 ? tag : 1;  // 0 marks an empty slot
    }
  }
}

// Loads every bucket of a batch before any is written: loads that depend on nothing overlap,
// where the read-modify-writes of set() one after the other would wait for memory in turn.
void IvFilter::touch(const Positions* p, size_t n) const {
  const auto* tags = reinterpret_cast<const uint32_t*>(gen_[current_]->words);
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i++)
    sum += tags[size_t{p[i].bucket[0]} * slots] + tags[size_t{p[i].bucket[1]} * slots];
  asm volatile("" : : "r"(sum));
}

bool IvFilter::has(int g, const Positions& p) const {
  const auto* tags = reinterpret_cast<const uint32_t*>(gen_[g]->words);
  return holds(tags + size_t{p.bucket[0]} * slots, p.tag) ||
         holds(tags + size_t{p.bucket[1]} * slots, p.tag);
}

void IvFilter::set(const Positions& p) {
  if (count_ == perGeneration_) turn();
  auto* tags = reinterpret_cast<uint32_t*>(gen_[current_]->words);
  uint32_t* a = tags + size_t{p.bucket[0]} * slots;
  uint32_t* b = tags + size_t{p.bucket[1]} * slots;
  size_t na = fill(a), nb = fill(b);
  if (nb < na) {
    std::swap(a, b);
    std::swap(na, nb);
  }
  // Both full (all but never): the tag takes the place of one the key chose.
  a[na < slots ? na : p.tag % slots] = p.tag;
  count_++;
}

void IvFilter::turn() {
  current_ ^= 1;
  gen_[current_]->clear();
  count_ = 0;
  turns_++;
}

bool IvFilter::admit(const Entry& e, const IvFilter* also) {
  std::lock_guard lock(mu_);
  Positions p;
  hash({&e, 1}, &p);
  if (has(0, p) || has(1, p)) return false;
  // Lock order: a filter asked alongside never asks this one back.
  if (also && also->contains(e)) return false;
  set(p);
  changes_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

double IvFilter::fullness() const {
  std::lock_guard lock(mu_);
  return static_cast<double>(count_) / static_cast<double>(perGeneration_);
}

void IvFilter::record(std::span<const Entry> es) {
  constexpr size_t chunk = 128;
  Positions p[chunk];
  std::lock_guard lock(mu_);
  for (size_t done = 0; done < es.size(); done += chunk) {
    size_t n = std::min(chunk, es.size() - done);
    hash(es.subspan(done, n), p);
    touch(p, n);
    for (size_t i = 0; i < n; i++) set(p[i]);
  }
  changes_.fetch_add(es.size(), std::memory_order_relaxed);
}

bool IvFilter::contains(const Entry& e) const {
  std::lock_guard lock(mu_);
  Positions p;
  hash({&e, 1}, &p);
  return has(0, p) || has(1, p);
}

IvFilter::Shape IvFilter::shape() const {
  std::lock_guard lock(mu_);
  return {perGeneration_, lines_, count_, static_cast<uint64_t>(current_), key_};
}

uint64_t IvFilter::turns() const {
  std::lock_guard lock(mu_);
  return turns_;
}

bool IvFilter::copyBits(int g, size_t off, std::span<uint8_t> out, uint64_t turns) const {
  std::lock_guard lock(mu_);
  if (turns != turns_) return false;
  std::memcpy(out.data(), reinterpret_cast<const uint8_t*>(gen_[g]->words) + off, out.size());
  return true;
}

void IvFilter::restoreShape(const Shape& s) {
  std::lock_guard lock(mu_);
  count_ = static_cast<size_t>(s.count);
  current_ = static_cast<int>(s.current);
  rekey(s.key.data());
}

void IvFilter::restoreBits(int g, size_t off, std::span<const uint8_t> in) {
  constexpr size_t page = 4096;
  std::lock_guard lock(mu_);
  auto* base = reinterpret_cast<uint8_t*>(gen_[g]->words) + off;
  for (size_t i = 0; i < in.size(); i += page) {
    size_t n = std::min(page, in.size() - i);
    const uint8_t* src = in.data() + i;
    if (std::any_of(src, src + n, [](uint8_t c) { return c != 0; })) std::memcpy(base + i, src, n);
  }
}

void IvFilter::clear() {
  std::lock_guard lock(mu_);
  gen_[0]->clear();
  gen_[1]->clear();
  count_ = 0;
  current_ = 0;
  std::array<uint8_t, 16> key;
  randombytes_buf(key.data(), key.size());
  rekey(key.data());
}

size_t ReplayMemories::perGenerationFor(size_t ports) {
  size_t n = IvFilter::defaultPerGeneration;
  for (size_t share = 1; share < ports && n > IvFilter::defaultPerGeneration / 8; share *= 2)
    n /= 2;
  return n;
}

ReplayMemory& ReplayMemories::of(int64_t port) {
  std::lock_guard lock(mu_);
  auto& m = ports_[port];
  if (!m) m = std::make_unique<ReplayMemory>(perGeneration_);
  return *m;
}

std::vector<std::pair<int64_t, ReplayMemory*>> ReplayMemories::all() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<int64_t, ReplayMemory*>> out;
  for (const auto& [port, m] : ports_) out.emplace_back(port, m.get());
  return out;
}

uint64_t ReplayMemories::changes() const {
  uint64_t n = 0;
  for (const auto& [port, m] : all()) n += m->changes();
  return n;
}

double ReplayMemories::fullness() const {
  double most = 0;
  for (const auto& [port, m] : all()) most = std::max(most, m->served.fullness());
  return most;
}

std::vector<ReplayMemories::Turned> ReplayMemories::turnover(
    std::chrono::steady_clock::time_point now) {
  std::vector<Turned> out;
  for (const auto& [port, m] : all()) {
    const uint64_t turns = m->served.turns();
    std::lock_guard lock(mu_);
    Turnover& t = turnover_[port];
    if (turns == t.turns) continue;
    // Two turns between calls, or one within a day of the last one seen: a generation filled in
    // less than a day.
    const bool fast = (t.turned && now - t.at < std::chrono::hours(24)) || turns - t.turns >= 2;
    out.push_back({port, turns, turns - t.turns, fast});
    t = {turns, now, true};
  }
  return out;
}

}  // namespace murkwire::server
