// Start-up through the real program: exit statuses, the exact standard-error texts, the
// version line, the configuration-file fallback, the listen line and listen failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "murkwire/base/version.hpp"
#include "support/programs.hpp"

namespace {

using namespace murkwire::testing;

// argument zero for runs that must not look for a configuration file beside the program
const std::string bareProgramName = "murkwire-local";

// Tests compare standard error with this text byte for byte, so an option that is added, renamed
// or reworded in the program needs the same change here. The text ends in a newline, and callers
// put a fault line and its own newline in front of it.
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
  // pos stands just past the last newline found. For "a\nb" the loop takes "a" and stops with pos
  // 2 while the size is 3, which the check after the loop reports. Empty output gives an empty
  // list and no failure.
  for (size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    std::string l = out.substr(pos, nl - pos);
    std::smatch m;
    if (std::regex_match(l, m, line)) {
      msgs.push_back(m[1]);
    } else {
      // The failure is not fatal, so the remaining lines are still checked. The faulty line is
      // left out of the result, so a caller's comparison may fail as well.
      ADD_FAILURE() << "not a main-log line: " << l;
    }
  }
  EXPECT_EQ(pos, out.size()) << "unterminated output: " << out.substr(pos);
  return msgs;
}

// Each test runs the program in an empty working directory of its own, so that no
// config.json is read by default.
class Startup : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no program is started without a
  // directory of its own.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // The default argument zero has no directory part, so the program logs no fallback line. Tests
  // that expect empty standard output depend on that.
  std::unique_ptr<Process> start(const std::vector<std::string>& args,
                                 const std::string& argv0 = bareProgramName) {
    return std::make_unique<Process>(MURKWIRE_LOCAL_BIN, args, dir_, argv0);
  }
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before a program is told to read it. A second call with the same name replaces the
  // content.
  std::string writeFile(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // Starts on a free port (*port), given to args; waits for the listen line on host:port and
  // returns the process, still running.
  std::unique_ptr<Process> startListening(
      const std::function<std::vector<std::string>(uint16_t)>& args, const std::string& host,
      uint16_t* port) {
    // The port is not known to the caller beforehand, so args is a function that builds the
    // argument list from it. *port must be filled in here, because the expected listen line below
    // is made from it.
    auto p = startOnFreePort(MURKWIRE_LOCAL_BIN, args, localReady, port, dir_, bareProgramName);
    // This is an EXPECT because an ASSERT can't be used in a function that returns a value. The
    // process is returned even after a failure, and the test goes on with it.
    EXPECT_TRUE(p->waitForOutput("starting local socks5 server at " + host + ":" +
                                 std::to_string(*port) + " ...\n"))
        << "out: " << p->out() << "\nerr: " << p->err();
    return p;
  }

  // Members are initialised in the order of their declaration, and dir_ reads tmp_.path(), so tmp_
  // has to stay above it.
  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(Startup, VersionLine) {
  auto p = start({"-version"});
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->out(), std::string("murkwire version ") + murkwire::versionText + "\n");
  EXPECT_EQ(p->err(), "");
}

// The version line would have no log header and would fail logMessages, so one good message proves
// that it was not printed. The status is 1, unlike the 2 of a fault in the option syntax, although
// the usage text follows in both cases.
TEST_F(Startup, FaultyURIWinsOverVersion) {
  auto p = start({"-version", "-u", "mw://!!!"});
  EXPECT_EQ(p->wait(), 1);
  auto msgs = logMessages(p->out());
  ASSERT_EQ(msgs.size(), 1u) << p->out();
  EXPECT_TRUE(msgs[0].starts_with("invalid URI: ")) << msgs[0];
  EXPECT_EQ(p->err(), usageOf(bareProgramName));
}

// The undefined -x behind the help option shows that parsing stops at the help option: had it gone
// on, a "flag provided but not defined" line would stand before the usage.
TEST_F(Startup, HelpPrintsUsageOnly) {
  for (const char* arg : {"-h", "-help", "--h", "--help"}) {
    auto p = start({"-k", "x", arg, "-x"});
    EXPECT_EQ(p->wait(), 2) << arg;
    EXPECT_EQ(p->err(), usageOf(bareProgramName)) << arg;
    EXPECT_EQ(p->out(), "") << arg;
  }
  // The usage names argument zero as given.
  auto p = start({"-h"}, "/opt/proxy/murkwire-local");
  EXPECT_EQ(p->wait(), 2);
  EXPECT_EQ(p->err(), usageOf("/opt/proxy/murkwire-local"));
}

