// Where a bulk relay ciphers (the measured rule, driven with the durations it weighs) and the
// pipeline through the cipher thread: pieces handed back in order, ciphered as in one piece.
#include "murkwire/tunnel/cipherpipeline.hpp"

#include <gtest/gtest.h>

#include "support/fake_conn.hpp"
#include "support/net_helpers.hpp"

namespace murkwire {
namespace {

using namespace std::chrono_literals;
using testing::runCo;

TEST(CipherPlace, MovesApartAfterTwoSlowPiecesInARowUntilTheRunEnds) {
  struct Case {
    const char* name;
    std::vector<std::pair<Clock::duration, Clock::duration>> pieces;  // cipher, io
    bool apart;
  } cases[] = {
      {"fast pieces", {{1ms, 2ms}, {1ms, 2ms}, {1ms, 2ms}}, false},
      {"one slow piece", {{3ms, 2ms}, {1ms, 2ms}, {3ms, 2ms}}, false},
      {"two slow pieces in a row", {{1ms, 2ms}, {3ms, 2ms}, {3ms, 2ms}}, true},
      {"as slow as the reads and writes", {{2ms, 2ms}, {2ms, 2ms}}, false},
  };
  for (const Case& c : cases) {
    CipherPlace place(ApartRule::measured);
    for (auto [cipher, io] : c.pieces) place.weigh(cipher, io);
    EXPECT_EQ(place.apart(), c.apart) << c.name;
    place.runEnded();
    EXPECT_FALSE(place.apart()) << c.name << ": a new run starts in place";
  }
  CipherPlace never(ApartRule::never), always(ApartRule::always);
  for (int i = 0; i < 3; ++i) {
    never.weigh(3ms, 1ms);
    always.weigh(1ms, 3ms);
  }
  EXPECT_FALSE(never.apart());
  EXPECT_TRUE(always.apart());
}

// Pieces of one stream through the pipeline, every other one on the cipher thread: what each
// gives back, in order, is the stream ciphered in one piece.
TEST(CipherPipeline, PiecesHereAndApartKeepTheStreamsOrder) {
  // As a worker's, the event loop outlives the cipher thread's last hand-back (which may still
  // be waking it when the piece has been taken).
  static asio::io_context& io = *new asio::io_context;
  auto tmpl = NewCipher("chacha20-ietf", "pw").value;
  auto whole = tmpl->Copy(), piecewise = tmpl->Copy();
  Iv iv = whole->initEncrypt().value;
  ASSERT_FALSE(piecewise->initDecrypt(iv.span()));
  const auto plain = testing::pattern(3, 6 * leakyBufSize);
  testing::Bytes ct(plain.size());
  ASSERT_FALSE(whole->encrypt(ct, plain));

  RelayStats stats;
  testing::Bytes got;
  runCo(io, [&]() -> asio::awaitable<void> {
    CipherPipeline pipeline(&stats);
    pipeline.use(piecewise.get(), nullptr);
    PoolBuffer buf;
    for (size_t at = 0, i = 0; at < ct.size(); at += leakyBufSize, ++i) {
      buf.take(leakyBuf);
      std::copy_n(ct.begin() + static_cast<ptrdiff_t>(at), leakyBufSize, buf.span().begin());
      if (i % 2 == 0) {
        pipeline.submit(buf, leakyBufSize, co_await asio::this_coro::executor);
        EXPECT_TRUE(pipeline.pending());
        Error e = pipeline.ready() ? pipeline.take() : co_await pipeline.wait();
        EXPECT_FALSE(e);
        EXPECT_FALSE(pipeline.pending());
        auto piece = pipeline.taken();
        got.insert(got.end(), piece.begin(), piece.end());
      } else {
        auto piece = buf.span().first(leakyBufSize);
        EXPECT_FALSE(pipeline.here(piece));
        got.insert(got.end(), piece.begin(), piece.end());
      }
    }
    pipeline.release();
  }());
  EXPECT_TRUE(got == plain);
  EXPECT_EQ(stats.cipheredApart, 3u);
  EXPECT_EQ(stats.cipheredInPlace, 3u);
}

}  // namespace
}  // namespace murkwire
