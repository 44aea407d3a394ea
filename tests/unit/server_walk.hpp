// The fixture of tests that walk murkwire-local's server table: tunnel servers on loopback that
// accept (live) or are ports nothing listens on (dead), and a table made of them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "murkwire-local/servers.hpp"
#include "murkwire/tunnel/relaysettings.hpp"
#include "support/fake_conn.hpp"
#include "support/log_capture.hpp"

namespace murkwire::local {

inline Config multiMode(std::vector<std::vector<std::string>> entries) {
  Config c;
  c.ServerPassword = std::move(entries);
  return c;
}

struct ServerWalk : ::testing::Test {
  using tcp = asio::ip::tcp;
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> live, refusing;
  const std::string header = std::string("\x01\x7f\x00\x00\x01\x00\x50", 7);
  ServerTable servers;  // what useTable builds, as start-up does
  RelaySettings relay;  // no read time-out
  DebugLog debug;       // -d, which connect and the handler hand down as start-up does

  std::string liveServer() {
    live.push_back(
        std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
    return "127.0.0.1:" + std::to_string(live.back()->local_endpoint().port());
  }
  // A port that refuses connections: bound, never listening, and held for the test so that no
  // other process on the machine can take it meanwhile.
  std::string deadServer() {
    auto& a = *refusing.emplace_back(std::make_unique<tcp::acceptor>(io));
    a.open(tcp::v4());
    a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  void useTable(const std::vector<std::string>& addrs) {
    std::vector<std::vector<std::string>> entries;
    for (const auto& a : addrs) entries.push_back({a, "pw", "aes-128-cfb"});
    testing::LogCapture quiet;
    servers = parseServerConfig(multiMode(entries));
  }
  Result<std::shared_ptr<Conn>> connect() {
    servers.debug = debug;
    return testing::runCo(io, servers.createServerConn(testing::bytes(header), "127.0.0.1:80"));
  }
};

}  // namespace murkwire::local
