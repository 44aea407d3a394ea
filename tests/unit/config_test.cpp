// The configuration file reader (keys, kinds, syntax, limits), reading files of every kind, the
// merge of the command line over a file, the time-out rule and the shipped examples.
#include "murkwire/config/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "murkwire/tunnel/relaysettings.hpp"
#include "support/temp_dir.hpp"

namespace murkwire {
namespace {

namespace fs = std::filesystem;

// Every field in one line, so that a table row states the whole decoded record.
std::string describe(const Config& c) {
  std::ostringstream os;
  os << "server=" << (c.Server.is_null() ? "-" : c.Server.dump()) << " sp=" << c.ServerPort
     << " lp=" << c.LocalPort << " la=" << c.LocalAddress << " pw=" << c.Password
     << " m=" << c.Method << " t=" << c.Timeout << (c.timeoutGiven ? "!" : "") << " pp={";
  for (const auto& [k, v] : c.PortPassword) os << k << ":" << v << ",";
  os << "} spw=[";
  for (const auto& entry : c.ServerPassword) {
    os << "[";
    for (const auto& item : entry) os << item << ",";
    os << "]";
  }
  os << "]";
  return os.str();
}

const std::string emptyDescription = describe(Config());

struct Accepted {
  std::string text;
  std::string expected;  // describe() of the decoded record
};

TEST(DecodeConfig, AcceptedTexts) {
  const Accepted cases[] = {
      {"{}", emptyDescription},
      {"null", emptyDescription},
      {" \t\r\n null \n", emptyDescription},
      {R"({"server":"192.0.2.10","server_port":853,"local_port":1080,"timeout":60})",
       R"(server="192.0.2.10" sp=853 lp=1080 la= pw= m= t=60! pp={} spw=[])"},
      {R"({"local_address":"127.0.0.1","password":"p:w@x","method":"rc4-md5"})",
       "server=- sp=0 lp=0 la=127.0.0.1 pw=p:w@x m=rc4-md5 t=0 pp={} spw=[]"},
      // Key matching: exact, else regardless of case, including the two non-ASCII letters
      // that fold onto ASCII ones (U+017F long s, U+212A Kelvin sign would match k).
      {R"({"SERVER_PORT":853,"Local_Port":1})", "server=- sp=853 lp=1 la= pw= m= t=0 pp={} spw=[]"},
      {"{\"\xC5\xBF"
       "erver_port\":853}",
       "server=- sp=853 lp=0 la= pw= m= t=0 pp={} spw=[]"},
      {R"({"serverport":1,"server_port ":2,"comment":{"deep":[1,{"x":null}]},"x":"y"})",
       emptyDescription},
      // null leaves a field as it is; the last duplicate wins, nulls included.
      {R"({"server":null,"server_port":null,"password":null,"timeout":null})", emptyDescription},
      {R"({"server_port":1,"server_port":2,"SERVER_PORT":3,"server_port":null})",
       "server=- sp=3 lp=0 la= pw= m= t=0 pp={} spw=[]"},
      {R"({"password":"a","password":"b"})", "server=- sp=0 lp=0 la= pw=b m= t=0 pp={} spw=[]"},
      {R"({"port_password":{"1":"a","2":"b"},"port_password":{"2":"c","3":"d"}})",
       "server=- sp=0 lp=0 la= pw= m= t=0 pp={1:a,2:c,3:d,} spw=[]"},
      {R"({"server_password":[["a","b"]],"server_password":[["c","d","e"],[]]})",
       "server=- sp=0 lp=0 la= pw= m= t=0 pp={} spw=[[c,d,e,][]]"},
      // Integers across the whole signed 64-bit range; -0 is an integer.
      {R"({"server_port":9223372036854775807,"local_port":-9223372036854775808,"timeout":-0})",
       "server=- sp=9223372036854775807 lp=-9223372036854775808 la= pw= m= t=0! pp={} spw=[]"},
      {R"({"timeout":0})", "server=- sp=0 lp=0 la= pw= m= t=0! pp={} spw=[]"},
      // "server" keeps a value of any kind; GetServerArray judges it later.
      {R"({"server":["192.0.2.10","192.0.2.11:993"]})",
       R"(server=["192.0.2.10","192.0.2.11:993"] sp=0 lp=0 la= pw= m= t=0 pp={} spw=[])"},
      {R"({"server":[1,{"a":[true,null]},1.5,18446744073709551615]})",
       R"(server=[1,{"a":[true,null]},1.5,18446744073709551615] sp=0 lp=0 la= pw= m= t=0 pp={} spw=[])"},
      {R"({"server":5})", "server=5 sp=0 lp=0 la= pw= m= t=0 pp={} spw=[]"},
      {R"({"server":"a","server":{"b":1}})",
       R"(server={"b":1} sp=0 lp=0 la= pw= m= t=0 pp={} spw=[])"},
      // Numbers beyond the range of a double are valid JSON: under an ignored key they are
      // passed over, and the numbers after them keep their own values.
      {R"({"comment":1e400,"x":[-1e999,"\"1e999",1.8e308,1.7976931348623157e308],"server_port":853})",
       "server=- sp=853 lp=0 la= pw= m= t=0 pp={} spw=[]"},
      {"{\"comment\":" + std::string(400, '9') + ",\"c2\":0.0e99999,\"local_port\":7}",
       "server=- sp=0 lp=7 la= pw= m= t=0 pp={} spw=[]"},
      {R"({"password":"\u00e9\ud83d\ude00\n"})",
       "server=- sp=0 lp=0 la= pw=\xC3\xA9\xF0\x9F\x98\x80\n m= t=0 pp={} spw=[]"},
  };
  for (const auto& c : cases) {
    auto [config, err] = decodeConfig(c.text);
    EXPECT_FALSE(err) << c.text << " -> " << err.message();
    EXPECT_EQ(describe(config), c.expected) << c.text;
  }
}

