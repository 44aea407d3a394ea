// A scripted StreamConn for tests that must provoke exact read shapes and errors, plus small
// helpers to run a coroutine to its end and to make a connected pair of loopback sockets.
#pragma once

#ifndef _WIN32
#include <poll.h>
#endif

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murkwire/net/stream.hpp"

namespace murkwire {
// Shows an error by its message in test failures.
inline void PrintTo(const Error& e, std::ostream* os) { *os << '"' << e.message() << '"'; }
}  // namespace murkwire

namespace murkwire::testing {

// Each Read takes the next scripted step: its bytes (as many as fit the caller's buffer; the
// rest stays for the next Read) together with its error. A blocking step waits until Close.
// When the script has run out, Read returns end of stream. Writes are recorded, or fail with
// the error set by failWrites. Results arrive from the executor, as a socket's would.
class FakeConn : public IoStream {
 public:
  explicit FakeConn(asio::any_io_executor ex, std::string local = "127.0.0.1:1080",
                    std::string remote = "127.0.0.1:51234")
      : IoStream(std::move(ex)), local_(std::move(local)), remote_(std::move(remote)) {}

  FakeConn& read(std::string_view bytes, Error err = {}) {
    steps_.push_back({std::string(bytes), std::move(err), false});
    return *this;
  }
  FakeConn& block() {
    steps_.push_back({{}, {}, true});
    return *this;
  }
  // Ends a read waiting at a blocking step with err, as a socket's read may end by itself.
  void unblock(Error err) {
    if (!blocked) return;
    blocked = false;
    postDone(blockedRead_, {0, std::move(err)});
  }
  FakeConn& failWrites(Error err) {
    writeErr_ = std::move(err);
    return *this;
  }

  void startRead(std::span<uint8_t> b, IoDone done) override {
    ++reads;
    if (closed) return postDone(done, {0, closedError("read")});
    if (steps_.empty()) return postDone(done, {0, errEOF});
    Step st = std::move(steps_.front());
    steps_.pop_front();
    if (st.block) {
      blocked = true;
      blockedRead_ = done;
      return;
    }
    size_t n = std::min(b.size(), st.data.size());
    std::copy_n(st.data.begin(), n, b.begin());
    if (n < st.data.size()) {
      // The rest of the segment, and its error, wait for the next Read.
      steps_.push_front({st.data.substr(n), std::move(st.err), false});
      return postDone(done, {n, {}});
    }
    postDone(done, {n, std::move(st.err)});
  }

  void startWrite(std::span<const uint8_t> b, IoDone done) override {
    writes.push_back(b.size());
    if (onWrite) onWrite();
    if (closed) return postDone(done, {0, closedError("write")});
    if (writeErr_) return postDone(done, {0, writeErr_});
    written.append(b.begin(), b.end());
    postDone(done, {b.size(), {}});
  }

  Error Close() override {
    ++closes;
    if (onClose) onClose();
    if (closed) return closedError("close");
    closed = true;
    if (blocked) {
      blocked = false;
      postDone(blockedRead_, {0, closedError("read")});
    }
    return {};
  }

  // Counted as an abort and as a close.
  Error Abort() override {
    ++aborts;
    return Close();
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override {
    SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override {
    readDeadlines.push_back(t);
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override { return {}; }
  // A test's seam under the relay: the raw view it sets (none by default), as a tunnel's.
  RawView rawView() override { return view; }
  RawView view;

  // What the test observes.
  std::string written;
  std::vector<size_t> writes;
  std::vector<TimePoint> readDeadlines;
  int reads = 0;
  int closes = 0;
  int aborts = 0;
  bool closed = false;
  bool blocked = false;
  std::function<void()> onClose;
  std::function<void()> onWrite;  // as each write starts

 private:
  struct Step {
    std::string data;
    Error err;
    bool block;
  };
  Error closedError(std::string_view op) const {
    return opError(op, *this, useOfClosedConn, Error::Kind::closed);
  }

  std::deque<Step> steps_;
  Error writeErr_;
  IoDone blockedRead_;
  std::string local_;
  std::string remote_;
};

// Runs the io_context until the coroutine has finished (and its exception, if any, rethrown),
// within a time limit; returns its result.
template <class T>
T runCo(asio::io_context& io, asio::awaitable<T> a,
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  std::exception_ptr ex;
  bool done = false;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    ex = e;
    out.emplace(std::move(v));
    done = true;
  });
  auto end = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done && std::chrono::steady_clock::now() < end)
    io.run_one_for(std::chrono::milliseconds(50));
  if (ex) std::rethrow_exception(ex);
  if (!done) throw std::runtime_error("coroutine did not finish in time");
  return std::move(*out);
}

inline void runCo(asio::io_context& io, asio::awaitable<void> a,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto wrap = [](asio::awaitable<void> a) -> asio::awaitable<int> {
    co_await std::move(a);
    co_return 0;
  };
  runCo(io, wrap(std::move(a)), limit);
}

// A connected pair of TCP sockets on 127.0.0.1, both on io.
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> loopbackPair(asio::io_context& io) {
  using asio::ip::tcp;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  tcp::socket server = acc.accept();
#ifdef _WIN32
  // Non-blocking, as the programs' own sockets are: a TCPConn's receives and sends are made
  // without waiting, which on Windows only such a socket does.
  client.non_blocking(true);
  server.non_blocking(true);
#endif
  return {std::move(client), std::move(server)};
}

// Waits until fd is readable (data, end of stream or an error are there), within limit.
#ifdef _WIN32
inline bool waitReadable(SOCKET fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  WSAPOLLFD p{fd, POLLIN, 0};
  return ::WSAPoll(&p, 1, static_cast<int>(limit.count())) == 1;
}
#else
inline bool waitReadable(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}
#endif

inline std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace murkwire::testing
