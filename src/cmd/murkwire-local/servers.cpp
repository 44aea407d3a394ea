// The server table: built once from the configuration, then read by every connection, which
// walks it in order and passes over recently failed servers at random.
#include "murkwire-local/servers.hpp"

#include <map>
#include <mutex>
#include <random>
#include <utility>

#include "murkwire/base/log.hpp"
#include "murkwire/net/hostport.hpp"

namespace murkwire::local {

namespace {

std::mutex randMutex;
std::mt19937_64 randGen;  // seeded by start-up

}  // namespace

void seedRand(int64_t seed) {
  std::lock_guard<std::mutex> lock(randMutex);
  randGen.seed(static_cast<uint64_t>(seed));
}

int64_t randIntn(int64_t n) {
  if (n <= 0) return 0;
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  std::lock_guard<std::mutex> lock(randMutex);
  return dist(randGen);
}

bool hasPort(const std::string& s) {
  auto r = SplitHostPort(s);
  return !r.err && !r.value.port.empty();
}

Result<ServerTable> buildServerTable(const Config& config) {
  Result<ServerTable> out;
  auto& entries = out.value.srvCipher;
  auto fail = [&out](std::string line) {
    out.err = Error(std::move(line));
    return std::move(out);
  };
  auto add = [&entries](std::string server, std::shared_ptr<const Cipher> cipher) {
    entries.push_back(
        std::make_shared<ServerCipher>(ServerCipher{std::move(server), std::move(cipher)}));
  };

  if (config.ServerPassword.empty()) {
    // One method and password for every server; ServerPort fills in missing ports.
    auto [cipher, err] = NewCipher(config.Method, config.Password);
    if (err) return fail("Failed generating ciphers:" + err.message());
    std::shared_ptr<const Cipher> shared = std::move(cipher);
    auto [list, listErr] = config.GetServerArray();
    if (listErr) return fail(listErr.message());
    const std::string port = std::to_string(config.ServerPort);
    for (const std::string& s : list.value_or(std::vector<std::string>{})) {
      if (hasPort(s)) {
        LogPrintln("ignore server_port option for server", s);
        add(s, shared);
      } else {
        add(JoinHostPort(s, port), shared);
      }
    }
  } else {
    // Each entry is address, password and optional method; equal pairs share one cipher.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<const Cipher>> cipherCache;
    for (const auto& entry : config.ServerPassword) {
      // Only the address may appear in the line: the other items hold the password.
      if (entry.size() != 2 && entry.size() != 3) {
        return fail("server " + (entry.empty() ? std::string() : entry[0]) + " syntax error\n");
      }
      const std::string& server = entry[0];
      const std::string& passwd = entry[1];
      const std::string encmethod = entry.size() == 3 ? entry[2] : "";
      if (!hasPort(server)) return fail("no port for server " + server + "\n");
      auto key = std::make_pair(encmethod, passwd);
      auto it = cipherCache.find(key);
      if (it == cipherCache.end()) {
        auto [cipher, err] = NewCipher(encmethod, passwd);
        if (err) return fail("Failed generating ciphers:" + err.message());
        it = cipherCache.emplace(std::move(key), std::move(cipher)).first;
      }
      add(server, it->second);
    }
  }

  out.value.failCnt = std::vector<std::atomic<int64_t>>(entries.size());
  for (const auto& se : entries) LogPrintln("available remote server", se->server);
  return out;
}

ServerTable parseServerConfig(const Config& config) {
  auto built = buildServerTable(config);
  if (built.err) LogFatal(built.err.message());
  return std::move(built.value);
}

bool skipServer(int64_t c) { return c > 0 && randIntn(c + 20) != 0; }

asio::awaitable<Result<std::shared_ptr<Conn>>> ServerTable::connectToServer(
    size_t serverId, std::span<const uint8_t> rawaddr, const std::string& addr) {
  const ServerCipher& se = *srvCipher[serverId];
  std::atomic<int64_t>& fails = failCnt[serverId];
  auto ex = co_await asio::this_coro::executor;
  auto [remote, err] = co_await DialWithRawAddr(ex, rawaddr, se.server, se.cipher->Copy());
  if (err) {
    LogPrintln("error connecting to murkwire server:", err);
    // A plain load and store: a raise lost to a concurrent one only steers the skipping, and
    // the counter never passes the cap.
    int64_t c = fails.load(std::memory_order_relaxed);
    if (c < maxFailCnt) fails.store(c + 1, std::memory_order_relaxed);
    co_return Result<std::shared_ptr<Conn>>{nullptr, err};
  }
  if (debug) debug.Printf("connected to " + addr + " via " + se.server + "\n");
  fails.store(0, std::memory_order_relaxed);
  co_return Result<std::shared_ptr<Conn>>{std::move(remote), {}};
}

asio::awaitable<Result<std::shared_ptr<Conn>>> ServerTable::createServerConn(
    std::span<const uint8_t> rawaddr, const std::string& addr) {
  const size_t n = srvCipher.size();
  std::vector<size_t> skipped;
  Error last;
  for (size_t i = 0; i < n; ++i) {
    if (skipServer(failCnt[i].load(std::memory_order_relaxed))) {
      skipped.push_back(i);
      continue;
    }
    auto r = co_await connectToServer(i, rawaddr, addr);
    if (!r.err) co_return r;
    last = r.err;
  }
  // The servers passed over get their chance only when every other attempt has failed.
  for (size_t i : skipped) {
    auto r = co_await connectToServer(i, rawaddr, addr);
    if (!r.err) co_return r;
    last = r.err;
  }
  if (!last) last = Error("no murkwire server configured");  // start-up never allows this
  co_return Result<std::shared_ptr<Conn>>{nullptr, last};
}

}  // namespace murkwire::local
