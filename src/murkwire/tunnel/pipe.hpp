// The one-direction relay and the process-wide read time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "murkwire/net/stream.hpp"

namespace murkwire {

// Process-wide read time-out in nanoseconds; 0 means none. Written at start-up, and by
// murkwire-server's reload while relays read it (an atomic, read as cheaply as a plain value).
extern std::atomic<int64_t> readTimeout;

// Where a bulk relay with a tunnel at one end ciphers. measured, as the programs run: in place
// on its worker, and on the worker's cipher thread only once its cipher proves slower than its
// reads and writes together (a feedback mode, say), since for a fast cipher the hand-over
// between the two threads costs more than the second core gives. never and always, for tests:
// in place throughout, or on the cipher thread from the start of each bulk run. Written only at
// start-up.
enum class ApartRule { measured, never, always };
extern ApartRule apartRule;

// Pieces that bulk relays have ciphered in place on their workers so far; for tests.
uint64_t piecesCipheredInPlace();

// Sets c's read deadline to now + readTimeout, unless readTimeout is 0.
void SetReadTimeout(StreamConn& c);

// The traffic record that both directions of one proxied connection share: when either of them
// last carried bytes. A direction whose read reaches its deadline while the other direction has
// carried bytes within the last readTimeout arms a new deadline and reads on, so a connection
// ends on time-out only when neither direction has moved a byte for readTimeout. Both
// directions run as coroutines on the connection's one worker thread, so the record is a plain
// value with no lock or atomic; it must never be shared across workers.
struct RelayActivity {
  TimePoint last = Clock::now();
  // A direction has ended on a failure. The other direction, whose source that one closed,
  // then resets its own destination as well, whichever of the two saw the failure first.
  bool failed = false;
};

// Copies src to dst until src ends, fails or times out, or a write fails; then closes dst: with a
// reset (Abort) when a read or a write failed, so that the failure reaches dst's peer as one,
// plainly after an end of stream or a time-out. Each read's bytes leave in one write. It holds
// a pool buffer only while src has bytes to read (waiting for readability with none), starting
// with leakyBuf's and moving to largeBuf's, then hugeBuf's, while its reads keep filling them.
// While they keep filling the large or huge ones, a relay with a tunnel at one end reads and
// writes the connections underneath and ciphers each piece in place, so that a piece takes one
// buffer on its way. A write is hinted that more follows only when the read filled its buffer
// and src already holds more, so the last piece of a burst is pushed out at once.
// Its buffer is back in its pool before dst is closed. Never closes src, but bounds a write into it
// still pending in the other direction by readTimeout from then on. With an activity record shared
// by the two directions, a time-out ends the direction only when the whole connection has been idle
// for readTimeout; without one, when src alone has been silent that long. With carried, the
// bytes written to dst are added to *carried, which must outlive the relay.
asio::awaitable<void> PipeThenClose(std::shared_ptr<StreamConn> src,
                                    std::shared_ptr<StreamConn> dst,
                                    std::shared_ptr<RelayActivity> activity = nullptr,
                                    uint64_t* carried = nullptr);

}  // namespace murkwire
