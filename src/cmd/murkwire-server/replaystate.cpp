// The replay memory's state file: the save and load of one port's memory and of every port's,
// which carry the filters across a restart in one checksummed file replaced atomically.
#include "murkwire-server/replaystate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace murkwire::server {

// The file: "MWREPLAY", the format (4 bytes) and the count of port memories (4); each memory's
// port (8 bytes); per memory its two filters' Shapes (perGeneration, lines, count, current as 8
// bytes each, little-endian, then the 16-byte key); then each filter's two generations' tables,
// in that order; then a 32-byte BLAKE2b of everything before it. The first format held one
// memory for all ports: a filter count of 2 in place of the memory count, and no port.

namespace {

constexpr char stateMagic[8] = {'M', 'W', 'R', 'E', 'P', 'L', 'A', 'Y'};
// The format: 1 held one memory for all ports, 2 holds one per port.
constexpr uint32_t oneMemoryFormat = 1;
constexpr uint32_t stateFormat = 2;
constexpr uint64_t maxSections = 65536;  // ports
constexpr const char* firstFormatOfSeveralPorts =
    "written in the first format, one memory for all ports, which a server of several ports "
    "does not divide";
constexpr uint64_t maxLines = uint64_t{1} << 32;  // buckets of one generation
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

// The temporary file of a save beside path: path, a dot and the six letters or digits that
// mkostemp puts in place of the X's. Only save makes these names, and only this matches them.
constexpr std::string_view tempSuffix = ".XXXXXX";

bool isTempOf(const std::string& base, const std::string& name) {
  if (name.size() != base.size() + tempSuffix.size() || !name.starts_with(base) ||
      name[base.size()] != '.')
    return false;
  for (size_t i = base.size() + 1; i < name.size(); i++) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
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

namespace {

// One port's memory in the file: its port and its two filters, served first.
struct Section {
  int64_t port;
  const IvFilter* filters[2];
};

// Writes sections to path atomically (see saveReplayState), in the current format.
Error saveSections(const std::string& path, const std::vector<Section>& sections) {
  std::string tmp = path + std::string(tempSuffix);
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
    putU64(head + 8, stateFormat | (uint64_t{sections.size()} << 32));
    w.put(head, sizeof head);
    for (const Section& sec : sections) {
      uint8_t b[8];
      putU64(b, static_cast<uint64_t>(sec.port));
      w.put(b, sizeof b);
    }
    std::vector<uint64_t> turns;
    for (const Section& sec : sections)
      for (const IvFilter* filter : sec.filters) {
        turns.push_back(filter->turns());
        IvFilter::Shape s = filter->shape();
        uint8_t b[shapeBytes];
        putU64(b, s.perGeneration);
        putU64(b + 8, s.lines);
        putU64(b + 16, s.count);
        putU64(b + 24, s.current);
        std::memcpy(b + 32, s.key.data(), 16);
        w.put(b, sizeof b);
      }
    bool turned = false;
    size_t i = 0;
    for (const Section& sec : sections)
      for (const IvFilter* filter : sec.filters) {
        size_t genBytes = filter->memoryBytes() / 2;
        for (int g = 0; g < 2 && !turned; g++)
          for (size_t off = 0; off < genBytes && !turned; off += sliceBytes) {
            size_t n = std::min(sliceBytes, genBytes - off);
            if (!filter->copyBits(g, off, {slice.data(), n}, turns[i]))
              turned = true;
            else
              w.put(slice.data(), n);
          }
        i++;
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

// What a load takes a section into: the memory of its port (no port in the first format), or
// none when the section is read past; count is the file's number of sections.
using Target = std::function<ReplayMemory*(std::optional<int64_t> port, uint64_t count)>;

// Reads the sections of path into the memories target names. The file is taken whole or not at
// all: a fault anywhere empties every memory it had filled, and returns why. A section whose
// port has no memory, or whose filters are of another size, is read past (and named in
// skipped), the checksum still covering it.
std::string loadSections(const std::string& path, const Target& target, bool namePorts,
                         LoadedState* loaded, std::vector<std::string>* skipped) {
  Fd f;
  // Without waiting: a FIFO or a device at the path must be refused, never block the start.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) {
    if (errno == ENOENT) return "";
    return "cannot be read: " + sysErrorText(errno);
  }
  struct stat st {};
  if (fstat(f.fd, &st) != 0) return "cannot be read: " + sysErrorText(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";

  crypto_generichash_state hs;
  crypto_generichash_init(&hs, nullptr, 0, crypto_generichash_BYTES);
  uint8_t head[headerBytes];
  ssize_t got = readAll(f.fd, head, sizeof head);
  if (got < 0) return "cannot be read: " + sysErrorText(errno);
  size_t have = static_cast<size_t>(got);
  if (std::memcmp(head, stateMagic, std::min<size_t>(have, 8)) != 0)
    return "not a replay state file of murkwire-server";
  if (have < sizeof head) return "truncated";
  crypto_generichash_update(&hs, head, sizeof head);
  const uint64_t word = getU64(head + 8);
  const uint32_t format = static_cast<uint32_t>(word & 0xffffffff);
  // The first format held one memory for all ports: two filters, no port.
  if (format == oneMemoryFormat && word >> 32 != 2) return "damaged (its header is inconsistent)";
  if (format != oneMemoryFormat && format != stateFormat)
    return "written in another format (" + std::to_string(format) + ")";
  const uint64_t count = format == oneMemoryFormat ? 1 : word >> 32;
  if (count > maxSections) return "damaged (its header is inconsistent)";
  const uint64_t portBytes = format == oneMemoryFormat ? 0 : 8 * count;
  std::vector<uint8_t> rest(portBytes + 2 * count * shapeBytes);
  got = readAll(f.fd, rest.data(), rest.size());
  if (got < 0) return "cannot be read: " + sysErrorText(errno);
  if (static_cast<size_t>(got) < rest.size()) return "truncated";
  crypto_generichash_update(&hs, rest.data(), rest.size());

  struct Read {
    ReplayMemory* into = nullptr;
    IvFilter::Shape shapes[2];
  };
  std::vector<Read> reads(count);
  uint64_t expected = sizeof head + rest.size() + crypto_generichash_BYTES;
  for (uint64_t k = 0; k < count; k++) {
    std::optional<int64_t> port;
    if (format != oneMemoryFormat) port = static_cast<int64_t>(getU64(rest.data() + 8 * k));
    ReplayMemory* m = target(port, count);
    const std::string name = port && namePorts ? "port " + std::to_string(*port) + ": " : "";
    std::string misfit;
    for (int i = 0; i < 2; i++) {
      const uint8_t* b = rest.data() + portBytes + (2 * k + i) * shapeBytes;
      IvFilter::Shape& s = reads[k].shapes[i];
      s = {getU64(b), getU64(b + 8), getU64(b + 16), getU64(b + 24), {}};
      std::memcpy(s.key.data(), b + 32, 16);
      if (s.count > s.perGeneration || s.current > 1 || s.lines > maxLines)
        return "damaged (its header is inconsistent)";
      expected += 2 * s.lines * 64;
      if (!m || !misfit.empty()) continue;
      const IvFilter::Shape mine = (i == 0 ? m->served : m->clientBlocks).shape();
      if (s.perGeneration != mine.perGeneration || s.lines != mine.lines)
        misfit = name + "made for filters of another size (" + std::to_string(s.perGeneration) +
                 " entries per generation, not " + std::to_string(mine.perGeneration) + ")";
    }
    if (m && misfit.empty()) reads[k].into = m;
    if (skipped && !misfit.empty()) skipped->push_back(misfit);
    if (skipped && !m)
      skipped->push_back(port ? name + "not served" : std::string(firstFormatOfSeveralPorts));
  }
  if (static_cast<uint64_t>(st.st_size) < expected) return "truncated";
  if (static_cast<uint64_t>(st.st_size) > expected) return "damaged (longer than its filters)";
  for (const Read& r : reads)
    if (r.into) {
      r.into->served.restoreShape(r.shapes[0]);
      r.into->clientBlocks.restoreShape(r.shapes[1]);
    }
  std::vector<uint8_t> slice(sliceBytes);
  auto fail = [&](std::string why) {
    for (const Read& r : reads)
      if (r.into) {
        r.into->served.clear();
        r.into->clientBlocks.clear();
      }
    return why;
  };
  uint64_t entries = 0;
  for (const Read& r : reads)
    for (int i = 0; i < 2; i++) {
      IvFilter* filter = r.into ? (i == 0 ? &r.into->served : &r.into->clientBlocks) : nullptr;
      const size_t genBytes = static_cast<size_t>(r.shapes[i].lines * 64);
      if (r.into) entries += r.shapes[i].count;
      for (int g = 0; g < 2; g++)
        for (size_t off = 0; off < genBytes; off += sliceBytes) {
          size_t n = std::min(sliceBytes, genBytes - off);
          got = readAll(f.fd, slice.data(), n);
          if (got < 0) return fail("cannot be read: " + sysErrorText(errno));
          if (static_cast<size_t>(got) < n) return fail("truncated");
          crypto_generichash_update(&hs, slice.data(), n);
          if (filter) filter->restoreBits(g, off, {slice.data(), n});
        }
    }
  uint8_t sum[crypto_generichash_BYTES], want[crypto_generichash_BYTES];
  crypto_generichash_final(&hs, sum, sizeof sum);
  got = readAll(f.fd, want, sizeof want);
  if (got != static_cast<ssize_t>(sizeof want)) return fail("truncated");
  if (sodium_memcmp(sum, want, sizeof sum) != 0)
    return fail("damaged (its checksum does not match)");
  if (loaded) {
    loaded->found = true;
    loaded->entries = entries;
    loaded->ageSeconds = std::max<int64_t>(
        0, static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(st.st_mtime));
  }
  return "";
}

}  // namespace

Error saveReplayState(const ReplayMemory& memory, const std::string& path) {
  return saveSections(path, {Section{0, {&memory.served, &memory.clientBlocks}}});
}

std::vector<std::string> removeStaleReplaySaves(const std::string& path) {
  std::vector<std::string> removed;
  const std::string folder = folderOf(path);
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return removed;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return removed;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!isTempOf(base, name)) continue;
    // Only a regular file of this user, never what a link points to.
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    if (::unlinkat(::dirfd(d), name.c_str(), 0) == 0)
      removed.push_back(folder == "." && slash == std::string::npos ? name : folder + "/" + name);
  }
  ::closedir(d);
  return removed;
}

Error checkReplayStatePath(const std::string& path, std::vector<std::string>* warnings) {
  const std::string folder = folderOf(path);
  const std::string what = "replay state " + path + ": ";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return Error(what + "its folder " + folder + ": " + sysErrorText(errno));
  if (!S_ISDIR(st.st_mode)) return Error(what + folder + " is not a folder");
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return Error(what + "cannot write in its folder " + folder + ": " + sysErrorText(errno));
  auto othersMayWrite = [](const struct stat& s) { return (s.st_mode & (S_IWGRP | S_IWOTH)) != 0; };
  auto modeText = [](const struct stat& s) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(s.st_mode & 07777));
    return std::string(mode);
  };
  if (warnings && othersMayWrite(st))
    warnings->push_back("warning: " + what + "other users can write in its folder " + folder +
                        " (mode " + modeText(st) + "), and so put a replay state of their own in");
  struct stat fs {};
  if (::lstat(path.c_str(), &fs) == 0) {
    if (!S_ISREG(fs.st_mode) && !S_ISLNK(fs.st_mode)) return Error(what + "not a regular file");
    if (warnings && S_ISREG(fs.st_mode) && othersMayWrite(fs))
      warnings->push_back("warning: " + what + "can be written by other users (mode " +
                          modeText(fs) + "); make it writable by its owner only: chmod 600 " +
                          path);
  }
  return {};
}

