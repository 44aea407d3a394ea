// What a server's owner hands out: the host check worded for what was given, and client files
// that murkwire-local's own reader takes back whole, whatever the password holds.
#include "murkwire-server/handout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "murkwire/config/config.hpp"
#include "support/temp_dir.hpp"

namespace murkwire::server {
namespace {

TEST(HostFault, WordedForWhatWasGiven) {
  // option names the use the host is meant for, and the rule depends on it: IPv6 addresses, bare
  // or in brackets, serve for client-config and are refused for uri.
  const struct {
    const char* option;
    const char* host;
    const char* fault;  // a part of the text; empty: the host serves
  } cases[] = {
      {"uri", "vpn.example.net", ""},
      {"uri", "192.0.2.10", ""},
      {"client-config", "2001:db8::1", ""},
      {"client-config", "[2001:db8::1]", ""},
      {"uri", "", "-uri needs a host name or IPv4 address that users connect to"},
      {"uri", "vpn.example.net:443", "without a port"},
      {"client-config", "[2001:db8::1]:443", "without a port"},
      {"uri", "mw://YWVzLTI1Ni1jZmI6c2VjcmV0@h:1", "not a URI (it prints the URIs)"},
      {"client-config", "mw://x@h:1", "not a URI"},
      {"uri", "2001:db8::1", "murkwire-local's URI cannot carry an IPv6 address"},
      {"uri", "[::1]", "cannot carry an IPv6 address"},
      {"uri", "a b", "invalid -uri host \"a b\": give a host name or IPv4 address"},
      {"client-config", "user@host", "give a host name or IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.host);
    const std::string fault = hostFault(c.option, c.host);
    // Finding an empty text succeeds in any string, so the hosts that serve need this exact
    // comparison; without the branch, a wrong refusal would pass.
    if (*c.fault == 0) {
      EXPECT_EQ(fault, "");
    } else {
      EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    }
    EXPECT_EQ(fault.find("YWVz"), std::string::npos);  // a URI holds a password: never shown
  }
}

TEST(ClientConfigText, ReadsBackWhole) {
  // The second password holds a quote, a backslash and a line feed, which would break a quoted
  // string if written raw; the third holds multi-byte UTF-8.
  for (const std::string password : {"plain", "q\"uote\\back\nline", "p\xc3\xa4ss \xe2\x82\xac"}) {
    SCOPED_TRACE(password);
    auto text = clientConfigText({"[2001:db8::1]", 8381, password, "chacha20-ietf"});
    ASSERT_FALSE(text.err) << text.err.message();
    auto c = decodeConfig(text.value);
    ASSERT_FALSE(c.err) << c.err.message();
    // The host went in with brackets and has to come back as the bare address.
    EXPECT_EQ(c.value.Server, "2001:db8::1");
    EXPECT_EQ(c.value.ServerPort, 8381);
    EXPECT_EQ(c.value.Password, password);
    EXPECT_EQ(c.value.Method, "chacha20-ietf");
    // The local address and port are not passed in, so they come from defaults.
    EXPECT_EQ(c.value.LocalAddress, "127.0.0.1");
    EXPECT_EQ(c.value.LocalPort, 1080);
    EXPECT_TRUE(c.value.unknownKeys.empty());
  }
  auto bad = clientConfigText({"h", 8381, "\xff\xfe", "rc4-md5"});
  EXPECT_EQ(bad.err.message(),
            "the password of port 8381 is not UTF-8 text, which a configuration file cannot hold");
}

TEST(WritePrivateFile, OwnerOnlyEvenOverAnOpenFile) {
  murkwire::testing::TempDir dir;
  // The old content is longer than the new, so a write without truncation would leave 100 bytes
  // and fail the size check below.
  const std::string path = dir.write("c.json", std::string(100, 'x'));
  // A mode given to open applies only when the call creates the file, so it could not by itself
  // tighten this existing, world-readable one.
  chmod(path.c_str(), 0644);
  ASSERT_FALSE(writePrivateFile(path, "{}\n"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(writePrivateFile(dir.file("none/c.json"), "{}").message(),
            "open " + dir.file("none/c.json") + ": no such file or directory");
}

}  // namespace
}  // namespace murkwire::server
