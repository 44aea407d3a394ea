// Start-up through the real program: exit statuses, the exact standard-error texts, the
// version line, the configuration-file fallback, the listen line and listen failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "murkwire/version.hpp"
#include "support/process.hpp"

namespace {

using murkwire::testing::Process;
namespace fs = std::filesystem;

// argument zero for runs that must not look for a configuration file beside the program
const std::string kBareName = "murkwire-local";

std::string usageOf(const std::string& argv0) {
  return "Usage of " + argv0 +
         ":\n"
         "  -b string\n"
         "    \tlocal address, listen only to this address if specified\n"
         "  -c string\n"
         "    \tspecify config file (default \"config.json\")\n"
         "  -d\tprint debug message\n"
         "  -k string\n"
         "    \tpassword\n"
         "  -l int\n"
         "    \tlocal socks5 proxy port\n"
         "  -m string\n"
         "    \tencryption method, default: aes-256-cfb\n"
         "  -p int\n"
         "    \tserver port\n"
         "  -s string\n"
         "    \tserver address\n"
         "  -t int\n"
         "    \ttimeout in seconds (default 300)\n"
         "  -u string\n"
         "    \tmurkwire URI\n"
         "  -version\n"
         "    \tprint version\n";
}

// The messages of main-log lines, each checked for its "YYYY/MM/DD HH:MM:SS " header.
std::vector<std::string> logMessages(const std::string& out) {
  static const std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> msgs;
  size_t pos = 0;
  for (size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    std::string l = out.substr(pos, nl - pos);
    std::smatch m;
    if (std::regex_match(l, m, line)) {
      msgs.push_back(m[1]);
    } else {
      ADD_FAILURE() << "not a main-log line: " << l;
    }
  }
  EXPECT_EQ(pos, out.size()) << "unterminated output: " << out.substr(pos);
  return msgs;
}

// A loopback socket bound to a port chosen by the system, listening unless told otherwise.
struct HeldPort {
  int fd = -1;
  int port = 0;
  explicit HeldPort(bool listening = true) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (listening) listen(fd, 16);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~HeldPort() { close(fd); }
};

// A port that was free a moment ago.
int freePort() { return HeldPort(false).port; }

bool connects(int port, int family = AF_INET) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    sa.sin6_addr = in6addr_loopback;
    ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  close(fd);
  return ok;
}

bool haveIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Each test runs the program in an empty working directory of its own, so that no
// config.json is read by default.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/murkwire-startup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Process> start(const std::vector<std::string>& args,
                                 const std::string& argv0 = kBareName) {
    return std::make_unique<Process>(MURKWIRE_LOCAL_BIN, args, dir_, argv0);
  }
  std::string writeFile(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // The configuration file reader is present (not the stand-in that finds no file at all).
  bool configReaderPresent() {
    auto p = start({"-c", writeFile("probe.json", "{")});
    p->wait();
    return p->err().starts_with("error reading ");
  }
  // Waits for the listen line and returns the process, still running.
  std::unique_ptr<Process> startListening(const std::vector<std::string>& args,
                                          const std::string& listenAddr) {
    auto p = start(args);
    EXPECT_TRUE(p->waitForOutput("starting local socks5 server at " + listenAddr + " ...\n"))
        << "out: " << p->out() << "\nerr: " << p->err();
    return p;
  }

  std::string dir_;
};

TEST_F(Startup, VersionLine) {
  auto p = start({"-version"});
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->out(), std::string("murkwire version ") + murkwire::versionText + "\n");
  EXPECT_EQ(p->err(), "");
}

TEST_F(Startup, FaultyURIWinsOverVersion) {
  auto p = start({"-version", "-u", "mw://!!!"});
  EXPECT_EQ(p->wait(), 1);
  auto msgs = logMessages(p->out());
  ASSERT_EQ(msgs.size(), 1u) << p->out();
  EXPECT_TRUE(msgs[0].starts_with("invalid URI: ")) << msgs[0];
  EXPECT_EQ(p->err(), usageOf(kBareName));
}

TEST_F(Startup, HelpPrintsUsageOnly) {
  for (const char* arg : {"-h", "-help", "--h", "--help"}) {
    auto p = start({"-k", "x", arg, "-x"});
    EXPECT_EQ(p->wait(), 2) << arg;
    EXPECT_EQ(p->err(), usageOf(kBareName)) << arg;
    EXPECT_EQ(p->out(), "") << arg;
  }
  // The usage names argument zero as given.
  auto p = start({"-h"}, "/opt/proxy/murkwire-local");
  EXPECT_EQ(p->wait(), 2);
  EXPECT_EQ(p->err(), usageOf("/opt/proxy/murkwire-local"));
}

