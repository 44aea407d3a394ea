// A real redis-server for a test: its own configuration and data in a temporary folder, a unix
// socket there (and a loopback port when asked), ended by its PID; and a blocking client for it.
#pragma once

#include <hiredis/hiredis.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/net_helpers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace murkwire::testing {

class RedisServer {
 public:
  // The program's path, or empty when it is not installed (the caller skips).
  static std::string program() { return findProgram("redis-server"); }

  // tcpPort 0: the unix socket only. Data persists in the append-only file across stop and start.
  explicit RedisServer(uint16_t tcpPort = 0) : port_(tcpPort) {
    std::string conf = "port " + std::to_string(port_) + "\nbind 127.0.0.1\n" + "unixsocket " +
                       socket() + "\nunixsocketperm 700\n" + "dir " + dir_.path() +
                       "\nappendonly yes\nappendfsync always\nsave \"\"\n" +
                       "daemonize no\nlogfile \"\"\nenable-debug-command local\n";
    conf_ = dir_.write("redis.conf", conf);
    start();
  }
  ~RedisServer() { stop(); }

  // Starts it and waits until it takes connections; false when it does not within 10 s.
  bool start() {
    proc_ = std::make_unique<Process>(program(), std::vector<std::string>{conf_});
    // "Ready to accept connections", or "ready to accept connections at" after loading a file.
    if (proc_->waitForOutput("eady to accept connections", std::chrono::seconds(10))) return true;
    std::fprintf(stderr, "redis-server did not start:\n%s%s", proc_->out().c_str(),
                 proc_->err().c_str());
    return false;
  }
  // Ends it with SIGKILL: what it acknowledged is in the append-only file already.
  void stop() { proc_.reset(); }
  bool running() { return proc_ && proc_->running(); }

  std::string socket() const { return dir_.file("redis.sock"); }
  std::string unixUrl() const { return "unix://" + socket(); }
  std::string tcpUrl() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

  // One command over a connection of its own; the reply as text (an integer in decimal, an
  // error as "ERR ..."), "" when there is no answer.
  std::string command(const std::vector<std::string>& args) const {
    timeval limit{5, 0};
    std::unique_ptr<redisContext, void (*)(redisContext*)> c(
        redisConnectUnixWithTimeout(socket().c_str(), limit), redisFree);
    if (!c || c->err) return "";
    redisSetTimeout(c.get(), timeval{15, 0});
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto& a : args) argv.push_back(a.data()), lens.push_back(a.size());
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c.get(), static_cast<int>(args.size()), argv.data(), lens.data()));
    if (!r) return "";
    std::string out = r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer)
                      : r->str                       ? std::string(r->str, r->len)
                                                     : "";
    freeReplyObject(r);
    return out;
  }

 private:
  TempDir dir_;
  uint16_t port_;
  std::string conf_;
  std::unique_ptr<Process> proc_;
};

}  // namespace murkwire::testing
