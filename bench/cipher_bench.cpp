// Cipher throughput: every method's encrypt and decrypt over relay-sized pieces (4108 bytes) and
// 64 KiB pieces, through Cipher on this build's backend, against OpenSSL's or libsodium's call.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "murkwire/encrypt/cipher.hpp"
#include "murkwire/encrypt/primitives.hpp"
#include "murkwire/tunnel/leakybuf.hpp"

namespace {

using namespace murkwire;

constexpr size_t pieces[] = {static_cast<size_t>(leakyBufSize), 65536};
using Bytes = std::vector<uint8_t>;

Bytes data(size_t chunk) {
  Bytes b(chunk);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

// ---------------------------------------------------------------- ours

void ours(benchmark::State& state, const std::string& method, DecOrEnc doe, size_t chunk) {
  auto tmpl = NewCipher(method, "benchmark password").value;
  auto c = tmpl->Copy();
  Iv iv = c->initEncrypt().value;
  if (doe == Decrypt && c->initDecrypt(iv.span())) state.SkipWithError("initDecrypt failed");
  Bytes src = data(chunk), dst(chunk);
  for (auto _ : state) {
    Error e = doe == Encrypt ? c->encrypt(dst, src) : c->decrypt(dst, src);
    benchmark::DoNotOptimize(e);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}

// ---------------------------------------------------------------- bare

// The library call as the methods made it before: OpenSSL's EVP in the method's own mode (CFB
// deciphering included, block after block) and libsodium's Salsa20. The OpenSSL cipher behind
// each EVP method, fetched from OpenSSL's default library context.
const char* evpName(const std::string& m) {
  static const std::map<std::string, const char*> names{
      {"aes-128-cfb", "AES-128-CFB"}, {"aes-192-cfb", "AES-192-CFB"},
      {"aes-256-cfb", "AES-256-CFB"}, {"aes-128-ctr", "AES-128-CTR"},
      {"aes-192-ctr", "AES-192-CTR"}, {"aes-256-ctr", "AES-256-CTR"},
      {"des-cfb", "DES-CFB"},         {"bf-cfb", "BF-CFB"},
      {"cast5-cfb", "CAST5-CFB"},     {"rc4-md5", "RC4"},
      {"rc4-md5-6", "RC4"},           {"chacha20", "ChaCha20"},
      {"chacha20-ietf", "ChaCha20"},
  };
  // at() throws for a name not in the map. registerAll sends every method but salsa20 here, so a
  // method added to cipherMethod() needs an entry too.
  return names.at(m);
}

void bareEvp(benchmark::State& state, const std::string& method, DecOrEnc doe, size_t chunk) {
  const cipherInfo& info = cipherMethod().at(method);
  Bytes key = evpBytesToKey("benchmark password", info.keyLen);
  Bytes iv(16, 0x42);
  if (method.starts_with("rc4")) {  // RC4 under MD5(key, then IV)
    Bytes m = key;
    m.insert(m.end(), iv.begin(), iv.begin() + info.ivLen);
    auto d = md5sum(m);
    key.assign(d.begin(), d.end());
  }
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, evpName(method), nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!cipher || !ctx) return state.SkipWithError("no such OpenSSL cipher");
  EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, doe == Encrypt, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
  EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.data(), doe == Encrypt, nullptr);

  Bytes src = data(chunk), dst(chunk);
  int outl = 0;
  for (auto _ : state) {
    int ok = doe == Encrypt
                 ? EVP_EncryptUpdate(ctx, dst.data(), &outl, src.data(), static_cast<int>(chunk))
                 : EVP_DecryptUpdate(ctx, dst.data(), &outl, src.data(), static_cast<int>(chunk));
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

void bareSalsa20(benchmark::State& state, size_t chunk) {
  Bytes key = evpBytesToKey("benchmark password", 32), nonce(8, 0x42);
  Bytes src = data(chunk), dst(chunk);
  uint64_t block = 0;
  for (auto _ : state) {
    crypto_stream_salsa20_xor_ic(dst.data(), src.data(), chunk, nonce.data(), block, key.data());
    block += (chunk + 63) / 64;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}

// ---------------------------------------------------------------- the table

struct Row {
  std::string label;  // the method and piece size, as "aes-256-cfb/4108"
  DecOrEnc doe;
};

// Collects the iteration runs' rates beside the usual console output and prints the
// ours-against-bare table (medians over repetitions) at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // With repetitions the library also reports aggregates such as mean and median; counting
      // those as samples would distort the medians taken here.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      // function_name is the registered name without suffixes for run options, so all repetitions
      // of a benchmark gather under one key.
      if (it != r.counters.end()) rates_[r.run_name.function_name].push_back(it->second.value);
    }
  }

  void printTable(const std::vector<Row>& rows) {
    std::printf(
        "\nours: the %s backend; bare: OpenSSL's EVP in the method's mode, libsodium's Salsa20\n",
        primitives::backendName());
    std::printf("%-26s %-8s %12s %12s %8s\n", "method/piece", "dir", "ours MB/s", "bare MB/s",
                "ratio");
    for (const Row& row : rows) {
      std::string dir = row.doe == Encrypt ? "encrypt" : "decrypt";
      double o = median("ours/" + dir + "/" + row.label);
      double b = median("bare/" + dir + "/" + row.label);
      if (o == 0 || b == 0) continue;
      std::printf("%-26s %-8s %12.1f %12.1f %8.3f\n", row.label.c_str(), dir.c_str(), o / 1e6,
                  b / 1e6, o / b);
    }
  }

 private:
  double median(const std::string& name) {
    auto it = rates_.find(name);
    if (it == rates_.end() || it->second.empty()) return 0;
    // Sorting a copy leaves the collected rates in run order.
    auto v = it->second;
    std::sort(v.begin(), v.end());
    // An even count averages the middle two: 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5.
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }

  std::map<std::string, std::vector<double>> rates_;
};

std::vector<Row> registerAll() {
  std::vector<Row> rows;
  auto add = [&](const std::string& label, DecOrEnc doe, std::function<void(benchmark::State&)> o,
                 std::function<void(benchmark::State&)> b) {
    std::string dir = doe == Encrypt ? "encrypt/" : "decrypt/";
    benchmark::RegisterBenchmark(("ours/" + dir + label).c_str(), o);
    benchmark::RegisterBenchmark(("bare/" + dir + label).c_str(), b);
    rows.push_back({label, doe});
  };
  for (size_t chunk : pieces) {
    for (const auto& [name, info] : cipherMethod()) {
      for (DecOrEnc doe : {Encrypt, Decrypt}) {
        std::function<void(benchmark::State&)> bare = [=](auto& s) { bareSalsa20(s, chunk); };
        if (name != "salsa20") bare = [=](auto& s) { bareEvp(s, name, doe, chunk); };
        add(
            name + "/" + std::to_string(chunk), doe, [=](auto& s) { ours(s, name, doe, chunk); },
            bare);
      }
    }
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  // The bare calls use OpenSSL's default context, with the legacy ciphers made available, and
  // libsodium's fastest Salsa20 (which the gcrypt build's library would not pick otherwise).
  if (sodium_init() < 0) return 1;
  OSSL_PROVIDER_load(nullptr, "default");
  OSSL_PROVIDER_load(nullptr, "legacy");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<Row> rows = registerAll();
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printTable(rows);
  benchmark::Shutdown();
  return 0;
}
