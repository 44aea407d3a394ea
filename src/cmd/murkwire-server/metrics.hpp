// The server's counters: connections accepted, live and ended (by how they ended), bytes each
// way, for the whole server and per port; gauges read when asked; and their Prometheus text.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace murkwire::server {

// How a client's connection ended.
enum class End {
  served,       // relayed to its destination until one side closed or went silent
  badHeader,    // no IV, or no address header that parses with the port's key
  replay,       // an IV seen before
  refused,      // a destination in a network that is not public
  dialFailure,  // the name could not be resolved or no address accepted the connection
  timeout,      // the header did not come within the time-out
  cap,          // a limit on what one source may hold
  unchecked,    // the fleet's shared replay memory did not answer, and its policy is closed
};
inline constexpr size_t endCount = 8;

// The word for an end, in the metrics' labels and the access log.
std::string_view endName(End e);

// One set of counters. Bumped with relaxed atomic adds from any worker: a connection costs an
// add when it is accepted and a few when it ends.
struct Counters {
  std::atomic<uint64_t> accepted{0};
  std::atomic<int64_t> active{0};
  std::array<std::atomic<uint64_t>, endCount> ended{};
  std::atomic<uint64_t> bytesUp{0};    // from clients to destinations
  std::atomic<uint64_t> bytesDown{0};  // from destinations to clients
  // Times the replay memory forgot its older generation, set by the saving thread.
  std::atomic<uint64_t> replayTurnovers{0};

  void accept() {
    accepted.fetch_add(1, std::memory_order_relaxed);
    active.fetch_add(1, std::memory_order_relaxed);
  }
  void end(End e, uint64_t up, uint64_t down) {
    ended[static_cast<size_t>(e)].fetch_add(1, std::memory_order_relaxed);
    if (up) bytesUp.fetch_add(up, std::memory_order_relaxed);
    if (down) bytesDown.fetch_add(down, std::memory_order_relaxed);
    active.fetch_sub(1, std::memory_order_relaxed);
  }
};

// The registry: the server's totals, the counters of each port, and gauges of other units
// (the IV filter's fill, the resolver's queue), which a scrape reads. Registering takes a lock;
// counting never does.
class Metrics {
 public:
  Counters total;

  // The counters of a port, made at its first use; the same ones for as long as the port is
  // kept, across reloads that change its password.
  std::shared_ptr<Counters> port(int64_t port);
  // The counters of a port when they are shown (a server of port_password), else null.
  std::shared_ptr<Counters> shownPort(int64_t port);
  // Forgets the ports not in ports: they show no more. Their live connections go on counting
  // into the total and into counters that are no longer shown.
  void keepPorts(const std::vector<int64_t>& ports);

  // A value read at every scrape: name (a metric name), help (one line), read (safe to call
  // from the thread that scrapes).
  void addGauge(std::string name, std::string help, std::function<double()> read);

  // Every metric in the Prometheus text exposition format (version 0.0.4), with the log's
  // dropped lines and the process's descriptors and memory.
  std::string render() const;

 private:
  struct Gauge {
    std::string name, help;
    std::function<double()> read;
  };
  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Counters>> ports_;
  std::vector<Gauge> gauges_;
};

// The one registry of the process.
Metrics& metrics();

// What the process holds: its open descriptors and resident memory, from /proc/self (-1 where
// it cannot be read).
int64_t openDescriptors();
int64_t residentBytes();

}  // namespace murkwire::server
