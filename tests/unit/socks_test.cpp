// SOCKS5 negotiation against a scripted connection: split and joined segments, each refusal in
// its order, the extra-data errors, end of stream at every point, and the destination text.
#include "murkwire-local/socks.hpp"

#include <gtest/gtest.h>

#include "murkwire/tunnel/relaysettings.hpp"
#include "support/fake_conn.hpp"

namespace murkwire::local {
namespace {

using testing::FakeConn;
using testing::runCo;
using namespace std::string_literals;

// The time-out case compares against this whole value, so handShake must hand a failed read's
// error back unchanged, even when one byte had already arrived.
const Error timeoutErr("read tcp 127.0.0.1:1080->127.0.0.1:51234: i/o timeout",
                       Error::Kind::timeout);

struct SocksTest : ::testing::Test {
  asio::io_context io;
  FakeConn conn{io.get_executor()};
  RelaySettings settings;  // no read time-out unless a test sets one
  DebugLog debug;          // off unless a test turns it on
  Error shake() { return runCo(io, handShake(conn, settings)); }
  Result<Request> request() { return runCo(io, getRequest(conn, settings, debug)); }
  std::string raw(const Request& r) {
    auto v = r.rawaddr();
    return std::string(v.begin(), v.end());
  }
};

TEST_F(SocksTest, HandShakeAnswersNoAuthWhateverIsOffered) {
  for (std::string greeting : {"\x05\x00"s, "\x05\x02\x01\x02"s, "\x05\x01\x00"s}) {
    FakeConn c(io.get_executor());
    c.read(greeting);
    EXPECT_FALSE(runCo(io, handShake(c, settings))) << greeting.size();
    EXPECT_EQ(c.written, "\x05\x00"s);
  }
}

TEST_F(SocksTest, HandShakeAssemblesAGreetingSentByteByByte) {
  settings.readTimeout = 5'000'000'000;
  std::string greeting = "\x05\x03\x00\x01\x02"s;
  for (char ch : greeting) conn.read(std::string(1, ch));
  conn.read("\x05\x01"s);  // the request, not yet sent when the greeting completes
  EXPECT_FALSE(shake());
  EXPECT_EQ(conn.written, "\x05\x00"s);
  EXPECT_EQ(conn.reads, 5);                  // two to reach the minimum, then exactly the rest
  EXPECT_EQ(conn.readDeadlines.size(), 1u);  // armed once, before the first read
}

TEST_F(SocksTest, HandShakeFailures) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Error>> script;
    Error want;
  } cases[] = {
      {"closed before a byte", {}, errEOF},
      {"closed after one byte", {{"\x05"s, errEOF}}, errUnexpectedEOF},
      {"closed after the fixed part", {{"\x05\x02"s, errEOF}}, errEOF},
      {"closed before the missing methods", {{"\x05\x02\x01"s, {}}, {"", errEOF}}, errEOF},
      {"closed inside the missing methods",
       {{"\x05\x03\x01"s, {}}, {"\x02"s, errEOF}},
       errUnexpectedEOF},
      {"SOCKS4", {{"\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s, {}}}, errVer},
      {"more methods than announced", {{"\x05\x01\x00\x00"s, {}}}, errAuthExtraData},
      {"greeting and request together",
       {{"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s, {}}},
       errAuthExtraData},
      {"time-out", {{"\x05"s, {}}, {"", timeoutErr}}, timeoutErr},
  };
  for (const auto& c : cases) {
    FakeConn fc(io.get_executor());
    for (const auto& [bytes, err] : c.script) fc.read(bytes, err);
    Error got = runCo(io, handShake(fc, settings));
    EXPECT_EQ(got, c.want) << c.what << ": " << got.message();
    EXPECT_EQ(fc.written, "") << c.what;
    EXPECT_EQ(fc.closes, 0) << c.what;  // the caller closes
  }
}

TEST_F(SocksTest, HandShakeReturnsTheReplysWriteError) {
  Error broken("write tcp 127.0.0.1:1080->127.0.0.1:51234: write: broken pipe");
  // The greeting is valid, so the only thing that can fail here is sending the reply.
  conn.read("\x05\x01\x00"s).failWrites(broken);
  EXPECT_EQ(shake(), broken);
}

TEST_F(SocksTest, RequestsOfEachAddressType) {
  debug.on = true;
  std::string dm255(255, 'a');
  struct Case {
    std::string req, rawaddr, host;
  } cases[] = {
      {"\x05\x01\x00\x01\xc0\x00\x02\x01\x00\x50"s, "\x01\xc0\x00\x02\x01\x00\x50"s,
       "192.0.2.1:80"},
      {"\x05\x01\x00\x03\x0b"
       "example.com\x01\xbb"s,
       "\x03\x0b"
       "example.com\x01\xbb"s,
       "example.com:443"},
      {"\x05\x01\x00\x03\x00\x00\x50"s, "\x03\x00\x00\x50"s, ":80"},
      {"\x05\x01\x00\x03\xff"s + dm255 + "\x00\x50"s, "\x03\xff"s + dm255 + "\x00\x50"s,
       dm255 + ":80"},
      {"\x05\x01\x00\x03\x03\x61:b\x00\x50"s, "\x03\x03\x61:b\x00\x50"s, "[a:b]:80"},
      {"\x05\x01\xff\x04\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01\x01\xbb"s,
       "\x04\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01\x01\xbb"s, "[2001:db8::1]:443"},
      {"\x05\x01\x00\x04\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\x00\x02\x01\x00\x50"s,
       "\x04\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\x00\x02\x01\x00\x50"s, "192.0.2.1:80"},
  };
  for (const auto& c : cases) {
    FakeConn fc(io.get_executor());
    fc.read(c.req);
    auto r = runCo(io, getRequest(fc, settings, debug));
    ASSERT_FALSE(r.err) << c.host << ": " << r.err.message();
    EXPECT_EQ(raw(r.value), c.rawaddr) << c.host;
    EXPECT_EQ(r.value.host, c.host);
    EXPECT_EQ(fc.written, "");  // getRequest writes nothing
  }
}

TEST_F(SocksTest, RequestSplitByteByByteLeavesLaterPayloadUnread) {
  // The literal is split after 0b because a hex escape takes every hex digit that follows, and the
  // e of example is one.
  std::string req =
      "\x05\x01\x00\x03\x0b"
      "example.com\x01\xbb"s;
  for (char ch : req) conn.read(std::string(1, ch));
  conn.read("GET / HTTP/1.1\r\n");
  auto r = request();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(raw(r.value), req.substr(3));
  EXPECT_EQ(r.value.host, "");  // built only in debug mode
  // The request is 18 bytes (4 fixed, 1 length, 11 name, 2 port), one per read. A nineteenth read
  // would have swallowed the payload.
  EXPECT_EQ(conn.reads, static_cast<int>(req.size()));
  uint8_t buf[64];
  auto rest = runCo(io, conn.Read(buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), rest.n), "GET / HTTP/1.1\r\n");
}

TEST_F(SocksTest, RequestRefusalsInTheirOrder) {
  struct Case {
    std::string req;
    Error want;
  } cases[] = {
      {"\x04\x02\x00\x02\x00"s, errVer},  // version before command
      {"\x05\x02\x00\x02\x00"s, errCmd},  // BIND, and command before address type
      {"\x05\x03\x00\x01\x00"s, errCmd},  // UDP ASSOCIATE
      {"\x05\x01\x00\x00\x00"s, errAddrType},
      {"\x05\x01\x00\x02\x00"s, errAddrType},
      {"\x05\x01\x00\x05\x00"s, errAddrType},
      {"\x05\x01\x00\xff\x00"s, errAddrType},
      {"\x05\x01\x00\x01\xc0\x00\x02\x01\x00\x50GET"s, errReqExtraData},
      {"\x05\x01\x00\x01"s, errUnexpectedEOF},
      {""s, errEOF},
  };
  for (const auto& c : cases) {
    FakeConn fc(io.get_executor());
    fc.read(c.req);
    auto r = runCo(io, getRequest(fc, settings, debug));
    EXPECT_EQ(r.err, c.want) << r.err.message();
    EXPECT_TRUE(r.value.rawaddr().empty());
    EXPECT_EQ(r.value.host, "");
  }
  // A request cut inside its address: some of the missing bytes came, then the end.
  FakeConn fc(io.get_executor());
  fc.read("\x05\x01\x00\x01\xc0\x00"s).read("\x02"s, errEOF);
  EXPECT_EQ(runCo(io, getRequest(fc, settings, debug)).err, errUnexpectedEOF);
  // None of the missing bytes came.
  FakeConn fc2(io.get_executor());
  fc2.read("\x05\x01\x00\x03\x05"s, errEOF);
  EXPECT_EQ(runCo(io, getRequest(fc2, settings, debug)).err, errEOF);
}

}  // namespace
}  // namespace murkwire::local
