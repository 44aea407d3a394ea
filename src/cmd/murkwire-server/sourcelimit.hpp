// Lines that anyone can bring about at will, before a password is known (a garbled or cut-short
// header, a replayed IV): a few per source and window, the rest counted into one summary line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "murkwire/base/log.hpp"

namespace murkwire::server {

class PerSourceLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // window: the span within which a source has at most shown lines; maxSources bounds the memory.
  explicit PerSourceLimit(Clock::duration window = std::chrono::minutes(1),
                          size_t maxSources = 4096, size_t shown = 1)
      : window_(window), maxSources_(maxSources), shown_(shown) {}

  struct Verdict {
    bool show = false;
    // Lines about the source not shown in its window that has just ended, and that window's
    // length from its first line to now; 0 when none were held back.
    uint64_t heldBack = 0;
    Clock::duration over{};
  };

  // Whether a line about the client at address (a "host:port" text, as a connection names its
  // peer) may be shown at now. An IPv6 source counts by its /64, which one holder has whole.
  // When the table is full of sources seen within the window, no new source is shown until
  // some expire. Safe to call from any thread.
  Verdict admit(const std::string& address, Clock::time_point now);

  // The sources whose window has ended by now (all sources, when all) with lines held back, each
  // with its count and window as admit would give them; their counts start again. Safe to call
  // from any thread.
  struct Held {
    std::string source;
    uint64_t heldBack;
    Clock::duration over;
  };
  std::vector<Held> takeHeld(Clock::time_point now, bool all = false);

  // The key a client address counts under: its IP address, an IPv6 one cut to its /64.
  static std::string sourceOf(const std::string& address);

 private:
  struct Entry {
    Clock::time_point start;  // the window's first line
    size_t shown = 0;
    uint64_t heldBack = 0;
  };
  const Clock::duration window_;
  const size_t maxSources_;
  const size_t shown_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The log of what strangers cause, in two kinds counted apart: a garbled header (the sign of a
// wrong password, once per source and minute) and every other refusal before the header is
// admitted (an IV or header cut short, a time-out, a reset, a replayed IV: the first 8 per source
// and minute). Lines past those are counted into "source S: M more lines like these (<kind>) in
// the last T s", written once the source's minute has passed: at its next line of the kind, or at
// flush(), which the server calls once a minute and at its stop. Safe to call from any thread.
class StrangerLines {
 public:
  enum class Kind { garbled, refused };
  static constexpr size_t garbledShown = 1, refusedShown = 8;

  explicit StrangerLines(PerSourceLimit::Clock::duration window = std::chrono::minutes(1))
      : garbled_(window, 4096, garbledShown), refused_(window, 4096, refusedShown) {}

  // Logs line about the client at address (its "host:port"), unless its source has had its share
  // of the kind.
  void print(const std::string& address, Kind kind, const std::string& line);
  // The summary lines of the sources whose window has passed (of all, when all: at the stop).
  void flush(bool all = false);

  // The summary line's text.
  static std::string summary(const std::string& source, Kind kind, uint64_t more,
                             PerSourceLimit::Clock::duration over);

 private:
  PerSourceLimit& of(Kind kind) { return kind == Kind::garbled ? garbled_ : refused_; }
  PerSourceLimit garbled_, refused_;
};

}  // namespace murkwire::server
