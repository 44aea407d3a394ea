// How the library reaches under Asio's public interface: the coroutine frames a thread keeps,
// and the state bits of an adopted socket.
#include "murkwire/net/asiointernals.hpp"

#include <algorithm>
#include <climits>
#include <vector>

#include "murkwire/net/stream.hpp"

// Written against Asio 1.22.1 (Debian's libasio-dev). Another version may keep its frames, its
// socket state or its allocator otherwise: read the uses below again against its headers, run
// the tests of asiointernals_test.cpp, then move this version on.
static_assert(ASIO_VERSION == 102201, "Asio's internals used here were checked against 1.22.1");
// Replaced by the public interface, their savings being within the noise of measurement:
//  - eight kept blocks per purpose (ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8) rather than Asio's
//    two: the relay allocated nothing per read in steady state with two as well (31 runs of
//    tests/alloc/relay_alloc_test, in line and apart, 15 of them three at a time on a loaded
//    machine). Per connection (callgrind over 2,000 sequential proxied connections, dhat at
//    the peak of 1,000 idle ones) eight took murkwire-local from 41 allocations to 20 and
//    murkwire-server from 67 to 40, but saved under 1% of their instructions (435 of 51,650
//    and 216 of 75,630) and cost murkwire-local 858 bytes of heap more per idle connection:
//    the pending operations of idle connections then sit in larger kept blocks;
//  - one initiation shape for every IoStream operation, with a const_cast to share it: none
//    per read either with shapes of different sizes, and the frames still reuse one another;
static_assert(ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE == 2, "Asio's default number of kept blocks");
#ifndef ASIO_DISABLE_STD_ALIGNED_ALLOC
#error "the build fixes Asio's allocator for every file (CMakeLists.txt, target asio)"
#endif
#ifdef ASIO_HAS_IO_URING
#error "kept frame sizes are read in 4-byte chunks, as Asio keeps them without io_uring"
#endif

namespace murkwire {

namespace {

using asio::detail::thread_info_base;
using FrameTag = thread_info_base::awaitable_frame_tag;
constexpr size_t frameChunk = 4;  // thread_info_base::chunk_size, private to it

// Asio keeps whether it has made a socket non-blocking in the socket's private state, and sets
// it with an ioctl before the first operation unless that state says so already. It also marks
// every socket it is given (rather than opens) as possibly duplicated, and then takes it out of
// its epoll set with a call of its own before closing it, which for a descriptor that is the
// only one of its socket the close does anyway. This reaches that state through a pointer to
// the protected member, formed in a derived class.
struct SocketState : asio::ip::tcp::socket {
  static asio::detail::socket_ops::state_type& of(asio::ip::tcp::socket& s) {
    return (s.*(&SocketState::impl_)).get_implementation().state_;
  }
};

}  // namespace

// What it saves: two system calls per socket (an ioctl FIONBIO before its first operation and
// an epoll_ctl EPOLL_CTL_DEL at its close), four per proxied connection in each program. Counted
// with strace over 501 proxied connections (bench/proxy_load --only idle --conns 500): with the
// public native_non_blocking(true) each program made 1,003 of each call, with this 1 and 1. Asio
// offers no public way to clear possible_dup.
void markOwnedNonBlocking(asio::ip::tcp::socket& s) {
  using namespace asio::detail::socket_ops;
  auto& state = SocketState::of(s);
  state |= internal_non_blocking;
  state &= static_cast<state_type>(~possible_dup);
}

// What it saves: a connection's relays are made just after its set-up has ended coroutines
// of its own, whose frames the thread keeps; without this, the frame co_spawn makes for the
// relay it starts may sit in a larger one of those for as long as the connection lives. Heap
// per idle proxied connection in murkwire-server (valgrind's dhat, all that is live at the peak
// of 1,000 of them, in jemalloc's size classes): 10,299 bytes without, 10,135 with; in
// murkwire-local 8,362 either way. It costs 85 instructions per connection in murkwire-server
// and 180 in murkwire-local (callgrind, 2,000 sequential connections). Each allocation takes a
// kept frame (any fits one byte) or, once none is left, makes a small new block; all are freed
// rather than kept, and the first new block ends the loop.
void freeKeptFrames() {
  thread_info_base* thread = asio::detail::thread_context::top_of_thread_call_stack();
  if (!thread) return;
  for (int i = FrameTag::begin_mem_index; i < FrameTag::end_mem_index; i++) {
    void* p = thread_info_base::allocate(FrameTag(), thread, 1);
    const auto chunks = static_cast<unsigned char*>(p)[1];
    asio::aligned_delete(p);
    if (chunks == 0 || chunks == 1) break;  // made new for this request: none was kept
  }
}

namespace asiointernals {

std::vector<size_t> keptFrameSizes() {
  std::vector<size_t> sizes;
  thread_info_base* thread = asio::detail::thread_context::top_of_thread_call_stack();
  if (!thread) return sizes;
  // Takes every kept frame (a request of one byte fits any), reads the size Asio wrote into its
  // last byte, and gives them all back.
  std::vector<void*> taken;
  sizes.reserve(FrameTag::cache_size);
  taken.reserve(FrameTag::cache_size);
  for (int i = FrameTag::begin_mem_index; i < FrameTag::end_mem_index; i++) {
    void* p = thread_info_base::allocate(FrameTag(), thread, 1);
    auto chunks = static_cast<unsigned char*>(p)[1];
    if (chunks == 0 || chunks == 1) {  // a block made new for this request: none was kept
      asio::aligned_delete(p);
      break;
    }
    taken.push_back(p);
    sizes.push_back(chunks * frameChunk);
  }
  for (void* p : taken) thread_info_base::deallocate(FrameTag(), thread, p, 1);
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

SocketMarks marksOf(asio::ip::tcp::socket& s) {
  using namespace asio::detail::socket_ops;
  const state_type state = SocketState::of(s);
  return {(state & internal_non_blocking) != 0, (state & possible_dup) != 0};
}

}  // namespace asiointernals

}  // namespace murkwire
