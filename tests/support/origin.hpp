// Destinations for end-to-end tests, served on loopback from a thread of the test process: a
// small HTTP server with deterministic downloads and hashed uploads, and a TCP echo server that
// counts how its connections end.
//
// HTTP routes (one request per connection):
//   GET  /bytes/<n>/<seed>                 n pattern bytes
//   GET  /slow/<n>/<chunk>/<ms>/<seed>     the same bytes, <chunk> bytes every <ms> milliseconds
//   POST /upload                           answers "<sha256 hex> <length>\n" for the body
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/net_helpers.hpp"

namespace murkwire::testing {

// Runs an io_context on its own thread until destroyed; acceptors on 127.0.0.1 and ::1. Its
// listening and accepted sockets are close-on-exec from the start, so that a program the test
// (or a bench) starts meanwhile holds none of them.
class LoopbackService {
 public:
  LoopbackService() = default;
  // Joins the thread if a derived destructor has not already done so; stop() does nothing the
  // second time.
  virtual ~LoopbackService() { stop(); }
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  uint16_t port() const { return port4_; }
  uint16_t port6() const { return port6_; }

 protected:
  using tcp = asio::ip::tcp;

  // Opens both acceptors and starts the thread; session runs once per accepted socket.
  template <class F>
  void start(F session) {
    // Returns the port the acceptor got, or 0 when a step fails, so on a machine without ::1
    // port6() is 0 while the IPv4 side still works.
    auto open = [&](const asio::ip::address& a) -> uint16_t {
      auto acc = std::make_shared<tcp::acceptor>(ctx_);
      asio::error_code ec;
      tcp::endpoint ep(a, 0);
      int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) return 0;
      // On success the acceptor owns fd and closes it; only when assign fails is the descriptor
      // still ours to close.
      acc->assign(ep.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        return 0;
      }
      // acceptLoop calls accept4 on this descriptor directly. In blocking mode, a connection that
      // vanished between the wait and the accept would hold up the one thread that serves all
      // sessions.
      acc->non_blocking(true, ec);
      acc->bind(ep, ec);
      if (!ec) acc->listen(4096, ec);
      if (ec) return 0;
      asio::co_spawn(ctx_, acceptLoop(acc, session), asio::detached);
      acceptors_.push_back(acc);
      // The bind asked for port 0, so the number the system chose has to be read back from the
      // socket.
      return acc->local_endpoint().port();
    };
    port4_ = open(asio::ip::address_v4::loopback());
    port6_ = open(asio::ip::address_v6::loopback());
    // Started last: both ports are written by then, and the pending accept loops give run() work,
    // without which it would return at once.
    thread_ = std::thread([this] { ctx_.run(); });
  }

  void stop() {
    // Makes a repeated call harmless: after the join the thread is no longer joinable.
    if (!thread_.joinable()) return;
    // run() returns without waiting for sessions to finish. Those still suspended never resume,
    // and their frames go when ctx_ is destroyed.
    ctx_.stop();
    thread_.join();
  }

  // Declared before acceptors_ and so destroyed after them, since they refer to it.
  asio::io_context ctx_;

 private:
  template <class F>
  static asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acc, F session) {
    const auto protocol = acc->local_endpoint().protocol();
    for (;;) {
      // accept4 rather than the acceptor's own accept, which cannot ask for close-on-exec.
      auto [ec] = co_await acc->async_wait(tcp::acceptor::wait_read,
                                           asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      int fd = ec ? -1 : ::accept4(acc->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // The waiting connection is gone or the call was interrupted, so waiting again at once is
        // right. After other failures, such as running out of descriptors, the connection stays
        // queued and the wait would return immediately; the 10 ms pause keeps that from becoming a
        // busy loop.
        if (!ec && (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)) continue;
        asio::steady_timer t(acc->get_executor(), std::chrono::milliseconds(10));
        co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        continue;
      }
      asio::error_code aec;
      tcp::socket sock(acc->get_executor());
      sock.assign(protocol, fd, aec);
      if (aec) {
        ::close(fd);
        continue;
      }
      // Spawned, not awaited, so that the loop goes on accepting while this session runs. Sessions
      // share one thread and interleave at their co_awaits.
      asio::co_spawn(acc->get_executor(), session(std::move(sock)), asio::detached);
    }
  }

  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::thread thread_;
  uint16_t port4_ = 0, port6_ = 0;
};

class HttpOrigin : public LoopbackService {
 public:
  HttpOrigin() {
    // The thread may run session at once; requests_ is already initialised when the constructor
    // body runs.
    start([this](tcp::socket s) { return session(std::move(s)); });
  }
  // Stops the thread here, not just in the base destructor, because a running session uses
  // requests_, which is gone by the time the base destructor runs.
  ~HttpOrigin() override { stop(); }

  int requests() const { return requests_; }

 private:
  using Awaitable = asio::awaitable<void>;
  // Makes an awaited operation return its error code as a value instead of throwing.
  static constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

  // Empty pieces are dropped: "/bytes/10/7" gives {"bytes", "10", "7"}.
  static std::vector<std::string> splitPath(const std::string& target) {
    std::vector<std::string> parts;
    std::stringstream ss(target);
    std::string p;
    while (std::getline(ss, p, '/'))
      if (!p.empty()) parts.push_back(p);
    return parts;
  }

  static std::string header(uint64_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  }

