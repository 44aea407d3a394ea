// The one-direction relay of a proxied connection and the read time-out that bounds its
// silence, both told by the RelaySettings that the program hands down.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "murkwire/net/stream.hpp"
#include "murkwire/tunnel/relaysettings.hpp"

namespace murkwire {

// Sets c's read deadline to now + settings.readTimeout, unless that is 0.
void SetReadTimeout(const RelaySettings& settings, StreamConn& c);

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
// plainly after an end of stream or a read's time-out (a write that times out has failed).
// Each read's bytes leave in one write. It holds a pool buffer only while src has bytes to read
// (waiting for readability with none), starting with leakyBuf's and moving to largeBuf's, then
// hugeBuf's, while its reads keep filling them.
// While they keep filling the large or huge ones, a relay with a tunnel at one end reads and
// writes the connections underneath and ciphers each piece in place, so that a piece takes one
// buffer on its way. A write is hinted that more follows only when the read filled its buffer
// and src already holds more, so the last piece of a burst is pushed out at once.
// Its buffer is back in its pool before dst is closed. Never closes src, but bounds a write into it
// still pending in the other direction by readTimeout from then on. With an activity record shared
// by the two directions, a time-out ends the direction only when the whole connection has been idle
// for readTimeout; without one, when src alone has been silent that long. With carried, the
// bytes written to dst are added to *carried, which must outlive the relay; so must settings,
// whose readTimeout and apart rule it follows.
asio::awaitable<void> PipeThenClose(const RelaySettings& settings, std::shared_ptr<StreamConn> src,
                                    std::shared_ptr<StreamConn> dst,
                                    std::shared_ptr<RelayActivity> activity = nullptr,
                                    uint64_t* carried = nullptr);

}  // namespace murkwire