// The keys that name no setting, for murkwire-server's warning: top-level ones only, as
// written, each once, in the file's order.
TEST(DecodeConfig, ListsUnknownKeys) {
  auto [config, err] = decodeConfig(
      R"({"serverport":1,"Port_Password":{"8381":"x"},"comment":{"deep":[1,{"x":null}]},)"
      R"("x":"y","comment":2,"server_port ":null})");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(config.unknownKeys,
            (std::vector<std::string>{"serverport", "comment", "x", "server_port "}));
  EXPECT_EQ(config.PortPassword.size(), 1u);
  EXPECT_TRUE(decodeConfig(R"({"SERVER":"a","timeout":1})").value.unknownKeys.empty());
}

struct Refused {
  std::string text;
  std::string error;
};

TEST(DecodeConfig, RefusedTexts) {
  const Refused cases[] = {
      // Syntax: the offending character and its place.
      {"", "unexpected end of JSON input at byte offset 0 (line 1, column 1)"},
      {"{\"server_port\": 853",
       "unexpected end of JSON input at byte offset 19 (line 1, column 20)"},
      {"{}x", "invalid character 'x' after top-level value at byte offset 2 (line 1, column 3)"},
      {"{} {}", "invalid character '{' after top-level value at byte offset 3 (line 1, column 4)"},
      {"{\"a\":1,}", "invalid character '}' at byte offset 7 (line 1, column 8)"},
      {"{\n  \"a\" 1}", "invalid character '1' at byte offset 8 (line 2, column 7)"},
      {"{\"a\":tru}", "invalid character '}' at byte offset 8 (line 1, column 9)"},
      {"{\"a\":01}", "invalid character '1' at byte offset 6 (line 1, column 7)"},
      {"{\"a\":1.}", "invalid character '}' in number at byte offset 7 (line 1, column 8)"},
      {"{\"a\":'x'}", "invalid character '\\'' at byte offset 5 (line 1, column 6)"},
      // Only space, tab, CR and LF are white space.
      {"{\"a\":\f1}", "invalid character '\\x0c' at byte offset 5 (line 1, column 6)"},
      {"{\"a\":\xC2\xA0"
       "1}",
       "invalid character '\\xc2' at byte offset 5 (line 1, column 6)"},
      {"\v{}", "invalid character '\\x0b' at byte offset 0 (line 1, column 1)"},
      // A byte-order mark, and NUL bytes, which the library would take for the end.
      {"\xEF\xBB\xBF{}", "byte-order mark at byte offset 0 (line 1, column 1) is not allowed"},
      {std::string("{}\0", 3),
       "invalid character '\\x00' after top-level value at byte offset 2 (line 1, column 3)"},
      {std::string("{\0}", 3), "invalid character '\\x00' at byte offset 1 (line 1, column 2)"},
      // Faults inside strings name the fault and the place, never the characters.
      {"{\"password\":\"se\\qret\"}",
       "invalid string: forbidden character after backslash at byte offset 16 (line 1, column 17)"},
      {"{\"password\":\"se\x01ret\"}",
       "invalid string: control character must be escaped at byte offset 15 (line 1, column 16)"},
      {"{\"password\":\"se\xFFret\"}",
       "invalid string: ill-formed UTF-8 byte at byte offset 15 (line 1, column 16)"},
      {"{\"password\":\"secret",
       "unexpected end of JSON input in a string at byte offset 19 (line 1, column 20)"},
      // Kinds: the key, the kind found and the kind expected.
      {R"({"server_port":"853"})",
       R"(wrong kind of value for key "server_port": found string, expected integer)"},
      {R"({"server_port":853.0})",
       R"(wrong kind of value for key "server_port": found number 853.0, expected integer)"},
      {R"({"Server_Port":8.53e2})",
       R"(wrong kind of value for key "Server_Port": found number 8.53e2, expected integer)"},
      {R"({"timeout":true})",
       R"(wrong kind of value for key "timeout": found boolean, expected integer)"},
      {R"({"local_port":9223372036854775808})",
       R"(number 9223372036854775808 for key "local_port" is out of the signed 64-bit range)"},
      {R"({"local_port":-9223372036854775809})",
       R"(number -9223372036854775809 for key "local_port" is out of the signed 64-bit range)"},
      {R"({"local_port":123456789012345678901234567890})",
       R"(number 123456789012345678901234567890 for key "local_port" is out of the signed 64-bit range)"},
      {R"({"server_port":1e400})",
       R"(wrong kind of value for key "server_port": found number 1e400, expected integer)"},
      {R"({"comment":1,"timeout":-1E999})",
       R"(wrong kind of value for key "timeout": found number -1E999, expected integer)"},
      {"{\"local_port\":" + std::string(400, '9') + "}",
       "number " + std::string(400, '9') +
           " for key \"local_port\" is out of the signed 64-bit range"},
      {R"({"password":1e400})",
       R"(wrong kind of value for key "password": found number, expected string)"},
      {R"({"comment":1e400,})", "invalid character '}' at byte offset 17 (line 1, column 18)"},
      {R"({"comment":1e400 2})", "invalid character '2' at byte offset 17 (line 1, column 18)"},
      // Only well-formed numbers count as huge: a malformed one stays a syntax fault.
      {R"({"comment":1e400,"b":-e999})",
       "invalid character 'e' in number at byte offset 22 (line 1, column 23)"},
      {R"({"comment":1e400,"b":1.e999})",
       "invalid character 'e' in number at byte offset 23 (line 1, column 24)"},
      {R"({"a":1e400,"c":1-1e400})", "invalid character '-' at byte offset 16 (line 1, column 17)"},
      {R"({"a":1e400,"c":1.-1e400})",
       "invalid character '-' in number at byte offset 17 (line 1, column 18)"},
      {R"({"method":["aes-256-cfb"]})",
       R"(wrong kind of value for key "method": found array, expected string)"},
      {R"({"port_password":["a"]})",
       R"(wrong kind of value for key "port_password": found array, expected object of strings)"},
      {R"({"port_password":{"8381":"a","8382":null}})",
       R"(wrong kind of value for key "port_password", entry 2: found null, expected string)"},
      {R"({"server_password":{"a":"b"}})",
       R"(wrong kind of value for key "server_password": found object, expected array of arrays of strings)"},
      {R"({"server_password":[["a","b"],"c"]})",
       R"(wrong kind of value for key "server_password", entry 2: found string, expected array of strings)"},
      {R"({"server_password":[["a",["b"]]]})",
       R"(wrong kind of value for key "server_password", entry 1, item 2: found array, expected string)"},
      {"[]", "wrong kind of value for the configuration: found array, expected object"},
      {"\"text\"", "wrong kind of value for the configuration: found string, expected object"},
      // The first wrong kind is reported, but a syntax fault anywhere comes first.
      {R"({"server_port":"1","local_port":"2"})",
       R"(wrong kind of value for key "server_port": found string, expected integer)"},
      {R"({"server_port":"1","local_port":2,})",
       "invalid character '}' at byte offset 34 (line 1, column 35)"},
  };
  for (const auto& c : cases) {
    auto [config, err] = decodeConfig(c.text);
    EXPECT_EQ(err.message(), c.error) << c.text;
  }
}

