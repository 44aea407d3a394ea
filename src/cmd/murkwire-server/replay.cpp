// The IV filter (AES-chosen tags in two-choice buckets of one cache line, generations in pages
// of their own), its state file, and RecordedClient, which feeds it both directions of a client.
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
#include <cstdlib>
#include <cstring>
#include <vector>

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
  }
  ~Pages() { munmap(words, size); }
  void clear() {
    if (madvise(words, size, MADV_DONTNEED) != 0) std::memset(words, 0, size);
  }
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
  std::abort();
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

// ---- The state file ----
//
// "MWREPLAY", the format (4 bytes), the filter count (4); per filter its Shape (perGeneration,
// lines, count, current as 8 bytes each, little-endian, then the 16-byte key); then each filter's
// two generations' tables; then a 32-byte BLAKE2b of everything before it.

namespace {

constexpr char stateMagic[8] = {'M', 'W', 'R', 'E', 'P', 'L', 'A', 'Y'};
constexpr uint32_t stateFormat = 1;
constexpr size_t shapeBytes = 4 * 8 + 16;
constexpr size_t headerBytes = 8 + 4 + 4;
constexpr size_t sliceBytes = 256 * 1024;

void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error sysError(const std::string& what) { return Error(what + ": " + sysErrorText(errno)); }

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes; fewer only at the end of the file. -1 on an error.
ssize_t readAll(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The folder part of path, for its fsync: "." when path names none.
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// One attempt at the file's contents into fd: false when a filter turned meanwhile.
struct Writer {
  int fd;
  crypto_generichash_state hs;
  bool ok = true;
  void put(const uint8_t* p, size_t n) {
    crypto_generichash_update(&hs, p, n);
    if (ok && !writeAll(fd, p, n)) ok = false;
  }
};

}  // namespace

Error ReplayMemory::save(const std::string& path) const {
  const IvFilter* filters[2] = {&served, &clientBlocks};
  std::string tmp = path + ".XXXXXX";
  Fd f;
  f.fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (f.fd < 0) return sysError("create " + tmp);
  auto failed = [&](const std::string& what) {
    Error e = sysError(what + " " + tmp);
    ::unlink(tmp.c_str());
    return e;
  };
  if (fchmod(f.fd, 0600) != 0) return failed("chmod");
  std::vector<uint8_t> slice(sliceBytes);
  bool written = false;
  for (int attempt = 0; attempt < 5 && !written; attempt++) {
    if (ftruncate(f.fd, 0) != 0 || lseek(f.fd, 0, SEEK_SET) != 0) return failed("truncate");
    Writer w{f.fd, {}};
    crypto_generichash_init(&w.hs, nullptr, 0, crypto_generichash_BYTES);
    uint8_t head[headerBytes];
    std::memcpy(head, stateMagic, 8);
    putU64(head + 8, stateFormat | (uint64_t{2} << 32));
    w.put(head, sizeof head);
    uint64_t turns[2];
    for (int i = 0; i < 2; i++) {
      turns[i] = filters[i]->turns();
      IvFilter::Shape s = filters[i]->shape();
      uint8_t b[shapeBytes];
      putU64(b, s.perGeneration);
      putU64(b + 8, s.lines);
      putU64(b + 16, s.count);
      putU64(b + 24, s.current);
      std::memcpy(b + 32, s.key.data(), 16);
      w.put(b, sizeof b);
    }
    bool turned = false;
    for (int i = 0; i < 2 && !turned; i++) {
      size_t genBytes = filters[i]->memoryBytes() / 2;
      for (int g = 0; g < 2 && !turned; g++)
        for (size_t off = 0; off < genBytes && !turned; off += sliceBytes) {
          size_t n = std::min(sliceBytes, genBytes - off);
          if (!filters[i]->copyBits(g, off, {slice.data(), n}, turns[i]))
            turned = true;
          else
            w.put(slice.data(), n);
        }
    }
    if (turned) continue;
    uint8_t sum[crypto_generichash_BYTES];
    crypto_generichash_final(&w.hs, sum, sizeof sum);
    if (!w.ok || !writeAll(f.fd, sum, sizeof sum)) return failed("write");
    written = true;
  }
  if (!written) {
    ::unlink(tmp.c_str());
    return Error("write " + path + ": the filters turned over during every attempt");
  }
  if (fsync(f.fd) != 0) return failed("fsync");
  if (::close(f.fd) != 0) {
    f.fd = -1;
    return failed("close");
  }
  f.fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("rename");
  Fd dir;
  dir.fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd >= 0) fsync(dir.fd);
  return {};
}