TEST_F(Startup, FaultyOptionsGiveTheirLineThenUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-version", "--x=1"}, "flag provided but not defined: -x"},
      {{"---p"}, "bad flag syntax: ---p"},
      {{"-p", "abc"}, "invalid value \"abc\" for flag -p: parse error"},
      {{"-p"}, "flag needs an argument: -p"},
      {{"-l", ""}, "invalid value \"\" for flag -l: parse error"},
      {{"-t="}, "invalid value \"\" for flag -t: parse error"},
      {{"-l", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -l: value out of range"},
      {{"-p", "\xff\x01\xc3\xa9"}, "invalid value \"\\xff\\x01\xc3\xa9\" for flag -p: parse error"},
      {{"-d=maybe"}, "invalid boolean value \"maybe\" for -d: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
  };
  for (const auto& [args, line] : cases) {
    auto p = start(args);
    EXPECT_EQ(p->wait(), 2) << line;
    EXPECT_EQ(p->err(), line + "\n" + usageOf(kBareName));
    EXPECT_EQ(p->out(), "") << line;
  }
}

TEST_F(Startup, IncompleteSingleServerSettings) {
  const std::string line = "must specify server address, password and both server/local port\n";
  const std::vector<std::string> cases[] = {
      {},
      {"-p", "853", "-l", "1080", "-k", "x"},  // no server
      {"-s", "", "-p", "853", "-l", "1080", "-k", "x"},
      {"-s", "127.0.0.1", "-l", "1080", "-k", "x"},  // no server port
      {"-s", "127.0.0.1", "-p", "853", "-k", "x"},   // no local port
      {"-s", "127.0.0.1", "-p", "853", "-l", "1080"},
      // -d takes no value: "false" ends the options, so -l is never read.
      {"-s", "127.0.0.1", "-p", "853", "-k", "x", "-d", "false", "-l", "1080"},
  };
  for (const auto& args : cases) {
    auto p = start(args);
    EXPECT_EQ(p->wait(), 1) << ::testing::PrintToString(args);
    EXPECT_EQ(p->err(), line) << ::testing::PrintToString(args);
    EXPECT_EQ(p->out(), "") << ::testing::PrintToString(args);
  }
}

TEST_F(Startup, TenThousandArguments) {
  std::vector<std::string> args(10000, "-k=secret");
  auto p = start(args);
  EXPECT_EQ(p->wait(), 1);
  EXPECT_EQ(p->err(), "must specify server address, password and both server/local port\n");

  std::vector<std::string> bad(9999, "-d");
  bad.push_back("-\xfe");
  auto q = start(bad);
  EXPECT_EQ(q->wait(), 2);
  EXPECT_EQ(q->err(), "flag provided but not defined: -\xfe\n" + usageOf(kBareName));
}

TEST_F(Startup, ConfigFileFallbackBesideTheProgram) {
  auto p = start({}, "/some//dir/./murkwire-local");
  EXPECT_EQ(p->wait(), 1);
  EXPECT_EQ(
      logMessages(p->out()),
      std::vector<std::string>{"config.json not found, try config file /some/dir/config.json"});
  // Also for a file named by -c.
  auto q = start({"-c", "other.json"}, "/some/dir/sub/../murkwire-local");
  EXPECT_EQ(q->wait(), 1);
  EXPECT_EQ(
      logMessages(q->out()),
      std::vector<std::string>{"other.json not found, try config file /some/dir/config.json"});
  // Started from the working directory or by a bare name: no fallback, no line.
  for (const char* argv0 : {"./murkwire-local", "murkwire-local"}) {
    auto r = start({}, argv0);
    EXPECT_EQ(r->wait(), 1) << argv0;
    EXPECT_EQ(r->out(), "") << argv0;
  }
}

// The password, given alone or inside the URI, is overwritten in the running program's argument
// memory, so that other users cannot read it through ps; the program still uses it.
TEST_F(Startup, PasswordIsNotLeftInTheCommandLine) {
  const std::string secret = "Cmd1ineSecret";
  const std::string uri = "mw://YWVzLTI1Ni1jZmI6Q21kMWluZVNlY3JldEAxMjcuMC4wLjE6ODUz";  // base64
  ASSERT_EQ(uri.find(secret), std::string::npos);
  const std::vector<std::vector<std::string>> forms = {
      {"-s", "127.0.0.1", "-p", "853", "-k", secret},
      {"-s", "127.0.0.1", "-p", "853", "--k=" + secret},
      {"-u", uri},
      {"-d", "--u=" + uri.substr(5)},
  };
  for (const auto& form : forms) {
    int port = freePort();
    std::vector<std::string> args = form;
    args.insert(args.end(), {"-b", "127.0.0.1", "-l", std::to_string(port)});
    auto p = startListening(args, "127.0.0.1:" + std::to_string(port));
    std::ifstream f("/proc/" + std::to_string(p->pid()) + "/cmdline", std::ios::binary);
    const std::string cmdline(std::istreambuf_iterator<char>(f), {});
    ASSERT_NE(cmdline.find("127.0.0.1"), std::string::npos) << "cmdline unreadable";
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("Q21kMWluZVNlY3JldE"), std::string::npos) << cmdline;
    p->kill();
  }
}

TEST_F(Startup, ListensOnThePortInEveryIntegerForm) {
  int port = freePort();
  char hex[32], oct[32];
  snprintf(hex, sizeof hex, "0x%x", port);
  snprintf(oct, sizeof oct, "0%o", port);
  for (std::string form : {std::to_string(port), std::string(hex), std::string(oct)}) {
    // The listen line shows the port in decimal, whatever form it was given in.
    auto p =
        startListening({"-s", "127.0.0.1", "-p", "853", "-k", "x", "-b", "127.0.0.1", "-l", form},
                       "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(connects(port)) << form;
    EXPECT_EQ(p->err(), "") << form;
    p->kill();
  }
}

TEST_F(Startup, OptionsEndAtTheWordAfterASwitch) {
  int port = freePort();
  auto p = startListening({"-s", "127.0.0.1", "-p", "853", "-k", "x", "-b", "127.0.0.1", "-l",
                           std::to_string(port), "-d", "false", "-l", "1"},
                          "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(connects(port));
}

TEST_F(Startup, BracketedIPv6Listens) {
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  int port = freePort();
  auto p = startListening(
      {"-s", "127.0.0.1", "-p", "853", "-k", "x", "-b", "[::1]", "-l", std::to_string(port)},
      "[::1]:" + std::to_string(port));
  EXPECT_TRUE(connects(port, AF_INET6));
}

TEST_F(Startup, ListenFailuresAreFatal) {
  HeldPort held;
  const std::string port = std::to_string(held.port);
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {"::1", "listen tcp: address ::1:" + port + ": too many colons in address"},
  };
  for (const auto& [host, line] : cases) {
    auto p = start({"-s", "127.0.0.1", "-p", "853", "-k", "x", "-b", host, "-l", port});
    EXPECT_EQ(p->wait(), 1) << host;
    EXPECT_EQ(logMessages(p->out()),
              (std::vector<std::string>{"available remote server 127.0.0.1:853", line}));
    EXPECT_EQ(p->err(), "") << host;
  }
  auto p = start({"-s", "127.0.0.1", "-p", "853", "-k", "x", "-b", "127.0.0.1", "-l", "70000"});
  EXPECT_EQ(p->wait(), 1);
  EXPECT_EQ(logMessages(p->out()),
            (std::vector<std::string>{"available remote server 127.0.0.1:853",
                                      "listen tcp: address 70000: invalid port"}));
}

TEST_F(Startup, ServerListModeWarnsWithoutValues) {
  if (!configReaderPresent()) GTEST_SKIP() << "needs the configuration file reader";
  int port = freePort();
  std::string cfg = writeFile("list.json", R"({"server_password": [["127.0.0.1:853", "filepw", "aes-256-cfb"]],
      "local_address": "127.0.0.1", "local_port": )" +
                                               std::to_string(port) + "}");
  auto p = start({"-c", cfg, "-k", "cmdsecret"});
  EXPECT_TRUE(p->waitForOutput("starting local socks5 server at 127.0.0.1:" + std::to_string(port) +
                               " ...\n"))
      << p->out();
  EXPECT_EQ(p->err(), "given server_password, ignore server, server_port and password option:\n");
  EXPECT_EQ(p->out().find("secret"), std::string::npos);
  EXPECT_EQ(p->out().find("filepw"), std::string::npos);
}

TEST_F(Startup, ServerListModeNeedsLocalPort) {
  if (!configReaderPresent()) GTEST_SKIP() << "needs the configuration file reader";
  std::string cfg = writeFile("list.json", R"({"server_password": [["127.0.0.1:853", "pw"]]})");
  auto p = start({"-c", cfg});
  EXPECT_EQ(p->wait(), 1);
  EXPECT_EQ(p->err(), "must specify local port\n");
}

TEST_F(Startup, EmptyServerListInFileIsIncomplete) {
  if (!configReaderPresent()) GTEST_SKIP() << "needs the configuration file reader";
  std::string cfg = writeFile(
      "empty.json", R"({"server": [], "server_port": 853, "local_port": 1080, "password": "pw"})");
  auto p = start({"-c", cfg});
  EXPECT_EQ(p->wait(), 1);
  EXPECT_EQ(p->err(), "must specify server address, password and both server/local port\n");
}

}  // namespace
