// The connections the server serves now, so that its stop can give them a bounded drain and
// then reset both ends of those left, never closing a cut transfer as if it were complete.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

#include "murkwire/net/stream.hpp"  // Asio

namespace murkwire::server {

class LiveConnections {
  struct Node;

 public:
  LiveConnections() = default;
  LiveConnections(const LiveConnections&) = delete;
  LiveConnections& operator=(const LiveConnections&) = delete;

  // One connection, counted from enter until the entry is destroyed. Made, told of the remote
  // end and destroyed on the connection's own worker. Move-only; an empty one counts nothing.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&&) noexcept;
    ~Entry();
    // The destination's end, once dialled: reset along with the client's. When the stop has
    // reset the connection already, it is reset at once.
    void setRemote(const std::shared_ptr<StreamConn>& remote);

   private:
    friend class LiveConnections;
    void leave();
    LiveConnections* owner_ = nullptr;
    std::shared_ptr<Node> node_;
  };

  // Counts client, served on ex (its worker), until the entry ends.
  Entry enter(asio::any_io_executor ex, const std::shared_ptr<StreamConn>& client);

  size_t count() const;
  // Waits until no connection is left or deadline passes; true when none is left.
  bool waitEmpty(std::chrono::steady_clock::time_point deadline);
  // Resets both ends of every connection left, each on its own worker, and returns how many
  // there were once their sockets are gone (their resets sent), or once bound has passed.
  size_t abortAll(std::chrono::milliseconds bound);

 private:
  mutable std::mutex mu_;
  std::condition_variable emptied_;
  std::set<std::shared_ptr<Node>> nodes_;
};

}  // namespace murkwire::server
