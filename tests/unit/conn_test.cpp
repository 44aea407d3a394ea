// The tunnel connection: the wire format between two Conns for every method, the shape of the
// socket calls it makes, IV reading, the closed state and when its buffers go back.
#include "murkwire/tunnel/conn.hpp"

#include <gtest/gtest.h>

#include "murkwire/net/tcpconn.hpp"
#include "murkwire/tunnel/leakybuf.hpp"
#include "support/fake_conn.hpp"

namespace murkwire {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace std::string_view_literals;
using asio::ip::tcp;
using testing::bytes;
using testing::FakeConn;
using testing::loopbackPair;
using testing::runCo;

std::unique_ptr<Cipher> cipherFor(const std::string& method, const std::string& pw = "secret") {
  auto [c, err] = NewCipher(method, pw);
  if (err) throw std::runtime_error(err.message());
  return std::move(c);
}

std::string str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Enciphers plaintext as a peer would: IV then ciphertext.
std::string peerStream(const Cipher& tmpl, std::string_view plain) {
  auto c = tmpl.Copy();
  auto iv = c->initEncrypt().value;
  std::string out = str(iv.span());
  std::vector<uint8_t> ct(plain.size());
  c->encrypt({ct.data(), ct.size()}, bytes(plain));
  return out + str(ct);
}

struct ConnTest : ::testing::Test {
  asio::io_context io;
  std::unique_ptr<Cipher> tmpl = cipherFor("aes-256-cfb");
  std::shared_ptr<FakeConn> sock = std::make_shared<FakeConn>(io.get_executor());
  std::shared_ptr<Conn> conn = NewConn(sock, tmpl->Copy());

  IoResult read(std::span<uint8_t> b) { return runCo(io, conn->Read(b)); }
  IoResult write(std::string_view s) { return runCo(io, conn->Write(bytes(s))); }
};

TEST(ConnWire, TwoConnsTalkInEveryMethodWhateverTheWriteSizes) {
  for (const auto& [method, info] : cipherMethod()) {
    SCOPED_TRACE(method);
    asio::io_context io;
    auto tmpl = cipherFor(method);
    auto [a, b] = loopbackPair(io);
    auto client = NewConn(NewTCPConn(std::move(a)), tmpl->Copy());
    auto server = NewConn(NewTCPConn(std::move(b)), tmpl->Copy());

    std::string msg;
    for (int i = 0; i < 40000; ++i) msg += static_cast<char>(i * 31 + (i >> 7));
    auto send = [](std::shared_ptr<Conn> c, std::string m) -> asio::awaitable<void> {
      size_t at = 0, step = 1;
      while (at < m.size()) {
        size_t n = std::min(step, m.size() - at);
        auto w = co_await c->Write(bytes(std::string_view(m).substr(at, n)));
        if (w.err) throw std::runtime_error(w.err.message());
        at += n;
        step = step * 3 % 5000 + 1;
      }
    };
    auto recv = [](std::shared_ptr<Conn> c, size_t want) -> asio::awaitable<std::string> {
      std::string got;
      std::vector<uint8_t> buf(static_cast<size_t>(leakyBufSize));
      while (got.size() < want) {
        auto r = co_await c->Read(buf);
        got.append(buf.begin(), buf.begin() + r.n);
        if (r.err) break;
      }
      co_return got;
    };
    asio::co_spawn(io, send(client, msg), asio::detached);
    EXPECT_EQ(runCo(io, recv(server, msg.size())), msg);
    asio::co_spawn(io, send(server, msg), asio::detached);
    EXPECT_EQ(runCo(io, recv(client, msg.size())), msg);
  }
}

TEST(ConnWire, IvAndHeaderArriveAsTheServersFirstSegment) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto tmpl = cipherFor("aes-256-cfb");
  const std::string header = "\x01\xc0\x00\x02\x01\x00\x50"s;
  auto addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  auto d = runCo(io, DialWithRawAddr(io.get_executor(), bytes(header), addr, tmpl->Copy()));
  ASSERT_FALSE(d.err) << d.err.message();
  tcp::socket s = acc.accept();
  // Read at once: bytes sent apart would show as a first read short of the header.
  uint8_t seg[512];
  size_t n = s.read_some(asio::buffer(seg));
  ASSERT_EQ(header.size(), 7u);
  ASSERT_EQ(n, 16u + header.size());

  auto dec = tmpl->Copy();
  ASSERT_FALSE(dec->initDecrypt({seg, 16}));
  uint8_t plain[7];
  dec->decrypt({plain, 7}, {seg + 16, 7});
  EXPECT_EQ(str(plain), header);
}

TEST_F(ConnTest, WriteShapes) {
  // A first Write of nothing sends the IV alone; later Writes carry ciphertext only.
  auto w = write("");
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 16u);
  w = write("abc");
  EXPECT_EQ(w.n, 3u);
  // More than a pool buffer goes out from a buffer of its own, still in one socket write.
  std::string big(5000, 'z');
  w = write(big);
  EXPECT_EQ(w.n, 5000u);
  EXPECT_EQ(sock->writes, (std::vector<size_t>{16, 3, 5000}));

  // The wire carries one keystream: 3 + 5000 bytes read back as written.
  auto dec = tmpl->Copy();
  auto wire = bytes(sock->written);
  ASSERT_FALSE(dec->initDecrypt(wire.first(16)));
  std::vector<uint8_t> plain(wire.size() - 16);
  dec->decrypt({plain.data(), plain.size()}, wire.subspan(16));
  EXPECT_EQ(str(plain), "abc" + big);
}

