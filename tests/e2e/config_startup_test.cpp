// The configuration file and the server URI as start-up meets them, through the real program:
// reading outcomes, the file beside the program, "invalid URI", and the shipped examples.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/base64.hpp"
#include "support/programs.hpp"

namespace {

using namespace murkwire::testing;
namespace fs = std::filesystem;

const std::string incompleteSettings =
    "must specify server address, password and both server/local port\n";

// One main-log line: "YYYY/MM/DD HH:MM:SS message\n".
bool isLogLine(const std::string& out, const std::string& message) {
  static const std::regex header(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_search(out, header) && out.size() == 20 + message.size() + 1 &&
         out.compare(20, message.size(), message) == 0 && out.back() == '\n';
}

std::string examplesDir() {
  return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "examples").string();
}

// Each test runs the program in an empty working directory of its own.
class ConfigStartup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::unique_ptr<Process> start(const std::vector<std::string>& args,
                                 const std::string& argv0 = "murkwire-local") {
    return std::make_unique<Process>(MURKWIRE_LOCAL_BIN, args, dir_, argv0);
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Starts on a free port, given to args, and waits for the listen line on 127.0.0.1:port.
  std::unique_ptr<Process> startListening(const std::vector<std::string>& args,
                                          const std::string& argv0 = "murkwire-local") {
    uint16_t port = 0;
    auto p = startOnFreePort(
        MURKWIRE_LOCAL_BIN,
        [&](uint16_t port) {
          std::vector<std::string> all = args;
          all.insert(all.end(), {"-l", std::to_string(port)});
          return all;
        },
        localReady, &port, dir_, argv0);
    EXPECT_TRUE(p->waitForOutput(
        "starting local socks5 server at 127.0.0.1:" + std::to_string(port) + " ...\n"))
        << "out: " << p->out() << "\nerr: " << p->err();
    return p;
  }
  // Runs until the listen line shows with nothing on standard error, then ends the program.
  void expectListens(const std::vector<std::string>& args) {
    auto p = startListening(args);
    EXPECT_EQ(p->err(), "");
    p->kill();
  }

  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(ConfigStartup, ReadingFailuresStopStartUp) {
  const std::string secret = "Fil3Secr3t";
  struct Case {
    std::string path;
    std::string cause;
  };
  const std::string big = write("big.json", "{}");
  fs::resize_file(big, 100u << 20);
  const std::string fifo = dir_ + "/fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Case cases[] = {
      {write("syntax.json", "{\n  \"server\": 192.0.2.10\n}"),
       "invalid character '.' at byte offset 19 (line 2, column 18)"},
      {write("bom.json", "\xEF\xBB\xBF{}"),
       "byte-order mark at byte offset 0 (line 1, column 1) is not allowed"},
      {write("trailing.json", "{} {}"),
       "invalid character '{' after top-level value at byte offset 3 (line 1, column 4)"},
      {write("kind.json", R"({"server_port": "853"})"),
       R"(wrong kind of value for key "server_port": found string, expected integer)"},
      {write("float.json", R"({"server_port": 853.0})"),
       R"(wrong kind of value for key "server_port": found number 853.0, expected integer)"},
      {write("pw.json", R"({"password": [")" + secret + R"("]})"),
       R"(wrong kind of value for key "password": found array, expected string)"},
      {write("binary.bin", std::string("\x7f\x45\x4c\x46\x02\x01\x00", 7)),
       "invalid character '\\x7f' at byte offset 0 (line 1, column 1)"},
      {write("empty.json", ""), "unexpected end of JSON input at byte offset 0 (line 1, column 1)"},
      {write("deep.json", std::string(1u << 20, '[')), "nesting deeper than 1000 levels"},
      {dir_, "read " + dir_ + ": is a directory"},
      {fifo, "unexpected end of JSON input at byte offset 0 (line 1, column 1)"},
      {big, "invalid character '\\x00' after top-level value at byte offset 2 (line 1, column 3)"},
  };
  for (const auto& c : cases) {
    // Complete settings on the command line: only the file can stop the program.
    auto p = start({"-c", c.path, "-s", "127.0.0.1", "-p", "853", "-k", "x", "-l", "1080"});
    EXPECT_EQ(p->wait(), 1) << c.path;
    EXPECT_EQ(p->err(), "error reading " + c.path + ": " + c.cause + "\n");
    EXPECT_EQ(p->out(), "") << c.path;
    EXPECT_EQ(p->err().find(secret), std::string::npos);
  }
}

TEST_F(ConfigStartup, MissingFileMeansTheCommandLineAlone) {
  const std::vector<std::string> settings = {"-s", "127.0.0.1", "-p", "853",
                                             "-k", "x",         "-b", "127.0.0.1"};
  for (const char* file : {"config.json", "missing.json", "nodir/config.json"}) {
    std::vector<std::string> args = {"-c", file};
    args.insert(args.end(), settings.begin(), settings.end());
    expectListens(args);  // nothing reported before the listen line
  }
  // A file holding only null is an empty object: the command line alone again.
  std::vector<std::string> args = {"-c", write("null.json", "null")};
  args.insert(args.end(), settings.begin(), settings.end());
  expectListens(args);
  auto p = start({"-c", dir_ + "/null.json"});
  EXPECT_EQ(p->wait(), 1);
  EXPECT_EQ(p->err(), incompleteSettings);
}

TEST_F(ConfigStartup, FileBesideTheProgram) {
  const std::string argv0 = dir_ + "/bin/murkwire-local";
  const std::string beside = dir_ + "/bin/config.json";
  const std::string line = "config.json not found, try config file " + beside;

  // Not there either: the fallback line, then the command line alone.
  auto p = start({}, "/some/dir/murkwire-local");
  EXPECT_EQ(p->wait(), 1);
  EXPECT_TRUE(isLogLine(p->out(), "config.json not found, try config file /some/dir/config.json"))
      << p->out();
  EXPECT_EQ(p->err(), incompleteSettings);

  // There and broken: its error, under its own name.
  write("bin/config.json", "{\"local_port\": }");
  p = start({}, argv0);
  EXPECT_EQ(p->wait(), 1);
  EXPECT_TRUE(isLogLine(p->out(), line)) << p->out();
  EXPECT_EQ(p->err(), "error reading " + beside +
                          ": invalid character '}' at byte offset 15 (line 1, column 16)\n");

  // There and good: it is read and the command line is laid over it.
  write("bin/config.json", R"({"server": "127.0.0.1", "server_port": 853, "password": "pw",
                              "local_address": "127.0.0.1", "local_port": 1})");
  p = startListening({}, argv0);
  EXPECT_TRUE(isLogLine(p->out().substr(0, p->out().find('\n') + 1), line)) << p->out();
  p->kill();

