// Lines about client faults that anyone can bring about at will, such as a garbled address
// header: at most one per source and minute, so that a prober cannot fill the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace murkwire::server {

class PerSourceLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // window: how long a source stays quiet after a line about it; maxSources bounds the memory.
  explicit PerSourceLimit(Clock::duration window = std::chrono::minutes(1),
                          size_t maxSources = 4096)
      : window_(window), maxSources_(maxSources) {}

  struct Verdict {
    bool show = false;
    uint64_t heldBack = 0;  // lines about the source not shown since the last one shown
  };

  // Whether a line about the client at address (a "host:port" text, as a connection names its
  // peer) may be shown at now. An IPv6 source counts by its /64, which one holder has whole.
  // When the table is full of sources seen within the window, no new source is shown until
  // some expire. Safe to call from any thread.
  Verdict admit(const std::string& address, Clock::time_point now);

  // The key a client address counts under: its IP address, an IPv6 one cut to its /64.
  static std::string sourceOf(const std::string& address);

 private:
  struct Entry {
    Clock::time_point shown;
    uint64_t heldBack = 0;
  };
  const Clock::duration window_;
  const size_t maxSources_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace murkwire::server