TEST_F(Startup, FaultyOptionsGiveTheirLineThenUsage) {
  // The message names an option with one dash and without its value, so --x=1 is reported as -x.
  // An empty value is a parse error whether it is a separate word or follows "=". A number beyond
  // 64 bits gets its own text. In a quoted value the bytes ff and 01 come out as escapes, while
  // the valid UTF-8 pair c3 a9 is passed through unchanged.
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
    EXPECT_EQ(p->err(), line + "\n" + usageOf(bareProgramName));
    EXPECT_EQ(p->out(), "") << line;
  }
}

// Every case ends with status 1 and this one line, without the usage text, since the options
// themselves are well formed. An empty -s counts the same as none.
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
  // Status 1 with the incomplete-settings line means that all 10000 options were accepted and
  // parsing reached the end.
  std::vector<std::string> args(10000, "-k=secret");
  auto p = start(args);
  EXPECT_EQ(p->wait(), 1);
  EXPECT_EQ(p->err(), "must specify server address, password and both server/local port\n");

  std::vector<std::string> bad(9999, "-d");
  // The only faulty option is the last of 10000, so the error proves that the parser got that far.
  // Its byte fe appears raw in the message, whereas an invalid option value is quoted and escaped.
  bad.push_back("-\xfe");
  auto q = start(bad);
  EXPECT_EQ(q->wait(), 2);
  EXPECT_EQ(q->err(), "flag provided but not defined: -\xfe\n" + usageOf(bareProgramName));
}

TEST_F(Startup, ConfigFileFallbackBesideTheProgram) {
  // The directory of argument zero is cleaned before use: the double slash and the "." disappear
  // here, and "sub/.." does in the next run. The file name tried there is config.json, even when
  // -c named another. The run then still ends with status 1.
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
  // The secret can't be seen in the URI as plain text, so looking for the secret alone would not
  // notice a URI left in memory. The search for a piece of the URI further down covers that.
  ASSERT_EQ(uri.find(secret), std::string::npos);
  const std::vector<std::vector<std::string>> forms = {
      {"-s", "127.0.0.1", "-p", "853", "-k", secret},
      {"-s", "127.0.0.1", "-p", "853", "--k=" + secret},
      {"-u", uri},
      {"-d", "--u=" + uri.substr(5)},
  };
  for (const auto& form : forms) {
    uint16_t port = 0;
    auto p = startListening(
        [&](uint16_t port) {
          std::vector<std::string> args = form;
          args.insert(args.end(), {"-b", "127.0.0.1", "-l", std::to_string(port)});
          return args;
        },
        "127.0.0.1", &port);
    // startListening has already seen the listen line, so the arguments are read once start-up is
    // over. The file separates them with NUL bytes, which std::string holds and searches like
    // others.
    std::ifstream f("/proc/" + std::to_string(p->pid()) + "/cmdline", std::ios::binary);
    const std::string cmdline(std::istreambuf_iterator<char>(f), {});
    ASSERT_NE(cmdline.find("127.0.0.1"), std::string::npos) << "cmdline unreadable";
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("Q21kMWluZVNlY3JldE"), std::string::npos) << cmdline;
    p->kill();
  }
}

TEST_F(Startup, ListensOnThePortInEveryIntegerForm) {
  for (const char* format : {"%u", "0x%x", "0%o"}) {
    // The listen line shows the port in decimal, whatever form it was given in.
    uint16_t port = 0;
    auto p = startListening(
        [&](uint16_t port) {
          char form[32];
          // Port 1080 would be passed as 1080, 0x438 or 02070. The longest form, 0177777 for port
          // 65535, fits the buffer easily.
          snprintf(form, sizeof form, format, unsigned{port});
          return std::vector<std::string>{"-s", "127.0.0.1", "-p",        "853", "-k",
                                          "x",  "-b",        "127.0.0.1", "-l",  form};
        },
        "127.0.0.1", &port);
    EXPECT_TRUE(Socket::connectTo(port).ok()) << format;
    EXPECT_EQ(p->err(), "") << format;
    p->kill();
  }
}

