// A "server" setting of a kind that names no servers ends start-up with its fatal line, both
// where the server table is built from it and where a server_password list makes it ignored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/net_helpers.hpp"
#include "support/process.hpp"

namespace {

using murkwire::testing::Process;
namespace fs = std::filesystem;

TEST(ServerSetting, WrongKindIsAFatalLine) {
  char tmpl[] = "/tmp/murkwire-serverkind-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string entries = R"("server_password": [["127.0.0.1:853", "pw", "aes-256-cfb"]])";
  struct Case {
    std::string file;
    std::string line;
    bool serverTable;  // settings for single-server mode on the command line
  };
  const Case cases[] = {
      // Single-server mode: the kind of the whole value, also for a list with a bad item.
      {R"({"server": 5})", "Config.Server type error number", true},
      {R"({"server": ["127.0.0.1", 5]})", "Config.Server type error array", true},
      {R"({"server": {"host": "127.0.0.1"}})", "Config.Server type error object", true},
      {R"({"server": true})", "Config.Server type error boolean", true},
      // Multi-server mode looks at it only to warn that it is ignored; without a local port,
      // start-up could not go on past that warning anyway.
      {R"({"server": 5, )" + entries + "}", "Config.Server type error number", false},
      {R"({"server": [5], )" + entries + "}", "Config.Server type error array", false},
  };
  const std::regex fatal(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
  for (const auto& c : cases) {
    const std::string path = dir + "/config.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file;
    std::vector<std::string> args = {"-c", path};
    if (c.serverTable) {
      const std::string port = std::to_string(murkwire::testing::freePort());
      for (const char* a : {"-p", "853", "-k", "x", "-b", "127.0.0.1", "-l"}) args.push_back(a);
      args.push_back(port);
    }
    Process p(MURKWIRE_LOCAL_BIN, args, dir);
    EXPECT_EQ(p.wait(), 1) << c.file;
    std::smatch m;
    const std::string out = p.out();
    EXPECT_TRUE(std::regex_match(out, m, fatal) && m[1] == c.line) << c.file << "\n" << out;
    EXPECT_EQ(p.err(), "") << c.file;
  }
  fs::remove_all(dir);
}

}  // namespace
