// murkwire-server's command line: what it refuses before it listens, and its start-up line.
#include <gtest/gtest.h>

#include "murkwire/base/version.hpp"
#include "support/programs.hpp"

using namespace murkwire::testing;

namespace {

// One command line that must stop the server. The args exclude the program name, and errLine is
// compared whole, without its newline.
struct BadStart {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* errLine;  // first line on standard error
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failures instead of the struct's raw bytes.
void PrintTo(const BadStart& c, std::ostream* os) { *os << c.name; }

class ServerRefuses : public ::testing::TestWithParam<BadStart> {};

TEST_P(ServerRefuses, WithALineAndStatus) {
  const BadStart& c = GetParam();
  Process p(MURKWIRE_SERVER_BIN, c.args);
  EXPECT_EQ(p.wait(), c.status);
  std::string err = p.err();
  // With no newline in err, find gives npos and substr keeps the whole text; lines after the first
  // are not compared.
  EXPECT_EQ(err.substr(0, err.find('\n')), c.errLine) << err;
  EXPECT_EQ(p.out().find("starting murkwire server"), std::string::npos);
  // Several cases pass topsecret as the -k value, so this checks that an error on either stream
  // does not echo it.
  EXPECT_EQ((p.out() + err).find("topsecret"), std::string::npos);
}

// Status 2 marks a command line that cannot be parsed, status 1 one that parses but holds unusable
// or missing values: "-p abc" gives 2, while "-p 70000" is a number and gives 1. The names become
// test name suffixes, so they must be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    StartUp, ServerRefuses,
    ::testing::Values(
        BadStart{"NoOptions", {}, 1, "must specify server port and password"},
        BadStart{"NoPassword", {"-p", "8388"}, 1, "must specify server port and password"},
        BadStart{"NoPort", {"-k", "topsecret"}, 1, "must specify server port and password"},
        BadStart{
            "PortTooLarge", {"-p", "70000", "-k", "topsecret"}, 1, "invalid server port 70000"},
        BadStart{"NegativeTimeout",
                 {"-p", "8388", "-k", "topsecret", "-t", "-1"},
                 1,
                 "invalid timeout -1"},
        BadStart{"UnknownMethod",
                 {"-p", "8388", "-k", "topsecret", "-m", "aes-512-cfb"},
                 1,
                 "Failed generating ciphers:Unsupported encryption method: aes-512-cfb"},
        BadStart{"UnknownFlag", {"-x"}, 2, "flag provided but not defined: -x"},
        BadStart{"BadPort", {"-p", "abc"}, 2, "invalid value \"abc\" for flag -p: parse error"},
        BadStart{"MissingValue", {"-k"}, 2, "flag needs an argument: -k"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerStart, UsageNamesEveryOption) {
  Process p(MURKWIRE_SERVER_BIN, {"-h"});
  // Asking for help ends with the same status as a parse error, and the text goes to standard
  // error.
  EXPECT_EQ(p.wait(), 2);
  for (const char* opt : {"-allow-private", "-b string", "-d", "-k string", "-m string", "-p int",
                          "-t int", "-version"})
    EXPECT_NE(p.err().find(std::string("  ") + opt), std::string::npos) << opt << p.err();
  EXPECT_NE(p.err().find("(default \"aes-256-cfb\")"), std::string::npos);
  EXPECT_NE(p.err().find("(default 300)"), std::string::npos);
}

TEST(ServerStart, Version) {
  Process p(MURKWIRE_SERVER_BIN, {"-version"});
  EXPECT_EQ(p.wait(), 0);
  // Equality, not a search: nothing else may appear on standard output.
  EXPECT_EQ(p.out(), std::string("murkwire version ") + murkwire::versionText + "\n");
}

TEST(ServerStart, ListensAndSaysWhere) {
  ServerArgs a;
  a.password = "topsecret";
  uint16_t port = 0;
  auto server = startServer(a, &port);
  ASSERT_TRUE(server->running()) << server->out() << server->err();
  EXPECT_NE(
      server->out().find("starting murkwire server at 127.0.0.1:" + std::to_string(port) + " ..."),
      std::string::npos);
  EXPECT_EQ(server->out().find("topsecret"), std::string::npos);

  // A second server on the same port cannot listen.
  Process second(MURKWIRE_SERVER_BIN,
                 {"-b", "127.0.0.1", "-p", std::to_string(port), "-k", "topsecret"});
  // The first server lives until the test ends, so the port is still taken here. This failure is
  // reported on standard output, unlike the option errors above.
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.out().find("address already in use"), std::string::npos) << second.out();
}

}  // namespace
