// Allocations made by the relay in steady state, counted through replaced malloc and
// aligned_alloc; an executable of its own, so that no other test runs under them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "murkwire/base/opmemory.hpp"
#include "murkwire/net/tcpconn.hpp"
#include "murkwire/tunnel/conn.hpp"
#include "murkwire/tunnel/leakybuf.hpp"
#include "murkwire/tunnel/pipe.hpp"
#include "support/fake_conn.hpp"

// Allocations made on the relay's thread while a long transfer is in full flow. Every
// allocation of the process passes through malloc or aligned_alloc (Asio's recycled handler
// and coroutine-frame memory uses the latter), so both are counted here. Sanitizer builds keep
// their own allocator and skip this.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define MURKWIRE_COUNT_ALLOCATIONS 1
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
namespace {
thread_local bool onRelayThread = false;
std::atomic<bool> inWindow = false;
size_t windowAllocations = 0;  // written by the relay thread only
inline void countAllocation() {
  if (onRelayThread && inWindow.load(std::memory_order_relaxed)) ++windowAllocations;
}
}  // namespace
extern "C" void* malloc(size_t n) {
  countAllocation();
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  countAllocation();
  return __libc_calloc(n, m);
}
extern "C" void* aligned_alloc(size_t align, size_t n) {
  countAllocation();
  return __libc_memalign(align, n);
}
extern "C" int posix_memalign(void** p, size_t align, size_t n) {
  countAllocation();
  *p = __libc_memalign(align, n);
  return *p ? 0 : ENOMEM;
}
#endif

namespace murkwire {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::loopbackPair;
using testing::runCo;

// A blocking call on s that waits longer than 10 s fails instead of hanging the test.
[[maybe_unused]] void boundBlockingCalls(tcp::socket& s) {
  timeval limit{10, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Both ways of ciphering: in line on the relay's thread, and on its cipher thread.
class RelayAllocations : public ::testing::TestWithParam<bool> {};

TEST_P(RelayAllocations, NonePerReadOrWriteInSteadyState) {
#ifndef MURKWIRE_COUNT_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted in the release build only";
#else
  // app <-> relay <-> tunnel Conn <-> echo peer: the peer sends the ciphertext straight back,
  // which deciphers to what the app sent (after the address header), as both directions of one
  // tunnel use the same key and, echoed, the same IV.
  // The hook sees allocations: of a coroutine frame and of a plain object alike.
  onRelayThread = true;
  inWindow = true;
  int* volatile object = new int(1);
  void* volatile block = aligned_alloc(16, 64);
  delete object;
  free(block);
  inWindow = false;
  onRelayThread = false;
  ASSERT_EQ(windowAllocations, 2u);
  windowAllocations = 0;

  // Steady state is the pools having free buffers: how many a busy connection holds at its
  // peak depends on timing, so the first reach of a new peak must not fall into the window.
  for (LeakyBuf* pool : {&leakyBuf, &largeBuf, &hugeBuf}) {
    std::vector<PoolBuffer> held(pool == &hugeBuf ? maxNHugeBuf : 32);
    for (auto& b : held) b.take(*pool);
  }
  // The same holds for the blocks of pending operations, kept per thread: this thread runs
  // the relays.
  {
    std::vector<std::pair<void*, size_t> > held;
    for (size_t size = opBlockGrain; size <= opBlockMax; size += opBlockGrain)
      for (int i = 0; i < 8; i++) held.emplace_back(takeOpBlock(size), size);
    for (auto [p, size] : held) giveOpBlock(p, size);
  }

  asio::io_context io;
  RelaySettings settings;
  settings.readTimeout = 300'000'000'000;
  settings.apart = GetParam() ? ApartRule::always : ApartRule::never;
  tcp::acceptor echoAcc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::thread echo([&] {
    tcp::socket s = echoAcc.accept();
    boundBlockingCalls(s);
    std::vector<char> buf(1 << 16);
    asio::error_code ec;
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec || asio::write(s, asio::buffer(buf.data(), n), ec) != n) break;
    }
  });
  const std::string header("\x01\x7f\x00\x00\x01\x00\x50", 7);
  auto tmpl = NewCipher("aes-256-cfb", "pw").value;
  auto echoAddr = "127.0.0.1:" + std::to_string(echoAcc.local_endpoint().port());
  auto tunnel =
      runCo(io, DialWithRawAddr(io.get_executor(), testing::bytes(header), echoAddr, tmpl->Copy()));
  ASSERT_FALSE(tunnel.err) << tunnel.err.message();
  auto [app, clientSide] = loopbackPair(io);
  boundBlockingCalls(app);
  {
    auto client = NewTCPConn(std::move(clientSide));
    auto activity = std::make_shared<RelayActivity>();
    asio::co_spawn(io, PipeThenClose(settings, client, tunnel.value, activity), asio::detached);
    asio::co_spawn(io, PipeThenClose(settings, tunnel.value, client, activity), asio::detached);
    tunnel.value.reset();
  }

  const size_t total = 64 << 20, from = 8 << 20, to = 56 << 20;
  auto byteAt = [](size_t i) { return static_cast<char>(i * 131 + (i >> 12)); };
  std::atomic<bool> received = false;
  bool intact = true;
  std::thread writer([&] {
    std::vector<char> chunk(16384);
    asio::error_code ec;
    for (size_t at = 0; at < total && !ec; at += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = byteAt(at + i);
      asio::write(app, asio::buffer(chunk), ec);
      // Once early on, every connection runs dry and waits in the event loop (which sets up
      // its watchdog's timer) before the counted window.
      if (at == (1 << 20)) std::this_thread::sleep_for(100ms);
    }
  });
  std::thread reader([&] {
    std::vector<char> buf(65536);
    std::string head;
    size_t got = 0;
    asio::error_code ec;
    while (head.size() < header.size() && !ec) {
      size_t n = app.read_some(asio::buffer(buf.data(), header.size() - head.size()), ec);
      head.append(buf.data(), n);
    }
    intact = head == header;
    bool paused = false;
    while (got < total && !ec) {
      size_t n = app.read_some(asio::buffer(buf), ec);
      for (size_t i = 0; i < n; ++i) intact = intact && buf[i] == byteAt(got + i);
      got += n;
      if (got >= from) inWindow = got < to;
      // Once early on, the reader stalls until every write of both directions waits (which
      // gives its cancellation slot memory), before the counted window.
      if (!paused && got >= (2 << 20)) {
        paused = true;
        std::this_thread::sleep_for(100ms);
      }
    }
    inWindow = false;
    received = got == total;
    app.shutdown(tcp::socket::shutdown_both, ec);  // ends the proxied connection
  });

  // The relays run as on a worker: inside one io_context::run(), whose thread cache recycles
  // coroutine frames and operation memory (a run_one() per event would start a fresh cache).
  // The reader's close ends them; the watchdog only bounds a test gone wrong.
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !io.stopped(); ++i) std::this_thread::sleep_for(100ms);
    io.stop();
  });
  onRelayThread = true;
  io.restart();
  io.run();
  onRelayThread = false;
  writer.join();
  reader.join();
  echo.join();
  watchdog.join();

  ASSERT_TRUE(received);
  EXPECT_TRUE(intact);
  EXPECT_EQ(windowAllocations, 0u) << "over " << ((to - from) >> 20) << " MiB each way";
#endif
}

INSTANTIATE_TEST_SUITE_P(Ciphering, RelayAllocations, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Apart" : "InLine"; });

}  // namespace
}  // namespace murkwire
