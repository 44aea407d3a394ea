// murkwire-server's password stays out of sight of other users: its -k value is blanked in the
// process's command line once parsed, and the environment can carry it instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/origin.hpp"
#include "support/programs.hpp"
#include "support/tunnel_client.hpp"

using namespace murkwire::testing;

namespace {

std::string cmdlineOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Starts the server with the arguments that args builds around its port.
std::unique_ptr<Process> startWith(const std::function<std::vector<std::string>(std::string)>& args,
                                   uint16_t* port) {
  return startOnFreePort(
      MURKWIRE_SERVER_BIN, [&](uint16_t p) { return args(std::to_string(p)); }, serverReady, port);
}

// True when a client with password reaches the echo origin through the server on port.
bool echoesThrough(uint16_t port, const std::string& password, const EchoOrigin& echo) {
  TunnelPeer p(Socket::connectTo(port), "aes-256-cfb", password);
  if (!p.ok()) return false;
  Bytes first = socksRequestIPv4("127.0.0.1", echo.port());
  first.erase(first.begin(), first.begin() + 3);  // the address header behind VER CMD RSV
  const Bytes ping = {'p', 'i', 'n', 'g'};
  first.insert(first.end(), ping.begin(), ping.end());
  return p.send(first) && p.recvPlain(ping.size()) == ping;
}

struct PasswordForm {
  const char* name;
  std::vector<std::string> before, after;  // around "-p PORT"; the password is "@"
};
void PrintTo(const PasswordForm& f, std::ostream* os) { *os << f.name; }

class PasswordHidden : public ::testing::TestWithParam<PasswordForm> {};

TEST_P(PasswordHidden, FromCommandLineAndStillUsed) {
  const PasswordForm& f = GetParam();
  EchoOrigin echo;
  const std::string password = randomPassword();
  auto fill = [&](std::vector<std::string> v) {
    for (auto& a : v)
      if (auto at = a.find('@'); at != std::string::npos) a.replace(at, 1, password);
    return v;
  };
  uint16_t port = 0;
  auto server = startWith(
      [&](std::string p) {
        auto v = fill(f.before);
        v.insert(v.end(), {"-b", "127.0.0.1", "-p", p, "-allow-private"});
        auto after = fill(f.after);
        v.insert(v.end(), after.begin(), after.end());
        return v;
      },
      &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();

  std::string cmdline = cmdlineOf(server->pid());
  ASSERT_NE(cmdline.find("127.0.0.1"), std::string::npos) << "cmdline unreadable";
  EXPECT_EQ(cmdline.find(password), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(password.substr(3)), std::string::npos) << cmdline;
  EXPECT_TRUE(echoesThrough(port, password, echo)) << server->out();
  EXPECT_EQ(server->out().find(password), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PasswordHidden,
    ::testing::Values(PasswordForm{"Separate", {"-k", "@"}, {}},
                      PasswordForm{"Inline", {"-k=@"}, {"-d"}},
                      PasswordForm{"TwoDashes", {"-d", "--k", "@"}, {"-t", "60"}},
                      PasswordForm{"TwoDashesInline", {"-t=60", "--k=@"}, {}},
                      // The last -k counts; the earlier one is blanked as well.
                      PasswordForm{"Repeated", {"-k", "@-old"}, {"-k", "@"}},
                      // A value that looks like an option is still the password.
                      PasswordForm{"AfterMethod", {"-m", "aes-256-cfb", "-k", "@"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without -k the password comes from MURKWIRE_PASSWORD; -k wins over it.
TEST(ServerPassword, FromTheEnvironment) {
  EchoOrigin echo;
  const std::string password = randomPassword();
  setenv("MURKWIRE_PASSWORD", password.c_str(), 1);
  uint16_t port = 0;
  auto server = startWith(
      [](std::string p) {
        return std::vector<std::string>{"-b", "127.0.0.1", "-p", p, "-allow-private"};
      },
      &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  EXPECT_TRUE(echoesThrough(port, password, echo)) << server->out();

  const std::string other = randomPassword();
  uint16_t port2 = 0;
  auto withK = startWith(
      [&](std::string p) {
        return std::vector<std::string>{"-b", "127.0.0.1", "-p", p, "-k", other, "-allow-private"};
      },
      &port2);
  ASSERT_TRUE(withK->running()) << withK->out() << withK->err();
  EXPECT_TRUE(echoesThrough(port2, other, echo)) << withK->out();

  // An empty variable is no password.
  setenv("MURKWIRE_PASSWORD", "", 1);
  Process none(MURKWIRE_SERVER_BIN, {"-p", "8388"});
  EXPECT_EQ(none.wait(), 1);
  EXPECT_EQ(none.err(), "must specify server port and password\n");
  unsetenv("MURKWIRE_PASSWORD");
}

}  // namespace
