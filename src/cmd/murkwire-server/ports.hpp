// The ports the server listens on and the settings each serves its clients with, changed in
// place by a reload: new ports listen, kept ones take new settings for the clients to come,
// dropped ones stop listening, and live connections go on as they were.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "murkwire-server/server.hpp"
#include "murkwire/base/error.hpp"
#include "murkwire/net/listener.hpp"

namespace murkwire::server {

class Ports {
 public:
  // Serves on workers, with loop accepting; both must outlive this.
  Ports(WorkerPool& workers, AcceptLoop& loop);
  ~Ports();
  Ports(const Ports&) = delete;
  Ports& operator=(const Ports&) = delete;

  // What apply changed, as listening addresses.
  struct Changes {
    std::vector<std::string> added, kept, removed;
  };

  // Makes the addresses served those of services. All or nothing: when one of the new addresses
  // cannot listen, its error is returned and nothing has changed. Logs "stopped listening at
  // ADDR" for each dropped address once its port is free, and "starting murkwire server at
  // ADDR ..." for each new one as it joins the loop (which accepts on it from then on if it has
  // started). Call from one thread at a time, never the loop's.
  Result<Changes> apply(const std::vector<Service>& services);

 private:
  struct Served;
  WorkerPool& workers_;
  AcceptLoop& loop_;
  asio::io_context listenContext_{1};  // makes the listening sockets, which the loop takes over
  std::map<std::string, std::unique_ptr<Served>> served_;
};

}  // namespace murkwire::server
