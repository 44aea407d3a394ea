// Both programs refuse at start a method whose cipher cannot be built: with OpenSSL's module
// directory pointed at an empty one, the legacy provider is missing and its methods with it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "murkwire/encrypt/primitives.hpp"
#include "support/net_helpers.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"

using namespace murkwire::testing;
using murkwire::primitives::Algo;
using murkwire::primitives::needsLegacyProvider;

namespace {

// Sets an environment variable for the programs this test starts, and puts it back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The methods whose cipher OpenSSL keeps in its legacy provider, and whether this build takes
// that cipher from OpenSSL (a build may take it from another library).
const std::vector<std::pair<std::string, Algo>> legacyMethods{{"des-cfb", Algo::descfb},
                                                              {"bf-cfb", Algo::bfcfb},
                                                              {"cast5-cfb", Algo::cast5cfb},
                                                              {"rc4-md5", Algo::rc4},
                                                              {"rc4-md5-6", Algo::rc4}};

// murkwire-local in an empty working directory (no configuration file) with method m.
std::unique_ptr<Process> startLocal(const TempDir& dir, const std::string& m) {
  uint16_t port = 0;
  return startOnFreePort(
      MURKWIRE_LOCAL_BIN,
      [&](uint16_t p) {
        return std::vector<std::string>{"-s", "127.0.0.1", "-p", "853", "-l", std::to_string(p),
                                        "-k", "x",         "-m", m};
      },
      localReady, &port, dir.path(), "murkwire-local");
}

std::string refusal(const std::string& m) {
  return "Failed generating ciphers:" + m + ": OpenSSL legacy provider not available: [^\n]+";
}

TEST(LegacyProvider, MissingItRefusesItsMethodsAtStart) {
  TempDir dir, modules;
  ScopedEnv env("OPENSSL_MODULES", modules.path());
  for (const auto& [m, algo] : legacyMethods) {
    SCOPED_TRACE(m);
    if (!needsLegacyProvider(algo)) {  // from another library: starts without the provider
      auto local = startLocal(dir, m);
      EXPECT_TRUE(local->waitForOutput("starting local socks5 server at ")) << local->out();
      continue;
    }
    auto local = startLocal(dir, m);
    EXPECT_EQ(local->wait(5s), 1);
    EXPECT_TRUE(std::regex_match(
        local->out(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + refusal(m) + "\n")))
        << local->out();
    EXPECT_EQ(local->err(), "");

    Process server(MURKWIRE_SERVER_BIN, {"-p", std::to_string(freePort()), "-k", "x", "-m", m});
    EXPECT_EQ(server.wait(5s), 1);
    EXPECT_TRUE(std::regex_match(server.err(), std::regex(refusal(m) + "\n"))) << server.err();
  }
  // The default provider is built in: its methods still start.
  for (const std::string m : {"aes-256-cfb", "chacha20-ietf", "salsa20"}) {
    auto local = startLocal(dir, m);
    EXPECT_TRUE(local->waitForOutput("starting local socks5 server at ")) << m << local->out();
  }
}

// The same methods start where the provider is there, so the refusal above is its absence.
TEST(LegacyProvider, PresentItsMethodsStart) {
  TempDir dir;
  for (const auto& [m, algo] : legacyMethods) {
    auto local = startLocal(dir, m);
    EXPECT_TRUE(local->waitForOutput("starting local socks5 server at ")) << m << local->out();
  }
}

}  // namespace