// If the last two words were read, -l 1 would replace the free port and the expected listen line
// would not appear.
TEST_F(Startup, OptionsEndAtTheWordAfterASwitch) {
  uint16_t port = 0;
  auto p = startListening(
      [](uint16_t port) {
        return std::vector<std::string>{"-s", "127.0.0.1", "-p",        "853", "-k",
                                        "x",  "-b",        "127.0.0.1", "-l",  std::to_string(port),
                                        "-d", "false",     "-l",        "1"};
      },
      "127.0.0.1", &port);
  EXPECT_TRUE(Socket::connectTo(port).ok());
}

TEST_F(Startup, BracketedIPv6Listens) {
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  uint16_t port = 0;
  auto p = startListening(
      [](uint16_t port) {
        return std::vector<std::string>{"-s", "127.0.0.1", "-p",    "853", "-k",
                                        "x",  "-b",        "[::1]", "-l",  std::to_string(port)};
      },
      "[::1]", &port);
  EXPECT_TRUE(Socket::connectTo(port, true).ok());
}

// The held socket makes the first bind fail. An unbracketed ::1 is refused as an address, so the
// busy port plays no part there. Each run first logs the available server, then the fatal line,
// both on standard output.
TEST_F(Startup, ListenFailuresAreFatal) {
  uint16_t held = 0;
  const int heldFd = listenLoopback(&held);
  ASSERT_GE(heldFd, 0);
  const std::string port = std::to_string(held);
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
  close(heldFd);
  // 70000 is a valid integer for the option parser, so it is refused only at the listen step, as
  // it is above 65535.
  auto p = start({"-s", "127.0.0.1", "-p", "853", "-k", "x", "-b", "127.0.0.1", "-l", "70000"});
  EXPECT_EQ(p->wait(), 1);
  EXPECT_EQ(logMessages(p->out()),
            (std::vector<std::string>{"available remote server 127.0.0.1:853",
                                      "listen tcp: address 70000: invalid port"}));
}

TEST_F(Startup, ServerListModeWarnsWithoutValues) {
  uint16_t port = 0;
  auto p = startListening(
      [&](uint16_t port) {
        // The port is passed in the file instead of with -l, so the file has to be written inside
        // the callback, once the port is known.
        std::string cfg =
            writeFile("list.json",
                      R"({"server_password": [["127.0.0.1:853", "filepw", "aes-256-cfb"]],
                "local_address": "127.0.0.1", "local_port": )" +
                          std::to_string(port) + "}");
        return std::vector<std::string>{"-c", cfg, "-k", "cmdsecret"};
      },
      "127.0.0.1", &port);
  EXPECT_EQ(p->err(), "given server_password, ignore server, server_port and password option:\n");
  // Standard error is compared whole above, so only standard output needs a search. "secret" also
  // matches inside "cmdsecret".
  EXPECT_EQ(p->out().find("secret"), std::string::npos);
  EXPECT_EQ(p->out().find("filepw"), std::string::npos);
}

// No -l is given and the file has no local_port. The message differs from the single-server one,
// because the list already supplies address, port and password.
TEST_F(Startup, ServerListModeNeedsLocalPort) {
  std::string cfg = writeFile("list.json", R"({"server_password": [["127.0.0.1:853", "pw"]]})");
  auto p = start({"-c", cfg});
  EXPECT_EQ(p->wait(), 1);
  EXPECT_EQ(p->err(), "must specify local port\n");
}

TEST_F(Startup, EmptyServerListInFileIsIncomplete) {
  // Both ports and the password are present, so the empty list is the only possible cause: it
  // counts as no server and not as a type error.
  std::string cfg = writeFile(
      "empty.json", R"({"server": [], "server_port": 853, "local_port": 1080, "password": "pw"})");
  auto p = start({"-c", cfg});
  EXPECT_EQ(p->wait(), 1);
  EXPECT_EQ(p->err(), "must specify server address, password and both server/local port\n");
}

}  // namespace