TEST_F(ConnTest, FirstWriteOfIvPlusDataBeyondThePoolBufferIsOneWrite) {
  std::string data(4100, 'q');  // 16 + 4100 > 4108
  auto w = write(data);
  EXPECT_EQ(w.n, 4116u);
  EXPECT_EQ(sock->writes, (std::vector<size_t>{4116}));
}

TEST_F(ConnTest, ReadsTheWholeIvThenOneSocketReadPerCall) {
  std::string plain(6000, 'p');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i);
  std::string wire = peerStream(*tmpl, plain);
  // The IV byte by byte, then one 6000-byte segment.
  for (int i = 0; i < 16; ++i) sock->read(wire.substr(i, 1));
  sock->read(wire.substr(16), errEOF);

  std::vector<uint8_t> b(8000);  // longer than readBuf: one read of up to 8000 bytes
  auto r = read(b);
  EXPECT_EQ(r.n, 6000u);
  EXPECT_EQ(r.err, errEOF);  // bytes together with the end of stream
  EXPECT_EQ(str(std::span(b).first(r.n)), plain);
  EXPECT_EQ(sock->reads, 17);
}

TEST_F(ConnTest, ATimeOutInsideTheIvKeepsWhatArrived) {
  std::string wire = peerStream(*tmpl, "hello");
  Error timeout("read tcp a->b: i/o timeout", Error::Kind::timeout);
  sock->read(wire.substr(0, 5)).read("", timeout).read(wire.substr(5));
  uint8_t b[64];
  auto r = read(b);
  EXPECT_EQ(r.err, timeout);
  EXPECT_EQ(r.n, 0u);
  r = read(b);  // the relay reads on after a time-out the other direction excuses
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(str(std::span(b, r.n)), "hello");
}

TEST_F(ConnTest, ServerThatEndsBeforeOrRightAfterItsIv) {
  struct Case {
    std::string what, script;
    Error want;
  } cases[] = {
      {"nothing", "", errEOF},
      {"part of the IV", std::string(7, 'i'), errUnexpectedEOF},
      {"the IV alone", std::string(16, 'i'), errEOF},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<FakeConn>(io.get_executor());
    if (!c.script.empty()) s->read(c.script);
    auto cn = NewConn(s, tmpl->Copy());
    uint8_t b[64];
    auto r = runCo(io, cn->Read(b));
    EXPECT_EQ(r.n, 0u) << c.what;
    EXPECT_EQ(r.err, c.want) << c.what;
  }
}

TEST_F(ConnTest, ClosedConnFailsAtOnceWithoutTouchingTheSocket) {
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(sock->closed);
  uint8_t b[16];
  auto r = read(b);
  EXPECT_EQ(r.err.kind(), Error::Kind::closed);
  auto w = write("x");
  EXPECT_EQ(w.err.kind(), Error::Kind::closed);
  EXPECT_EQ(w.err.message(),
            "write tcp 127.0.0.1:1080->127.0.0.1:51234: use of closed network connection");
  EXPECT_EQ(sock->reads, 0);
  EXPECT_TRUE(sock->writes.empty());
  conn->Close();
  EXPECT_TRUE(sock->closed);
}

// A Conn deciphers into the reader's own buffer and takes a pool buffer only for the length of
// a write, so an idle one holds none, and a Read still pending at Close has nothing of the
// pool's to write into.
TEST_F(ConnTest, HoldsAPoolBufferOnlyWhileAWriteIsUnderWay) {
  conn.reset();
  leakyBuf.Put(leakyBuf.Get());
  const size_t idle = leakyBuf.idle();
  auto s = std::make_shared<FakeConn>(io.get_executor());
  s->read(std::string(16, 'i')).block();
  auto c = NewConn(s, tmpl->Copy());
  EXPECT_EQ(leakyBuf.idle(), idle);

  s->onWrite = [&] { EXPECT_EQ(leakyBuf.idle(), idle - 1) << "the write's ciphertext buffer"; };
  auto w = runCo(io, c->Write(bytes("hello"sv)));
  ASSERT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(leakyBuf.idle(), idle);

  // The handler's direction reads; the other direction closes the tunnel and lets go.
  std::optional<IoResult> result;
  asio::co_spawn(
      io,
      [](std::shared_ptr<Conn> c, std::optional<IoResult>& out) -> asio::awaitable<void> {
        std::vector<uint8_t> b(static_cast<size_t>(leakyBufSize));
        out = co_await c->Read(b);
      }(c, result),
      asio::detached);
  io.restart();
  while (!s->blocked) io.run_one();
  c->Close();
  c.reset();
  EXPECT_FALSE(result.has_value());
  io.restart();
  for (auto end = Clock::now() + 5s; !result && Clock::now() < end;) io.run_one_for(50ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->err.kind(), Error::Kind::closed);
  EXPECT_EQ(leakyBuf.idle(), idle);
}

TEST(DialWithRawAddr, DialFailureTakesNoBuffer) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  acc.close();
  // Empty the pool, so that a buffer taken and given back would show as idle.
  std::vector<Buffer> held;
  while (leakyBuf.idle() > 0) held.push_back(leakyBuf.Get());
  auto d = runCo(io, DialWithRawAddr(io.get_executor(), bytes("\x01\x7f\0\0\x01\0\x50"sv), addr,
                                     cipherFor("aes-128-cfb")));
  EXPECT_EQ(d.value, nullptr);
  EXPECT_EQ(d.err.message(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_EQ(leakyBuf.idle(), 0u);
  for (auto& b : held) leakyBuf.Put(std::move(b));
}

}  // namespace
}  // namespace murkwire
