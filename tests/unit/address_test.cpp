// The shared address header: incremental parsing (incomplete, refused, whole with its length),
// building back the same bytes, and both text forms.
#include "murkwire/tunnel/address.hpp"

#include <gtest/gtest.h>

namespace murkwire {
namespace {

using namespace std::string_literals;

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// The s suffix on the literals keeps their NUL bytes, which a plain C string would cut off. The
// port is the last two bytes, high byte first: 01 bb is 1 * 256 + 187 = 443. An IPv4-mapped IPv6
// address prints as plain IPv4 yet must build back as type 4, so parsing has to keep the original
// form.
TEST(Address, ParsesEachTypeAndBuildsTheSameBytes) {
  struct Case {
    std::string header, text, safeText;
  } cases[] = {
      {"\x01\xc0\x00\x02\x01\x00\x50"s, "192.0.2.1:80", "192.0.2.1:80"},
      {"\x04\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01\x01\xbb"s, "[2001:db8::1]:443",
       "[2001:db8::1]:443"},
      {"\x04\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\x00\x02\x01\xff\xff"s, "192.0.2.1:65535",
       "192.0.2.1:65535"},
      {"\x03\x0b"
       "example.com\x01\xbb"s,
       "example.com:443", "example.com:443"},
      {"\x03\x03\x61:b\x00\x50"s, "[a:b]:80", "[a:b]:80"},
      {"\x03\x00\x00\x00"s, ":0", ":0"},
      {"\x03\x05\x61 b\n\xff\x00\x50"s, "a b\n\xff:80", R"("a b\n\xff":80)"},
      {"\x03\xff"s + std::string(255, 'a') + "\x00\x50"s, std::string(255, 'a') + ":80",
       std::string(255, 'a') + ":80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Bytes after the header must not count towards its length: the first case gives 14 bytes and
    // expects 7.
    auto b = bytesOf(c.header + "payload");
    // Every proper prefix is incomplete, never an error.
    for (size_t n = 0; n < c.header.size(); n++) {
      ParsedAddr p = parseAddr(std::span(b).first(n));
      // Neither an address nor an error means more bytes are needed, and that includes no bytes at
      // all.
      EXPECT_FALSE(p.addr || p.err) << n;
    }
    ParsedAddr p = parseAddr(b);
    ASSERT_TRUE(p.addr) << p.err.message();
    EXPECT_EQ(p.len, c.header.size());
    EXPECT_EQ(addrLen(b).value, c.header.size());
    EXPECT_EQ(p.addr->text(), c.text);
    EXPECT_EQ(p.addr->safeText(), c.safeText);
    EXPECT_EQ(p.addr->bytes(), bytesOf(c.header));
  }
}

// One byte is enough to refuse, so a reader need not wait for more input.
TEST(Address, UnknownTypeIsRefusedAtItsFirstByte) {
  for (uint8_t t : {0, 2, 5, 0xff}) {
    std::vector<uint8_t> b{t};
    EXPECT_EQ(parseAddr(b).err.message(), "unsupported address type " + std::to_string(t));
    EXPECT_TRUE(addrLen(b).err);
  }
}

// One control character puts the whole name in quotes, with that character escaped, so the text
// stays on one line.
TEST(Address, NameTextQuotesOnlyWhatCouldBreakALine) {
  EXPECT_EQ(nameText("example.com"), "example.com");
  EXPECT_EQ(nameText("x.invalid\n2001/01/01 forged"), R"("x.invalid\n2001/01/01 forged")");
  EXPECT_EQ(nameText("tab\there"), R"("tab\there")");
  EXPECT_EQ(nameText("\x7f"), R"("\x7f")");
}

}  // namespace
}  // namespace murkwire
