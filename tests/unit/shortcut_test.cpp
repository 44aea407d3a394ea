// The relay's shortcuts past the event loop (ReadNow, WriteNow) on real loopback sockets: they
// give what Read and Write would, leave to them what needs waiting, and a write they could not
// finish is finished, whole, by the Write that follows.
#include <gtest/gtest.h>

#include <thread>

#include "murkwire/net/stream.hpp"
#include "murkwire/net/tcpconn.hpp"
#include "murkwire/tunnel/conn.hpp"
#include "support/fake_conn.hpp"
#include "support/net_helpers.hpp"

namespace murkwire {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::loopbackPair;
using testing::runCo;
using testing::waitReadable;

struct ShortcutTest : ::testing::Test {
  asio::io_context io;
};

TEST_F(ShortcutTest, TcpReadNowTakesWhatIsThereAndLeavesWaitingToRead) {
  auto [client, peer] = loopbackPair(io);
  const int fd = client.native_handle();
  auto c = NewTCPConn(std::move(client));
  uint8_t buf[16];
  IoResult r;
  EXPECT_FALSE(c->ReadNow(buf, r));  // nothing there yet

  asio::write(peer, asio::buffer(std::string("abc")));
  ASSERT_TRUE(waitReadable(fd));
  ASSERT_TRUE(c->ReadNow(buf, r));
  EXPECT_EQ(r.n, 3u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, buf + 3), "abc");

  // A passed deadline is Read's to report, as is the closed state.
  asio::write(peer, asio::buffer(std::string("d")));
  ASSERT_TRUE(waitReadable(fd));
  c->SetReadDeadline(Clock::now() - 1s);
  EXPECT_FALSE(c->ReadNow(buf, r));
  EXPECT_TRUE(runCo(io, c->Read(buf)).err.isTimeout());
  c->SetReadDeadline(noDeadline);
  ASSERT_TRUE(c->ReadNow(buf, r));
  EXPECT_EQ(r.n, 1u);

  peer.close();
  ASSERT_TRUE(waitReadable(fd));
  ASSERT_TRUE(c->ReadNow(buf, r));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, errEOF);

  c->Close();
  EXPECT_FALSE(c->ReadNow(buf, r));
  EXPECT_EQ(runCo(io, c->Read(buf)).err.kind(), Error::Kind::closed);
}

// A writer that fills the socket before its peer starts to read: some WriteNow must leave its
// rest to the Write after it. Every write's count is its whole length, and the peer reads the
// stream unchanged, whether each side goes through the shortcuts or not.
struct Writer {
  int unfinished = 0;  // WriteNow calls that left the rest to Write
  bool done = false;
};

asio::awaitable<void> writeAll(std::shared_ptr<StreamConn> c, std::span<const uint8_t> data,
                               size_t piece, Writer& progress) {
  for (size_t at = 0; at < data.size(); at += piece) {
    auto chunk = data.subspan(at, std::min(piece, data.size() - at));
    IoResult w;
    if (!c->WriteNow(chunk, w)) {
      ++progress.unfinished;
      w = co_await c->Write(chunk);
    }
    EXPECT_FALSE(w.err) << w.err.message();
    EXPECT_EQ(w.n, chunk.size());
    if (w.err || w.n != chunk.size()) break;
  }
  progress.done = true;
}

// Runs io until the writer has finished as well, so that no coroutine outlives the test.
void finish(asio::io_context& io, const Writer& w) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!w.done && std::chrono::steady_clock::now() < end) io.run_one_for(50ms);
  EXPECT_TRUE(w.done);
}

asio::awaitable<std::vector<uint8_t>> readAll(std::shared_ptr<StreamConn> c, size_t total,
                                              int& now) {
  asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
  co_await pause.async_wait(asio::use_awaitable);  // lets the writer fill the socket first
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(leakyBufSize);
  while (got.size() < total) {
    IoResult r;
    if (c->ReadNow(buf, r)) {
      ++now;
    } else {
      r = co_await c->Read(buf);
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) break;
  }
  co_return got;
}

TEST_F(ShortcutTest, UnfinishedWriteNowIsFinishedWholeByWrite) {
  auto [a, b] = loopbackPair(io);
  auto writer = NewTCPConn(std::move(a));
  auto reader = NewTCPConn(std::move(b));
  auto data = testing::pattern(7, 8 << 20);
  Writer w;
  int readsNow = 0;
  // One big write: the socket cannot take it at once.
  asio::co_spawn(io, writeAll(writer, data, data.size(), w), asio::detached);
  auto got = runCo(io, readAll(reader, data.size(), readsNow));
  finish(io, w);
  EXPECT_EQ(w.unfinished, 1);
  EXPECT_GT(readsNow, 0);
  EXPECT_TRUE(got == data);
}

TEST_F(ShortcutTest, ConnShortcutsCarryTheSameStreamInEveryMethod) {
  for (const char* method : {"aes-256-cfb", "aes-128-ctr", "rc4-md5", "chacha20", "salsa20"}) {
    SCOPED_TRACE(method);
    auto tmpl = NewCipher(method, "pw").value;
    auto [a, b] = loopbackPair(io);
    auto writer = NewConn(NewTCPConn(std::move(a)), tmpl->Copy());
    auto reader = NewConn(NewTCPConn(std::move(b)), tmpl->Copy());
    auto data = testing::pattern(9, 6 << 20);
    // The first write carries the IV ahead of its bytes, on the shortcut as on the ordinary
    // road; the reader's first ReadNow takes the IV and what follows it.
    IoResult r;
    ASSERT_TRUE(writer->WriteNow(std::span(data).first(10), r));
    ASSERT_FALSE(r.err) << r.err.message();
    Writer w;
    int readsNow = 0;
    asio::co_spawn(io, writeAll(writer, std::span(data).subspan(10), leakyBufSize, w),
                   asio::detached);
    auto got = runCo(io, readAll(reader, data.size(), readsNow));
    finish(io, w);
    EXPECT_GT(w.unfinished, 0);
    EXPECT_GT(readsNow, 0);
    EXPECT_TRUE(got == data);
  }
}

