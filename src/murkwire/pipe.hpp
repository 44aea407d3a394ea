// The one-direction relay and the process-wide read time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "murkwire/net.hpp"

namespace murkwire {

// Process-wide read time-out in nanoseconds; 0 means none. Written only at start-up.
extern int64_t readTimeout;

// Sets c's read deadline to now + readTimeout, unless readTimeout is 0.
void SetReadTimeout(StreamConn& c);

// Copies src to dst until src ends, fails or times out, or a write fails; then gives its buffer
// back to the pool and closes dst. Never closes src.
asio::awaitable<void> PipeThenClose(std::shared_ptr<StreamConn> src, std::shared_ptr<StreamConn> dst);

}  // namespace murkwire