TEST(DecodeConfig, ErrorsNeverShowAPassword) {
  const std::string secret = "S3cr3tPa55";
  const std::string texts[] = {
      R"({"password":[")" + secret + R"("]})",
      R"({"password":{")" + secret + R"(":1}})",
      R"({"server_password":[["192.0.2.10:853",")" + secret + R"(",5]]})",
      R"({"server_password":[["192.0.2.10:853",")" + secret + R"("],")" + secret + R"("]})",
      R"({"port_password":{")" + secret + R"(":5}})",
      R"({"port_password":{"8381":[")" + secret + R"("]}})",
      R"({"password":")" + secret + "\\x\"}",
      R"({"password":")" + secret + "\x02\"}",
      R"({"password":")" + secret + "\xC0\"}",
      R"({"password":")" + secret,
      R"({"password" ")" + secret + R"("})",
      R"({"password":")" + secret + R"(" ")" + secret + R"("})",
  };
  for (const auto& t : texts) {
    auto [config, err] = decodeConfig(t);
    ASSERT_TRUE(err) << t;
    EXPECT_EQ(err.message().find(secret.substr(1)), std::string::npos) << err.message();
  }
  auto [config, err] = decodeConfig(R"({"password":12345})");
  EXPECT_EQ(err.message().find("12345"), std::string::npos) << err.message();
}

