// The strict base64 decoder and the mw:// server URI in both forms.
#include "murkwire-local/uri.hpp"

#include <gtest/gtest.h>

#include <string>

#include "murkwire/config/base64.hpp"
#include "support/base64.hpp"

namespace murkwire {
namespace {

using testing::base64;

TEST(Base64, Decodes) {
  const std::pair<std::string, std::string> cases[] = {
      // RFC 4648 section 10.
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      // Line breaks anywhere, also among and after the padding.
      {"Zm9v\nYmFy", "foobar"},
      {"\r\nZ\rm\n9\r\nvYg=\n=\r\n", "foob"},
      {"\n\n", ""},
      // Spare low bits need not be zero; every alphabet character.
      {"Zh==", "f"},
      {"Zm9=", "fo"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAEC", std::string("\x00\x01\x02", 3)},
  };
  for (const auto& [in, out] : cases) {
    auto [decoded, err] = base64Decode(in);
    EXPECT_FALSE(err) << in << ": " << err.message();
    EXPECT_EQ(decoded, out) << in;
  }
}

TEST(Base64, RefusesWithTheOffset) {
  const std::pair<std::string, size_t> cases[] = {
      {"Zm9v-A==", 4},  // URL-safe characters are not in the alphabet
      {"Zm9v_A==", 4},
      {"Zm 9v", 2},  // nor is a blank
      {"Zm9v\tYmFy", 4},
      {"Zg", 0},  // padding is required: the unfinished group's first character
      {"Zm9vYmE", 4},
      {"Zm9v\nYm\nE", 5},
      {"Z", 0},
      {"Zg=", 3},  // "==" cut short: the end
      {"Zg=\n", 4},
      {"Zg=A", 3},  // the character where the second '=' belongs
      {"=", 0},     // padding where no group can end
      {"Z===", 1},
      {"Zm9v====", 4},
      {"Zg===", 4},  // after the padding only line breaks may follow
      {"Zg==Zg==", 4},
      {"Zm8=\nx", 5},
      {std::string("Zm9v\0", 5), 4},
      {"Zm9v\xc3\xa9", 4},
  };
  for (const auto& [in, offset] : cases) {
    auto [decoded, err] = base64Decode(in);
    EXPECT_EQ(err.message(), "illegal base64 data at input byte " + std::to_string(offset)) << in;
    EXPECT_EQ(decoded, "") << in;
  }
}

struct UriCase {
  std::string uri;
  std::string error;  // empty: success with the values below
  std::string host;
  std::string method;
  std::string password;
  int64_t port;
};

TEST(ParseURI, Table) {
  const std::string form1 = base64("aes-256-cfb:secret@192.0.2.10:853");
  const std::string cred = base64("aes-256-cfb:secret");
  const UriCase cases[] = {
      // Both forms, with or without the prefix.
      {"mw://" + form1, "", "192.0.2.10", "aes-256-cfb", "secret", 853},
      {form1, "", "192.0.2.10", "aes-256-cfb", "secret", 853},
      {"mw://" + cred + "@192.0.2.10:853", "", "192.0.2.10", "aes-256-cfb", "secret", 853},
      {cred + "@example.org:853", "", "example.org", "aes-256-cfb", "secret", 853},
      // The prefix comes off once only, and only as a prefix.
      {"mw://mw://" + form1, "illegal base64 data at input byte 2", "", "", "", 0},
      // Line breaks inside the base64 text are ignored; padding is not optional.
      {"mw://" + form1.substr(0, 10) + "\n" + form1.substr(10, 7) + "\r\n" + form1.substr(17), "",
       "192.0.2.10", "aes-256-cfb", "secret", 853},
      {"mw://" + base64("rc4-md5:pw@h:1").substr(0, 18), "illegal base64 data at input byte 16", "",
       "", "", 0},
      // Where passwords may hold ':' and '@'.
      {"mw://" + base64("rc4-md5:pa:ss@h:1"), "", "h", "rc4-md5", "pa:ss", 1},
      {"mw://" + base64("rc4-md5:p@ss:wd") + "@h:1", "", "h", "rc4-md5", "p@ss:wd", 1},
      {"mw://" + base64("rc4-md5:p@ss@h:1"), "invalid URI", "", "", "", 0},
      {"mw://" + base64("rc4-md5:pw"), "invalid URI", "", "", "", 0},
      {"mw://" + base64(""), "invalid URI", "", "", "", 0},
      {"mw://", "invalid URI", "", "", "", 0},
      {"mw://" + cred + "@", "invalid URI", "", "", "", 0},
      // A missing ':' in either split.
      {"mw://" + base64("rc4-md5pw@h:1"), "invalid URI", "", "", "", 0},
      {"mw://" + base64("rc4-md5:pw@h1"), "invalid URI", "", "", "", 0},
      {"mw://" + base64("rc4-md5pw") + "@h:1", "invalid URI", "", "", "", 0},
      {"mw://" + cred + "@h1", "invalid URI", "", "", "", 0},
      // Order of the tests: in form 2 a bad base64 part beats a host part without ':'.
      {"mw://" + cred.substr(0, 5) + "@h1", "illegal base64 data at input byte 4", "", "", "", 0},
      {"mw://Zm9v-@h:1", "illegal base64 data at input byte 4", "", "", "", 0},
      // Ports: sign, leading zeros, no TCP range check, int64 limits.
      {cred + "@h:+853", "", "h", "aes-256-cfb", "secret", 853},
      {cred + "@h:0853", "", "h", "aes-256-cfb", "secret", 853},
      {cred + "@h:-1", "", "h", "aes-256-cfb", "secret", -1},
      {cred + "@h:70000", "", "h", "aes-256-cfb", "secret", 70000},
      {cred + "@h:9223372036854775807", "", "h", "aes-256-cfb", "secret", INT64_MAX},
      {cred + "@h:-9223372036854775808", "", "h", "aes-256-cfb", "secret", INT64_MIN},
      {cred + "@h:9223372036854775808", "parsing port \"9223372036854775808\": value out of range",
       "", "", "", 0},
      {cred + "@h:-9223372036854775809",
       "parsing port \"-9223372036854775809\": value out of range", "", "", "", 0},
      {cred + "@h:853 ", "parsing port \"853 \": invalid syntax", "", "", "", 0},
      {cred + "@h:", "parsing port \"\": invalid syntax", "", "", "", 0},
      {cred + "@h:+", "parsing port \"+\": invalid syntax", "", "", "", 0},
      {cred + "@h:0x35", "parsing port \"0x35\": invalid syntax", "", "", "", 0},
      {cred + "@h:8_53", "parsing port \"8_53\": invalid syntax", "", "", "", 0},
      {"mw://" + base64("m:p@h:85\n3"), "parsing port \"85\\n3\": invalid syntax", "", "", "", 0},
      // An empty host keeps the command line's server; IPv6 literals cannot be written.
      {cred + "@:853", "", "", "aes-256-cfb", "secret", 853},
      {cred + "@[2001:db8::1]:853", "parsing port \"db8::1]:853\": invalid syntax", "", "", "", 0},
      // Bytes are taken as they are: no unescaping.
      {"mw://" + base64("m%3A:p%40w@h%20x:1"), "", "h%20x", "m%3A", "p%40w", 1},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Method = "cmd-method";
    cfg.Password = "cmd-password";
    cfg.ServerPort = 99;
    auto [host, err] = local::parseURI(c.uri, cfg);
    EXPECT_EQ(err.message(), c.error) << c.uri;
    EXPECT_EQ(host, c.host) << c.uri;
    if (c.error.empty()) {
      EXPECT_EQ(cfg.Method, c.method) << c.uri;
      EXPECT_EQ(cfg.Password, c.password) << c.uri;
      EXPECT_EQ(cfg.ServerPort, c.port) << c.uri;
    }
    EXPECT_TRUE(cfg.Server.is_null()) << c.uri;  // the host is the result, never written
  }
}

TEST(ParseURI, EmptyLeavesTheCommandLineAlone) {
  Config cfg;
  cfg.Method = "rc4-md5";
  cfg.Password = "pw";
  cfg.ServerPort = 853;
  auto [host, err] = local::parseURI("", cfg);
  EXPECT_FALSE(err);
  EXPECT_EQ(host, "");
  EXPECT_EQ(cfg.Method, "rc4-md5");
  EXPECT_EQ(cfg.Password, "pw");
  EXPECT_EQ(cfg.ServerPort, 853);
}

TEST(ParseURI, ErrorsNeverShowThePassword) {
  const std::string pw = "Sup3rS3cretPw";
  const std::string uris[] = {
      "mw://" + base64("m:" + pw + "@h:x"),       "mw://" + base64("m:" + pw + "@h:1@x"),
      "mw://" + base64("m:" + pw + "@h1"),        "mw://" + base64("m:" + pw) + "@h:1 ",
      "mw://" + base64("m:" + pw) + "=@h:1",      "mw://" + base64("m" + pw) + "@h:1",
      "mw://" + base64("m:" + pw + "@h:1") + "!",
  };
  for (const auto& u : uris) {
    Config cfg;
    auto [host, err] = local::parseURI(u, cfg);
    ASSERT_TRUE(err) << u;
    EXPECT_EQ(err.message().find(pw.substr(2, 8)), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace murkwire