// The peer's IV may come in pieces, and a read's buffer may be no larger than it: ReadNow keeps
// what has come of the IV, reports nothing until bytes behind it are there, and the stream reads
// the same through the shortcut, through Read, or both in turn.
TEST_F(ShortcutTest, ConnReadNowTakesAnIvThatComesInPieces) {
  auto tmpl = NewCipher("aes-256-cfb", "pw").value;
  const size_t ivLen = static_cast<size_t>(tmpl->info().ivLen);
  auto plain = testing::pattern(5, 100);
  // What a Conn's first write puts on the wire, made by one.
  std::vector<uint8_t> wire;
  {
    auto [a, b] = loopbackPair(io);
    auto w = NewConn(NewTCPConn(std::move(a)), tmpl->Copy());
    ASSERT_FALSE(runCo(io, w->Write(plain)).err);
    wire.resize(ivLen + plain.size());
    asio::read(b, asio::buffer(wire));
  }
  struct Case {
    const char* name;
    std::vector<size_t> pieces;  // what the peer sends, one piece after another
    size_t buf;                  // the reader's buffer
    bool viaRead;                // every other read awaited rather than made at once
  };
  const Case cases[] = {
      {"IV in two pieces", {5, ivLen - 5, plain.size()}, 64, false},
      {"IV and bytes together", {ivLen + 3, plain.size() - 3}, 64, false},
      {"buffer no larger than the IV", {ivLen - 1, 1 + plain.size()}, ivLen, false},
      {"shortcut and Read in turn", {3, ivLen - 3 + 7, plain.size() - 7}, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, peer] = loopbackPair(io);
    const int fd = a.native_handle();
    auto reader = NewConn(NewTCPConn(std::move(a)), tmpl->Copy());
    std::vector<uint8_t> got, buf(c.buf);
    size_t sent = 0;
    bool awaitNext = false;
    for (size_t piece : c.pieces) {
      asio::write(peer, asio::buffer(wire.data() + sent, piece));
      sent += piece;
      ASSERT_TRUE(waitReadable(fd));
      IoResult r;
      // Take what is there, a piece at a time, until the socket is empty.
      for (;;) {
        if (awaitNext && got.size() + ivLen < sent) {
          r = runCo(io, reader->Read(buf));
        } else if (!reader->ReadNow(buf, r)) {
          break;
        }
        ASSERT_FALSE(r.err) << r.err.message();
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
        awaitNext = c.viaRead && !awaitNext;
      }
    }
    EXPECT_TRUE(got == plain);
  }
}

// A peer that never reads: a WriteNow leaves its rest pending, and the Write that takes it over
// must still end, by a write deadline set while it waits or by Close from the other direction.
TEST_F(ShortcutTest, UnfinishedWriteEndsByDeadlineOrClose) {
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "Close" : "deadline");
    auto tmpl = NewCipher("aes-256-cfb", "pw").value;
    auto [a, peer] = loopbackPair(io);
    auto writer = NewConn(NewTCPConn(std::move(a)), tmpl->Copy());
    auto data = testing::pattern(3, leakyBufSize);
    ASSERT_FALSE(runCo(io, writer->Write(std::span(data).first(1))).err);
    std::optional<IoResult> w;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          IoResult r;
          for (int i = 0; i < 100000 && writer->WriteNow(data, r); ++i)
            if (r.err) co_return;
          w = co_await writer->Write(data);
        },
        asio::detached);
    io.restart();
    io.run_for(50ms);
    EXPECT_FALSE(w);  // still waiting on the peer
    if (byClose) {
      writer->Close();
    } else {
      writer->SetWriteDeadline(Clock::now() + 100ms);
    }
    auto end = Clock::now() + 5s;
    while (!w && Clock::now() < end) io.run_one_for(50ms);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->err.kind(), byClose ? Error::Kind::closed : Error::Kind::timeout);
    EXPECT_LT(w->n, data.size());
    writer->Close();
  }
}

// A WriteNow that could not finish binds the connection's next write call to Write with the
// same bytes. Breaking that stops the program with a message, in every build, for the TCP
// connection and the tunnel alike.
TEST(ShortcutDeathTest, UnfinishedWriteNowAllowsOnlyWriteOfTheSameBytes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Fills a never-reading peer until a WriteNow leaves bytes to Write; then breaks the rule.
  auto breakRule = [](bool tunnel, bool sameCall) {
    asio::io_context io;
    auto [a, peer] = loopbackPair(io);
    int small = 4096;
    setsockopt(a.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::shared_ptr<IoStream> c = NewTCPConn(std::move(a));
    if (tunnel) {
      c = NewConn(c, NewCipher("aes-128-ctr", "pw").value);
      runCo(io, c->Write(bytes("x")));
    }
    auto data = testing::pattern(5, leakyBufSize);
    IoResult r;
    for (int i = 0; i < 100000 && c->WriteNow(data, r); ++i) {
    }
    if (sameCall) {
      c->WriteNow(data, r);
    } else {
      auto other = data;
      runCo(io, c->Write(other));
    }
  };
  for (bool tunnel : {false, true}) {
    EXPECT_DEATH(breakRule(tunnel, true), "unfinished WriteNow: WriteNow called again");
    EXPECT_DEATH(breakRule(tunnel, false),
                 "unfinished WriteNow: the next Write must carry the same bytes");
  }
}

}  // namespace
}  // namespace murkwire
