// Every place where the library reaches under Asio's public interface, in one unit: each use
// says what it saves, is pinned to the Asio version it was written against, and has a test.
#pragma once

// What these uses rest on and no compiler checks, gathered here:
//  - asio::detail::thread_info_base keeps freed blocks per thread in fixed slots, one group of
//    slots per purpose (awaitable_frame_tag for coroutine frames, ASIO_RECYCLING_ALLOCATOR_
//    CACHE_SIZE of them, Asio's default of two), and hands a kept block to the next
//    allocation of its purpose that fits in it: what lets a connection's awaited reads and
//    writes allocate nothing once it runs (checked by the tests alone).
//  - A basic_stream_socket's implementation keeps socket_ops state bits: internal_non_blocking
//    (the descriptor is non-blocking already; no ioctl before the first operation) and
//    possible_dup (set by assign; the close then takes the descriptor out of epoll first).
//  - ASIO_DISABLE_STD_ALIGNED_ALLOC fixes the allocator of every file's handlers, whatever the
//    standard headers included before Asio announce; the build sets it for every file at once
//    (a compile definition of its asio target), so that no file has an include order to keep.
// asiointernals.cpp fails to compile against any other Asio version or settings; the tests in
// tests/unit/asiointernals_test.cpp fail when an assumption no longer holds.

#include <asio.hpp>
#include <cstddef>
#include <vector>

namespace murkwire {

// Tells Asio that s, just given a descriptor that socket or accept4 made non-blocking and that
// is the only descriptor of its socket, needs no ioctl to become non-blocking before its first
// operation, and no epoll_ctl to leave the reactor before its close (the close does that).
void markOwnedNonBlocking(asio::ip::tcp::socket& s);

// Frees the coroutine frames the calling thread keeps for reuse, so that the next coroutines
// made get frames of their own size; outside an io_context's thread it does nothing.
void freeKeptFrames();

// What the checks of the tests look at.
namespace asiointernals {

// The sizes (in bytes, rounded up as Asio rounds them) of the coroutine frames the calling
// thread keeps for reuse, one entry per kept frame, smallest first; empty outside an
// io_context's thread.
std::vector<size_t> keptFrameSizes();

// The state bits markOwnedNonBlocking sets and clears, as s holds them now.
struct SocketMarks {
  bool nonBlocking = false;  // internal_non_blocking
  bool possibleDup = false;  // possible_dup
};
SocketMarks marksOf(asio::ip::tcp::socket& s);

}  // namespace asiointernals

}  // namespace murkwire
