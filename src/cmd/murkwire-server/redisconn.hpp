// RedisConn: one connection to Redis on one worker's io_context, never blocking the worker:
// commands pipelined on it and answered in order, reconnects with back-off, and the URL forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "murkwire/net/stream.hpp"  // Asio, after the standard headers

namespace murkwire::server {

// Where Redis is: a TCP address (host a numeric IPv4 or IPv6 address, or "localhost") or a unix
// socket, and the database to select.
struct RedisTarget {
  std::string host;      // empty for a unix socket
  uint16_t port = 6379;  // TCP only
  std::string unixPath;  // empty for TCP
  int db = 0;
  std::string text() const;  // for log lines: redis://host:port/db or unix:///path
};

// Reads redis://host[:port][/db] or unix:///path[?db=N]; empty on success, else why not. A host
// name other than localhost is refused (resolving it would block the worker that connects);
// rediss:// is refused, the client library having no TLS.
std::string parseRedisUrl(std::string_view url, RedisTarget* out);

// A reply, copied out of the client library's.
struct RedisReply {
  enum class Type { unavailable, error, status, integer, string, nil, array };
  Type type = Type::unavailable;
  long long integer = 0;
  std::string str;  // error, status and string replies
  std::vector<RedisReply> elements;
  bool isError() const { return type == Type::error || type == Type::unavailable; }
};

// One connection, living on the io_context it is made with; every call is made on that
// io_context's thread (checked). Once started it connects, authenticates and selects the
// database, runs the owner's setup commands, and then reports itself ready; when the connection
// fails or drops, it reports that and connects again after a back-off that starts at 100 ms and
// doubles up to 5 s.
class RedisConn {
 public:
  using Done = std::function<void(RedisReply)>;
  struct Hooks {
    // Called once the connection is up and authenticated: sends the owner's own setup commands
    // and calls ready(true) when their answers are in, ready(false) to drop and retry.
    std::function<void(std::function<void(bool)> ready)> setup;
    // The connection is ready (true) or has gone (false, with why).
    std::function<void(bool up, const std::string& why)> state;
  };

  RedisConn(asio::io_context& io, RedisTarget target, std::string password, Hooks hooks);
  ~RedisConn();
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  void start();
  // Ready: connected, authenticated and set up.
  bool ready() const { return ready_; }
  // Sends one command behind those in flight. done is called exactly once, on this io_context:
  // with the reply, or with an unavailable reply when there is no connection (at once) or it goes
  // before the answer. Commands of the setup may be sent before ready().
  void command(std::span<const std::string_view> args, Done done);
  void command(std::initializer_list<std::string_view> args, Done done) {
    command(std::span<const std::string_view>(args.begin(), args.size()), std::move(done));
  }

  static constexpr std::chrono::milliseconds firstBackoff{100}, lastBackoff{5000};

 private:
  struct Link;  // the client library's context and its watches on the socket
  void connect();
  void authenticated();
  void lost(const std::string& why);
  void retryLater();
  void checkThread() const;

  asio::io_context& io_;
  RedisTarget target_;
  std::string password_;
  Hooks hooks_;
  std::shared_ptr<Link> link_;
  asio::steady_timer retry_;
  std::chrono::milliseconds backoff_ = firstBackoff;
  bool ready_ = false;
  bool stopping_ = false;
  // Becomes false when this goes: callbacks that outlive it see that and do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace murkwire::server