std::string ReplayMemory::load(const std::string& path) {
  IvFilter* filters[2] = {&served, &clientBlocks};
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    if (errno == ENOENT) return "";
    return "cannot be read: " + sysErrorText(errno);
  }
  struct stat st {};
  if (fstat(f.fd, &st) != 0) return "cannot be read: " + sysErrorText(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";

  crypto_generichash_state hs;
  crypto_generichash_init(&hs, nullptr, 0, crypto_generichash_BYTES);
  uint8_t head[headerBytes + 2 * shapeBytes];
  ssize_t got = readAll(f.fd, head, sizeof head);
  if (got < 0) return "cannot be read: " + sysErrorText(errno);
  size_t have = static_cast<size_t>(got);
  if (std::memcmp(head, stateMagic, std::min<size_t>(have, 8)) != 0)
    return "not a replay state file of murkwire-server";
  if (have < sizeof head) return "truncated";
  uint64_t format = getU64(head + 8);
  if ((format & 0xffffffff) != stateFormat || format >> 32 != 2)
    return "written in another format (" + std::to_string(format & 0xffffffff) + ")";
  IvFilter::Shape shapes[2];
  uint64_t expected = sizeof head + crypto_generichash_BYTES;
  for (int i = 0; i < 2; i++) {
    const uint8_t* b = head + headerBytes + i * shapeBytes;
    IvFilter::Shape& s = shapes[i];
    s = {getU64(b), getU64(b + 8), getU64(b + 16), getU64(b + 24), {}};
    std::memcpy(s.key.data(), b + 32, 16);
    IvFilter::Shape mine = filters[i]->shape();
    if (s.perGeneration != mine.perGeneration || s.lines != mine.lines)
      return "made for filters of another size (" + std::to_string(s.perGeneration) +
             " entries per generation, not " + std::to_string(mine.perGeneration) + ")";
    if (s.count > s.perGeneration || s.current > 1) return "damaged (its header is inconsistent)";
    expected += filters[i]->memoryBytes();
  }
  if (static_cast<uint64_t>(st.st_size) < expected) return "truncated";
  if (static_cast<uint64_t>(st.st_size) > expected) return "damaged (longer than its filters)";
  crypto_generichash_update(&hs, head, sizeof head);

  for (int i = 0; i < 2; i++) filters[i]->restoreShape(shapes[i]);
  std::vector<uint8_t> slice(sliceBytes);
  auto fail = [&](std::string why) {
    served.clear();
    clientBlocks.clear();
    return why;
  };
  for (int i = 0; i < 2; i++) {
    size_t genBytes = filters[i]->memoryBytes() / 2;
    for (int g = 0; g < 2; g++)
      for (size_t off = 0; off < genBytes; off += sliceBytes) {
        size_t n = std::min(sliceBytes, genBytes - off);
        got = readAll(f.fd, slice.data(), n);
        if (got < 0) return fail("cannot be read: " + sysErrorText(errno));
        if (static_cast<size_t>(got) < n) return fail("truncated");
        crypto_generichash_update(&hs, slice.data(), n);
        filters[i]->restoreBits(g, off, {slice.data(), n});
      }
  }
  uint8_t sum[crypto_generichash_BYTES], want[crypto_generichash_BYTES];
  crypto_generichash_final(&hs, sum, sizeof sum);
  got = readAll(f.fd, want, sizeof want);
  if (got != static_cast<ssize_t>(sizeof want)) return fail("truncated");
  if (sodium_memcmp(sum, want, sizeof sum) != 0)
    return fail("damaged (its checksum does not match)");
  return "";
}

// ---- RecordedClient ----

namespace {

IoStream& ioStreamOf(const std::shared_ptr<StreamConn>& c) {
  auto* s = dynamic_cast<IoStream*>(c.get());
  if (!s) std::abort();  // every connection of the programs is one
  return *s;
}

// Counter blocks are 16 bytes: a window spans 2^32 of them.
constexpr uint64_t windowBytes = uint64_t{16} << 32;

}  // namespace

RecordedClient::RecordedClient(std::shared_ptr<StreamConn> c, const cipherInfo& info,
                               ReplayMemory& memory)
    : IoStream(ioStreamOf(c).executor()),
      conn_(std::move(c)),
      under_(&ioStreamOf(conn_)),
      memory_(&memory),
      shape_(shapeOf(info)),
      ivLen_(static_cast<size_t>(info.ivLen)),
      blockLen_(static_cast<size_t>(info.ivLen)) {}

RecordedClient::~RecordedClient() = default;

void RecordedClient::startWindows(Direction& d) {
  if (d.iv.len != 16) return;
  d.window = counterWindow(std::span<const uint8_t, 16>(d.iv.bytes.data(), 16));
  uint64_t low = uint64_t{d.iv.bytes[12]} << 24 | uint64_t{d.iv.bytes[13]} << 16 |
                 uint64_t{d.iv.bytes[14]} << 8 | d.iv.bytes[15];
  d.nextWindowAt = ivLen_ + ((uint64_t{1} << 32) - low) * 16;
}