std::string loadReplayState(ReplayMemory& memory, const std::string& path, LoadedState* loaded) {
  std::vector<std::string> skipped;
  auto target = [&memory](std::optional<int64_t>, uint64_t count) {
    return count == 1 ? &memory : nullptr;
  };
  std::string why = loadSections(path, target, false, loaded, &skipped);
  if (why.empty() && !skipped.empty()) {
    if (loaded) *loaded = {};
    return skipped.front();
  }
  return why;
}

Error saveReplayState(const ReplayMemories& memories, const std::string& path) {
  std::vector<Section> sections;
  for (const auto& [port, m] : memories.all())
    sections.push_back({port, {&m->served, &m->clientBlocks}});
  return saveSections(path, sections);
}

std::string loadReplayState(ReplayMemories& all, const std::string& path, LoadedState* loaded,
                            std::vector<std::string>* skipped) {
  const auto memories = all.all();
  auto target = [&](std::optional<int64_t> port, uint64_t count) -> ReplayMemory* {
    // A file of one memory (the first format's, every port's; or one port's) is taken by a
    // server of one port, whichever port it was saved for.
    if (memories.size() == 1 && count == 1) return memories.front().second;
    if (!port) return nullptr;
    for (const auto& [p, m] : memories)
      if (p == *port) return m;
    return nullptr;
  };
  std::vector<std::string> notes;
  std::string why = loadSections(path, target, true, loaded, &notes);
  if (!why.empty()) return why;
  if (!notes.empty() && notes.front() == firstFormatOfSeveralPorts) {
    if (loaded) *loaded = {};
    return notes.front();
  }
  if (skipped) *skipped = std::move(notes);
  return "";
}

}  // namespace murkwire::server
