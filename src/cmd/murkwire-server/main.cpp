// murkwire-server: start-up of the bundled tunnel server, from the command line to the accept
// loop.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "murkwire-server/server.hpp"
#include "murkwire/flags.hpp"
#include "murkwire/listener.hpp"
#include "murkwire/log.hpp"
#include "murkwire/net.hpp"
#include "murkwire/pipe.hpp"
#include "murkwire/util.hpp"

using namespace murkwire;

namespace {

// Where the password comes from when -k is not given: the environment, which other users of
// the machine cannot read, unlike the command line.
constexpr const char* passwordEnv = "MURKWIRE_PASSWORD";

[[noreturn]] void fail(const std::string& line) {
  std::cerr << line << std::endl;
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  SetLogOutput(1);

  std::string bindAddr, password, method;
  int64_t port = 0, timeout = 0;
  bool debug = false, allowPrivate = false, printVer = false;
  FlagSet flags(argc > 0 ? argv[0] : "murkwire-server");
  flags.Bool(&printVer, "version", false, "print version");
  flags.String(&bindAddr, "b", "", "bind address, listen only to this address if specified");
  flags.Int(&port, "p", 0, "server port");
  flags.String(&password, "k", "",
               "password (default: the environment variable MURKWIRE_PASSWORD)");
  flags.String(&method, "m", "aes-256-cfb", "encryption method");
  flags.Int(&timeout, "t", 300, "timeout in seconds");
  flags.Bool(&debug, "d", false, "print debug message");
  flags.Bool(&allowPrivate, "allow-private", false,
             "allow destinations in loopback, private and link-local networks");
  flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  flags.hideValues(argc, argv, {"k"});
  if (const char* env = std::getenv(passwordEnv); password.empty() && env) password = env;

  if (printVer) {
    PrintVersion();
    return 0;
  }
  if (port == 0 || password.empty()) fail("must specify server port and password");
  if (port < 0 || port > 65535) fail("invalid server port " + std::to_string(port));
  if (timeout < 0 || timeout > std::numeric_limits<int64_t>::max() / 1000000000)
    fail("invalid timeout " + std::to_string(timeout));

  auto cipher = NewCipher(method, password);
  if (cipher.err) fail("Failed generating ciphers:" + cipher.err.message());

  DebugLog dbg{debug};
  SetDebug(dbg);
  readTimeout = timeout * 1000000000;

  raiseOpenFileLimit();
  static server::Settings settings{std::move(cipher.value), allowPrivate, dbg};
  server::run(JoinHostPort(bindAddr, std::to_string(port)), settings);
}