// The IV bytes at the front of b, if the IV is still incomplete: how many b gave.
static size_t takeIv(Iv& iv, uint64_t offset, size_t ivLen, std::span<const uint8_t> b) {
  if (offset >= ivLen) return 0;
  size_t n = std::min(ivLen - static_cast<size_t>(offset), b.size());
  std::memcpy(iv.bytes.data() + iv.len, b.data(), n);
  iv.len += n;
  return n;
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
  if (n > 0) blocks.record({batch, n});
}

// The windows a counter stream has entered since the last look.
void RecordedClient::crossWindows(Direction& d) {
  while (d.nextWindowAt != 0 && d.offset > d.nextWindowAt) {
    d.window = nextWindow(d.window);
    memory_->served.record({&d.window, 1});
    d.nextWindowAt += windowBytes;
  }
}

bool RecordedClient::admit() {
  if (admitted_ || in_.iv.len != ivLen_) return false;
  Entry e = entryOf(in_.iv.span());
  if (shape_ == IvShape::counter) e = counterWindow(std::span<const uint8_t, 16>(e));
  if (!memory_->served.admit(e, &memory_->clientBlocks)) {
    forget();
    return false;
  }
  admitted_ = true;
  in_.offset = ivLen_;
  if (shape_ == IvShape::counter) startWindows(in_);
  if (held_) feed(in_, {held_.get(), heldLen_}, memory_->clientBlocks);
  in_.offset = ivLen_ + heldLen_;
  forget();
  if (shape_ == IvShape::counter) crossWindows(in_);
  return true;
}

void RecordedClient::forget() {
  held_.reset();
  heldLen_ = 0;
}

void RecordedClient::startRead(std::span<uint8_t> b, IoDone done) {
  readDst_ = b;
  readDone_ = done;
  under_->startRead(b, IoDone{&RecordedClient::onRead, this});
}

void RecordedClient::onRead(void* p, IoResult r) {
  auto* c = static_cast<RecordedClient*>(p);
  IoDone done = c->readDone_;
  c->received(c->readDst_.first(r.n));
  c->readDst_ = {};
  done(std::move(r));
}

bool RecordedClient::ReadNow(std::span<uint8_t> b, IoResult& r) {
  if (!conn_->ReadNow(b, r)) return false;
  received(b.first(r.n));
  return true;
}

// What a client sends is fed as it arrives; before admit() only its IV and first blocks are
// kept.
void RecordedClient::received(std::span<const uint8_t> got) {
  size_t i = takeIv(in_.iv, in_.offset, ivLen_, got);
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
  if (shape_ == IvShape::feedback) feed(in_, rest, memory_->clientBlocks);
  in_.offset += rest.size();
  if (shape_ == IvShape::counter) crossWindows(in_);
}

void RecordedClient::startWrite(std::span<const uint8_t> b, IoDone done) {
  // Recorded before it leaves: nobody can have seen these bytes before the filter has.
  size_t i = takeIv(out_.iv, out_.offset, ivLen_, b);
  out_.offset += i;
  if (i > 0 && out_.iv.len == ivLen_) {
    Entry e = entryOf(out_.iv.span());
    if (shape_ == IvShape::counter) {
      startWindows(out_);
      e = out_.window;
    }
    memory_->served.record({&e, 1});
  }
  auto rest = b.subspan(i);
  if (shape_ == IvShape::feedback) feed(out_, rest, memory_->served);
  out_.offset += rest.size();
  if (shape_ == IvShape::counter) crossWindows(out_);
  under_->startWrite(b, done);
}

bool RecordedClient::startWriteNow(std::span<const uint8_t> b, bool more, IoResult& r,
                                   IoDone done) {
  // The IV leaves through startWrite: this road carries only later bytes.
  if (out_.iv.len != ivLen_) {
    startWrite(b, done);
    return false;
  }
  if (shape_ == IvShape::feedback) feed(out_, b, memory_->served);
  out_.offset += b.size();
  if (shape_ == IvShape::counter) crossWindows(out_);
  return under_->startWriteNow(b, more, r, done);
}

void RecordedClient::startWaitReadable(IoDone done) { under_->startWaitReadable(done); }
bool RecordedClient::MoreToRead() { return conn_->MoreToRead(); }
Error RecordedClient::Close() { return conn_->Close(); }
Error RecordedClient::Abort() { return conn_->Abort(); }
std::string RecordedClient::LocalAddr() const { return conn_->LocalAddr(); }
std::string RecordedClient::RemoteAddr() const { return conn_->RemoteAddr(); }
Error RecordedClient::SetDeadline(TimePoint t) { return conn_->SetDeadline(t); }
Error RecordedClient::SetReadDeadline(TimePoint t) { return conn_->SetReadDeadline(t); }
Error RecordedClient::SetWriteDeadline(TimePoint t) { return conn_->SetWriteDeadline(t); }

}  // namespace murkwire::server