  static Awaitable sendPattern(tcp::socket& s, uint64_t n, uint64_t seed, size_t chunk,
                               std::chrono::milliseconds pause) {
    std::string h = header(n);
    auto [ec, _] = co_await asio::async_write(s, asio::buffer(h), tuple);
    if (ec) co_return;
    Bytes buf(chunk);
    asio::steady_timer timer(s.get_executor());
    for (uint64_t off = 0; off < n; off += chunk) {
      if (pause.count() > 0 && off > 0) {
        timer.expires_after(pause);
        co_await timer.async_wait(tuple);
      }
      size_t len = static_cast<size_t>(std::min<uint64_t>(chunk, n - off));
      fillPattern(seed, off, std::span(buf).first(len));
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), len), tuple);
      if (wec) co_return;
    }
  }

  // g++ 12 at -O1 with the address sanitizer sees this coroutine's frame come from the operator
  // new inside Asio's frame allocator and go to the frame's own operator delete, and warns of a
  // mismatch (-Wmismatched-new-delete); a false positive: that pair is Asio's, made to match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  Awaitable session(tcp::socket s) {
    std::string head;
    auto [ec, n] =
        co_await asio::async_read_until(s, asio::dynamic_buffer(head, 65536), "\r\n\r\n", tuple);
    if (ec) co_return;
    requests_++;
    std::string rest = head.substr(n);
    head.resize(n);

    std::istringstream hs(head);
    std::string method, target, version, line;
    hs >> method >> target >> version;
    uint64_t contentLength = 0;
    bool expectContinue = false;
    std::getline(hs, line);
    while (std::getline(hs, line)) {
      std::string lower;
      for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.rfind("content-length:", 0) == 0) contentLength = std::stoull(lower.substr(15));
      if (lower.rfind("expect:", 0) == 0 && lower.find("100-continue") != std::string::npos)
        expectContinue = true;
    }

    auto parts = splitPath(target);
    if (method == "GET" && parts.size() == 3 && parts[0] == "bytes") {
      co_await sendPattern(s, std::stoull(parts[1]), std::stoull(parts[2]), 65536, {});
    } else if (method == "GET" && parts.size() == 5 && parts[0] == "slow") {
      co_await sendPattern(s, std::stoull(parts[1]), std::stoull(parts[4]), std::stoull(parts[2]),
                           std::chrono::milliseconds(std::stoll(parts[3])));
    } else if (method == "POST" && parts.size() == 1 && parts[0] == "upload") {
      if (expectContinue && rest.empty()) {
        std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(cont), tuple);
      }
      Sha256 h;
      uint64_t got = std::min<uint64_t>(rest.size(), contentLength);
      h.update({reinterpret_cast<const uint8_t*>(rest.data()), static_cast<size_t>(got)});
      Bytes buf(65536);
      while (got < contentLength) {
        auto [rec, rn] = co_await s.async_read_some(
            asio::buffer(buf.data(), std::min<uint64_t>(buf.size(), contentLength - got)), tuple);
        if (rec) co_return;
        h.update(std::span(buf).first(rn));
        got += rn;
      }
      std::string body = h.hex() + " " + std::to_string(got) + "\n";
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      co_await asio::async_write(s, asio::buffer(resp), tuple);
    } else {
      std::string resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(resp), tuple);
    }
    asio::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    // Let the client read to the end before the socket goes.
    Bytes drain(4096);
    for (;;) {
      auto [dec, dn] = co_await s.async_read_some(asio::buffer(drain), tuple);
      if (dec) break;
    }
  }
#pragma GCC diagnostic pop

  std::atomic<int> requests_{0};
};

// Echoes every byte back. Counts connections accepted, those ended by the other side (end of
// stream or error), and the most open at once.
class EchoOrigin : public LoopbackService {
 public:
  EchoOrigin() {
    start([this](tcp::socket s) { return session(std::move(s)); });
  }
  // Needed before the counters, endMu_ and endCv_ are destroyed, as sessions use them to their
  // end.
  ~EchoOrigin() override { stop(); }

  int accepted() const { return accepted_; }
  int ended() const { return ended_; }
  int maxOpen() const { return maxOpen_; }

  // Waits until at least n connections have ended, within limit.
  bool waitEnded(int n, std::chrono::milliseconds limit) {
    // Returns false when the limit passes first; connections that ended before the call count too.
    std::unique_lock<std::mutex> lock(endMu_);
    return endCv_.wait_for(lock, limit, [&] { return ended_ >= n; });
  }

 private:
  asio::awaitable<void> session(tcp::socket s) {
    accepted_++;
    int open = ++open_;
    // Raises the maximum without a lock: a failed exchange reloads m, and the loop ends once m is
    // at least open. With a maximum of 3, open = 5 stores 5 and open = 2 changes nothing.
    for (int m = maxOpen_; open > m && !maxOpen_.compare_exchange_weak(m, open);) {
    }
    Bytes buf(16384);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf),
                                                asio::experimental::as_tuple(asio::use_awaitable));
      if (n > 0) {
        // The whole echo is written before the next read, so buf can be reused, and a peer that
        // stops reading eventually stalls only its own session.
        auto [wec, wn] = co_await asio::async_write(
            s, asio::buffer(buf.data(), n), asio::experimental::as_tuple(asio::use_awaitable));
        if (wec) break;
      }
      if (ec) break;
    }
    open_--;
    // ended_ is atomic, yet it is raised under the mutex: otherwise the change and its
    // notification could fall between waitEnded's check and its sleep, and the wakeup would be
    // lost.
    std::lock_guard<std::mutex> lock(endMu_);
    ended_++;
    endCv_.notify_all();
  }

  // Atomic because the test's thread reads them while the service thread updates them.
  std::atomic<int> accepted_{0}, ended_{0}, open_{0}, maxOpen_{0};
  std::mutex endMu_;
  std::condition_variable endCv_;
};

}  // namespace murkwire::testing