  // A directory named config.json in the working directory is no file: the fallback applies.
  fs::create_directory(dir_ + "/config.json");
  p = startListening({}, argv0);
  EXPECT_TRUE(isLogLine(p->out().substr(0, p->out().find('\n') + 1), line)) << p->out();
}

TEST_F(ConfigStartup, InvalidURIShowsUsageAndStops) {
  const std::string pw = "Ur1Secr3tPass";
  const std::pair<std::string, std::string> cases[] = {
      {"mw://" + base64("aes-256-cfb:" + pw + "@127.0.0.1:853").substr(0, 30),
       "illegal base64 data at input byte 28"},
      {"mw://" + base64("aes-256-cfb:" + pw), "invalid URI"},
      {"mw://" + base64("aes-256-cfb:" + pw) + "@", "invalid URI"},
      {"mw://" + base64("aes-256-cfb:" + pw) + "@127.0.0.1:853 ",
       "parsing port \"853 \": invalid syntax"},
      {"mw://" + base64("aes-256-cfb:" + pw + "@[::1]:853"),
       "parsing port \":1]:853\": invalid syntax"},
      {"mw://Zm9v-_==", "illegal base64 data at input byte 4"},
  };
  for (const auto& [uri, cause] : cases) {
    for (bool version : {false, true}) {
      std::vector<std::string> args = {"-u", uri};
      if (version) args.push_back("-version");  // the faulty URI wins
      auto p = start(args);
      EXPECT_EQ(p->wait(), 1) << uri;
      EXPECT_TRUE(isLogLine(p->out(), "invalid URI: " + cause)) << p->out();
      EXPECT_TRUE(p->err().starts_with("Usage of murkwire-local:\n  -b string\n")) << p->err();
      EXPECT_TRUE(p->err().ends_with("    \tprint version\n")) << p->err();
      EXPECT_EQ(p->out().find(pw), std::string::npos);
    }
  }
}

TEST_F(ConfigStartup, URISuppliesServerPasswordAndPort) {
  const std::string cred = base64("aes-256-cfb:pw");
  // Nothing but the URI and the local side: enough to run, in both forms.
  for (const std::string& uri :
       {"mw://" + base64("aes-256-cfb:pw@127.0.0.1:853"), cred + "@127.0.0.1:853"}) {
    expectListens({"-u", uri, "-b", "127.0.0.1"});
  }
  // An empty host keeps the command line's server: with none, the settings are incomplete.
  auto p = start({"-u", cred + "@:853", "-l", "1080"});
  EXPECT_EQ(p->wait(), 1);
  EXPECT_EQ(p->err(), incompleteSettings);
  expectListens({"-u", cred + "@:853", "-s", "127.0.0.1", "-b", "127.0.0.1"});
}

TEST_F(ConfigStartup, ExamplesStart) {
  for (const char* name : {"single-server.json", "multi-server.json"}) {
    expectListens({"-c", examplesDir() + "/" + name, "-b", "127.0.0.1"});
  }
}

}  // namespace
