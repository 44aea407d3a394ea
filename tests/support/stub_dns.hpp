// A name server of the test's own on 127.0.0.1 (UDP): answers the names it is given with IPv4
// addresses (comma-separated, as many as fit in 512 bytes), says "no such name" for the names
// it is told are missing, and never answers any other name. It counts the queries per name.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace murkwire::testing {

class StubNameServer {
 public:
  StubNameServer(std::map<std::string, std::string> answers, std::set<std::string> missing = {})
      : answers_(std::move(answers)), missing_(std::move(missing)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~StubNameServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  StubNameServer(const StubNameServer&) = delete;
  StubNameServer& operator=(const StubNameServer&) = delete;

  // "127.0.0.1:PORT", as a resolver configuration names a server.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t queriesFor(const std::string& name) {
    std::lock_guard lock(mu_);
    return queries_[name];
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t q[512];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 12) continue;
      // The question: labels from byte 12, then type and class.
      std::string name;
      size_t at = 12;
      while (at < static_cast<size_t>(n) && q[at] != 0) {
        size_t len = q[at];
        if (at + 1 + len > static_cast<size_t>(n)) break;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + at + 1), len);
        at += 1 + len;
      }
      at++;
      if (at + 4 > static_cast<size_t>(n)) continue;
      const uint16_t type = static_cast<uint16_t>(q[at] << 8 | q[at + 1]);
      const size_t questionEnd = at + 4;
      {
        std::lock_guard lock(mu_);
        queries_[name]++;
      }
      auto found = answers_.find(name);
      if (found == answers_.end() && !missing_.count(name)) continue;  // never answered
      std::vector<uint8_t> r(q, q + questionEnd);
      r[2] = 0x81;                                   // a response, recursion desired
      r[3] = found == answers_.end() ? 0x83 : 0x80;  // recursion available; NXDOMAIN or none
      r[6] = r[7] = 0;
      r[8] = r[9] = r[10] = r[11] = 0;
      if (found != answers_.end() && type == 1) {
        for (size_t from = 0; from <= found->second.size();) {
          size_t to = found->second.find(',', from);
          if (to == std::string::npos) to = found->second.size();
          r[7]++;
          const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
          r.insert(r.end(), rr, rr + sizeof rr);
          in_addr ip{};
          inet_pton(AF_INET, found->second.substr(from, to - from).c_str(), &ip);
          const auto* b = reinterpret_cast<const uint8_t*>(&ip);
          r.insert(r.end(), b, b + 4);
          from = to + 1;
        }
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  std::map<std::string, std::string> answers_;
  std::set<std::string> missing_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::map<std::string, size_t> queries_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace murkwire::testing
