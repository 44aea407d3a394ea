// The assumptions the library makes about Asio's internals, checked against the Asio it is
// built with: kept coroutine frames, their reuse by IoStream operations, socket state bits.
#include "murkwire/net/asiointernals.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "murkwire/net/tcpconn.hpp"
#include "support/fake_conn.hpp"

namespace murkwire {
namespace {

using asio::ip::tcp;
using asiointernals::keptFrameSizes;
using testing::runCo;

// A coroutine whose frame holds n bytes across a suspension.
template <size_t n>
asio::awaitable<void> frameOf() {
  std::array<volatile char, n> room{};
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  room[0] = 1;
}

size_t largest(const std::vector<size_t>& sizes) {
  return sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
}

TEST(AsioInternals, KeptFramesAreReusedByAnyThatFitsAndFreedOnRequest) {
  asio::io_context io(1);
  EXPECT_TRUE(keptFrameSizes().empty()) << "outside an io_context's thread";
  freeKeptFrames();  // does nothing there
  runCo(io, []() -> asio::awaitable<void> {
    freeKeptFrames();
    EXPECT_TRUE(keptFrameSizes().empty());
    co_await frameOf<600>();
    // The ended coroutine's frame (and that of the post it awaited) are kept for the next.
    auto kept = keptFrameSizes();
    EXPECT_GE(largest(kept), 600u);
    // Small coroutines take those frames, the large one too, and hand them back when they end:
    // a long-lived small coroutine made now holds 600 bytes.
    co_await frameOf<16>();
    EXPECT_EQ(keptFrameSizes(), kept);
    // Freed, they are gone, and the next coroutine's frames have their own size.
    freeKeptFrames();
    EXPECT_TRUE(keptFrameSizes().empty());
    co_await frameOf<16>();
    kept = keptFrameSizes();
    EXPECT_FALSE(kept.empty());
    EXPECT_LT(largest(kept), 600u);
  }());
}

// The awaited operations of a connection in turn reuse the frame the first one left, the
// smaller WaitReadable too: no frame is made per read or write once a connection runs.
TEST(AsioInternals, IoStreamOperationsReuseTheKeptFrame) {
  asio::io_context io(1);
  auto c = std::make_shared<testing::FakeConn>(io.get_executor());
  c->read("abc").read("def").read("ghi");
  runCo(io, [](std::shared_ptr<testing::FakeConn> c) -> asio::awaitable<void> {
    uint8_t b[8];
    freeKeptFrames();
    co_await c->Read(b);
    const auto kept = keptFrameSizes();
    EXPECT_EQ(kept.size(), 1u);
    co_await c->Write(testing::bytes("xyz"));
    EXPECT_EQ(keptFrameSizes(), kept) << "after Write";
    co_await c->WaitReadable();
    EXPECT_EQ(keptFrameSizes(), kept) << "after WaitReadable";
    co_await c->Read(b);
    EXPECT_EQ(keptFrameSizes(), kept) << "after Read";
  }(c));
}

// What the shortcut changes: a socket given a descriptor is marked possibly duplicated and not
// yet non-blocking; adopted, the reverse, as Asio's public reading of the bit confirms.
TEST(AsioInternals, AdoptedSocketStateBits) {
  asio::io_context io(1);
  tcp::socket given(io);
  given.assign(tcp::v4(), ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  auto marks = asiointernals::marksOf(given);
  EXPECT_FALSE(marks.nonBlocking);
  EXPECT_TRUE(marks.possibleDup);
  EXPECT_FALSE(given.native_non_blocking());

  tcp::socket adopted(io);
  ASSERT_FALSE(adoptStreamSocket(adopted, tcp::v4(),
                                 ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
  marks = asiointernals::marksOf(adopted);
  EXPECT_TRUE(marks.nonBlocking);
  EXPECT_FALSE(marks.possibleDup);
  EXPECT_TRUE(adopted.native_non_blocking());
  EXPECT_FALSE(adopted.non_blocking()) << "the user's own setting is left alone";
}

// An adopted socket closed while registered with the reactor leaves it with the close: the next
// socket that gets the same descriptor number registers and works.
TEST(AsioInternals, AdoptedSocketLeavesTheReactorWithItsClose) {
  asio::io_context io(1);
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  for (int round = 0, fd = -1; round < 3; round++) {
    tcp::socket s(io);
    int made = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      ASSERT_EQ(made, fd) << "the descriptor number came back";
    }
    fd = made;
    ASSERT_FALSE(adoptStreamSocket(s, tcp::v4(), made));
    bool connected = false;
    s.async_connect(acc.local_endpoint(), [&](const asio::error_code& ec) {
      EXPECT_FALSE(ec) << ec.message();
      connected = true;
    });
    tcp::socket peer = acc.accept();
    for (int i = 0; i < 200 && !connected; i++) io.run_one_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(connected);
    // Registered for reading, then closed with the wait still pending.
    s.async_wait(tcp::socket::wait_read, [](const asio::error_code&) {});
    io.poll();
    s.close();
    io.restart();
    io.poll();
    io.restart();
  }
}

}  // namespace
}  // namespace murkwire