TEST(DecodeConfig, DepthIsBoundedAndCostsNoStack) {
  const size_t depth = maxConfigDepth;
  // At the limit a nested "server" value is kept whole; below a key that is ignored too.
  std::string ok =
      R"({"server":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  auto [config, err] = decodeConfig(ok);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(config.Server.is_array());
  Config copy = config;  // a copy of the deepest record the reader keeps
  EXPECT_EQ(copy.Server, config.Server);

  // Far beyond it, in every place, refused without touching the stack.
  const std::string deep(maxConfigFileSize - 16, '[');
  for (const std::string& text :
       {deep, R"({"server":)" + deep, R"({"comment":)" + deep, R"({"server_password":)" + deep}) {
    auto [c, e] = decodeConfig(text);
    EXPECT_EQ(e.message(), "nesting deeper than 1000 levels");
  }
}

// ---- Files ----

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }

  testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(ConfigFiles, ReadsAFileAndCarriesItsReadTimeout) {
  auto [config, err] = ParseConfig(write("config.json", R"({"server":"192.0.2.10","timeout":60})"));
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Server, "192.0.2.10");
  EXPECT_EQ(readTimeoutNanos(config->Timeout), 60'000'000'000);
}

#ifndef _WIN32  // named pipes, modes, /dev and the texts of POSIX errors
TEST_F(ConfigFiles, FaultsOfTheFileItself) {
  // A missing file, or a missing directory on its path, is told apart from every other fault.
  const std::string missing = path("none.json");
  auto [c1, e1] = ParseConfig(missing);
  EXPECT_FALSE(c1);
  EXPECT_EQ(e1.message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(configFileMissing(e1));
  auto [c2, e2] = ParseConfig(path("nodir/config.json"));
  EXPECT_TRUE(configFileMissing(e2));
  write("file", "{}");
  auto [c3, e3] = ParseConfig(path("file/config.json"));
  EXPECT_TRUE(configFileMissing(e3)) << e3.message();
  fs::create_symlink(path("gone"), path("dangling.json"));
  auto [c4, e4] = ParseConfig(path("dangling.json"));
  EXPECT_TRUE(configFileMissing(e4));

  // Everything else is an error to report.
  auto [c5, e5] = ParseConfig(dir_);
  EXPECT_EQ(e5.message(), "read " + dir_ + ": is a directory");
  EXPECT_FALSE(configFileMissing(e5));

  auto [c6, e6] = ParseConfig(write("syntax.json", "{\"server\": x}"));
  EXPECT_FALSE(c6);
  EXPECT_EQ(e6.message(), "invalid character 'x' at byte offset 11 (line 1, column 12)");
  EXPECT_FALSE(configFileMissing(e6));

  auto [c7, e7] = ParseConfig("/dev/zero");
  EXPECT_EQ(e7.message(), "read /dev/zero: not a regular file or pipe");

  // A named pipe with no writer reads as empty at once instead of waiting.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  auto [c8, e8] = ParseConfig(path("fifo"));
  EXPECT_EQ(e8.message(), "unexpected end of JSON input at byte offset 0 (line 1, column 1)");

  if (::geteuid() != 0) {  // root reads whatever the mode says
    const std::string locked = write("locked.json", "{}");
    ::chmod(locked.c_str(), 0);
    auto [c9, e9] = ParseConfig(locked);
    EXPECT_EQ(e9.message(), "open " + locked + ": permission denied");
  }
}

TEST_F(ConfigFiles, PipeContentIsRead) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // Hold a writer open so the reader sees the text, then end it.
  const int w = ::open(path("fifo").c_str(), O_RDWR);
  ASSERT_GE(w, 0);
  const std::string text = R"({"local_port":1080})";
  ASSERT_EQ(::write(w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // A second reader end that never reads keeps the bytes in the pipe once the writer is gone.
  const int r = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ::close(w);
  auto [config, err] = ParseConfig(path("fifo"));
  ::close(r);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(config->LocalPort, 1080);
}
#endif

TEST_F(ConfigFiles, SizeLimit) {
  // At the limit a file is read (here: white space around an object).
  std::string atLimit(maxConfigFileSize, ' ');
  atLimit.replace(0, 2, "{}");
  auto [c1, e1] = ParseConfig(write("limit.json", atLimit));
  EXPECT_FALSE(e1) << e1.message();

  // A file past the size limit is refused by its size, without being read.
  const std::string big = path("big.json");
  {
    std::ofstream f(big, std::ios::binary);
    f << "{}";
  }
  fs::resize_file(big, maxConfigFileSize + 1);
  auto [c2, e2] = ParseConfig(big);
  EXPECT_FALSE(c2);
  EXPECT_EQ(e2.message(), "read " + big + ": larger than " + std::to_string(maxConfigFileSize) +
                              " bytes, too large for a configuration file");
}

// ---- The merge ----

Config commandLine() {
  Config c;
  c.Server = "";
  c.Timeout = 300;  // the -t default
  return c;
}

TEST(UpdateConfig, CommandLineOverFile) {
  Config file;
  file.Server = nlohmann::json::array({"192.0.2.10", "192.0.2.11"});
  file.ServerPort = 853;
  file.LocalPort = 1080;
  file.LocalAddress = "127.0.0.1";
  file.Password = "file-pw";
  file.Method = "rc4-md5";
  file.PortPassword = {{"8381", "x"}};
  file.ServerPassword = {{"192.0.2.20:853", "entry-pw", "aes-128-cfb"}};

  // Empty and zero command-line values leave the file's alone.
  Config merged = file;
  UpdateConfig(merged, commandLine());
  EXPECT_EQ(
      describe(merged),
      R"(server=["192.0.2.10","192.0.2.11"] sp=853 lp=1080 la=127.0.0.1 pw=file-pw m=rc4-md5 t=300 pp={8381:x,} spw=[[192.0.2.20:853,entry-pw,aes-128-cfb,]])");

  // Non-empty ones replace them, a server text replaces a list, and the two password tables
  // from the file are never replaced.
  Config cmd = commandLine();
  cmd.Server = "192.0.2.99";
  cmd.ServerPort = 993;
  cmd.LocalPort = 1081;
  cmd.LocalAddress = "::1";
  cmd.Password = "cmd-pw";
  cmd.Method = "aes-256-cfb";
  cmd.PortPassword = {{"1", "y"}};
  cmd.ServerPassword = {{"a", "b", "c"}};
  merged = file;
  UpdateConfig(merged, cmd);
  EXPECT_EQ(
      describe(merged),
      R"(server="192.0.2.99" sp=993 lp=1081 la=::1 pw=cmd-pw m=aes-256-cfb t=300 pp={8381:x,} spw=[[192.0.2.20:853,entry-pw,aes-128-cfb,]])");
}

TEST(UpdateConfig, TimeoutRule) {
  struct Case {
    const char* name;
    bool fileHasTimeout;
    int64_t fileTimeout;
    bool cmdGivesT;
    int64_t cmdTimeout;
    int64_t merged;
  };
  const Case cases[] = {
      {"-t given wins over the file", true, 60, true, 120, 120},
      {"-t 0 given wins and means no time-out", true, 60, true, 0, 0},
      {"the file's holds without -t", true, 60, false, 300, 60},
      {"the file's 0 holds without -t", true, 0, false, 300, 0},
      {"neither: the -t default", false, 0, false, 300, 300},
      {"-t given, file without one", false, 0, true, 45, 45},
  };
  for (const auto& c : cases) {
    Config file;
    file.Timeout = c.fileTimeout;
    file.timeoutGiven = c.fileHasTimeout;
    Config cmd = commandLine();
    cmd.Timeout = c.cmdTimeout;
    cmd.timeoutGiven = c.cmdGivesT;
    UpdateConfig(file, cmd);
    EXPECT_EQ(file.Timeout, c.merged) << c.name;
    EXPECT_EQ(readTimeoutNanos(file.Timeout), c.merged * 1'000'000'000) << c.name;
  }
}

TEST_F(ConfigFiles, FileTimeoutThroughParseAndMerge) {
  // The file of the usual example: its 60 seconds hold unless -t is on the command line.
  const std::string file = write(
      "config.json", R"({"server":"192.0.2.10","server_port":853,"local_port":1080,"timeout":60})");
  auto [config, err] = ParseConfig(file);
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->timeoutGiven);
  Config merged = *config;
  UpdateConfig(merged, commandLine());
  EXPECT_EQ(merged.Timeout, 60);
  EXPECT_EQ(readTimeoutNanos(merged.Timeout), 60'000'000'000);

  Config cmd = commandLine();
  cmd.Timeout = 0;
  cmd.timeoutGiven = true;
  merged = *config;
  UpdateConfig(merged, cmd);
  EXPECT_EQ(merged.Timeout, 0);
  EXPECT_EQ(readTimeoutNanos(merged.Timeout), 0);
}

TEST(ReadTimeout, SecondsSaturateInsteadOfOverflowing) {
  struct Case {
    int64_t seconds, nanos;
  } cases[] = {
      {9'223'372'037, std::numeric_limits<int64_t>::max()},  // just past the nanosecond range
      {-9'223'372'037, std::numeric_limits<int64_t>::min()},
      {9'223'372'036, 9'223'372'036'000'000'000},
      {-9'223'372'036, -9'223'372'036'000'000'000},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
      {-1, -1'000'000'000},  // negative stays negative: a deadline already passed, not "none"
      {0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readTimeoutNanos(c.seconds), c.nanos) << c.seconds;
  }
}

// ---- The shipped examples ----

std::string examplesDir() {
  return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "examples").string();
}

TEST(Examples, SingleServer) {
  auto [config, err] = ParseConfig(examplesDir() + "/single-server.json");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(config->GetServerArray(), std::vector<std::string>{"192.0.2.10"});
  EXPECT_EQ(config->ServerPort, 853);
  EXPECT_EQ(config->LocalPort, 1080);
  EXPECT_EQ(config->LocalAddress, "127.0.0.1");  // the SOCKS5 port asks for no authentication
  EXPECT_FALSE(config->Password.empty());
  EXPECT_EQ(config->Method, "chacha20-ietf");
  EXPECT_TRUE(config->timeoutGiven);
  EXPECT_TRUE(config->ServerPassword.empty());
}

TEST(Examples, MultiServer) {
  auto [config, err] = ParseConfig(examplesDir() + "/multi-server.json");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(config->LocalPort, 1080);
  EXPECT_EQ(config->LocalAddress, "127.0.0.1");
  ASSERT_EQ(config->ServerPassword.size(), 3u);
  for (const auto& entry : config->ServerPassword) {
    EXPECT_EQ(entry.size(), 3u);  // an entry without a method cannot start
    EXPECT_NE(entry[0].rfind(':'), std::string::npos) << entry[0];
  }
  EXPECT_FALSE(config->GetServerArray());
}

}  // namespace
}  // namespace murkwire
