// Starting the real programs for end-to-end tests: murkwire-server and murkwire-local on free
// loopback ports, curl as the SOCKS5 client, and fake servers of the test's own.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/net_helpers.hpp"
#include "support/process.hpp"

namespace murkwire::testing {

inline constexpr const char* serverReady = "starting murkwire server at";
inline constexpr const char* localReady = "starting local socks5 server at";

// Starts a program whose arguments name a port, on a port that was free a moment ago; tries a
// new port when another process took that one in between. The process is returned even when
// it never became ready, so that a test can show its output. Every test that starts a program
// listening on a port of its choice goes through here.
inline std::unique_ptr<Process> startOnFreePort(
    const std::string& program, const std::function<std::vector<std::string>(uint16_t)>& args,
    const std::string& ready, uint16_t* port, const std::string& cwd = "",
    const std::string& argv0 = "", rlim_t fileLimit = 0) {
  std::unique_ptr<Process> p;
  for (int attempt = 0; attempt < 5; attempt++) {
    *port = freePort();
    p = std::make_unique<Process>(program, args(*port), cwd, argv0, fileLimit);
    if (p->waitForOutput(ready, 20s)) return p;
    p->wait(5s);
    if (p->out().find("address already in use") == std::string::npos &&
        p->err().find("address already in use") == std::string::npos)
      return p;
  }
  return p;
}

struct ServerArgs {
  std::string method = "aes-256-cfb";
  std::string password;
  int timeout = 300;
  bool allowPrivate = true;
  bool debug = false;
  std::vector<std::string> extra;  // further options
};

inline std::vector<std::string> serverArgv(const ServerArgs& a, uint16_t port) {
  std::vector<std::string> v = {"-b", "127.0.0.1", "-p", std::to_string(port),     "-k", a.password,
                                "-m", a.method,    "-t", std::to_string(a.timeout)};
  if (a.allowPrivate) v.push_back("-allow-private");
  if (a.debug) v.push_back("-d");
  v.insert(v.end(), a.extra.begin(), a.extra.end());
  return v;
}

inline std::unique_ptr<Process> startServer(const ServerArgs& a, uint16_t* port) {
  return startOnFreePort(
      MURKWIRE_SERVER_BIN, [&](uint16_t p) { return serverArgv(a, p); }, serverReady, port);
}

// murkwire-local towards one server, listening on 127.0.0.1. It runs in dir, which holds no
// configuration file; fileLimit, when not 0, caps its descriptors.
inline std::unique_ptr<Process> startLocal(uint16_t serverPort, const std::string& password,
                                           const std::string& method, int timeout,
                                           const std::string& dir, uint16_t* port,
                                           std::vector<std::string> extra = {},
                                           rlim_t fileLimit = 0) {
  return startOnFreePort(
      MURKWIRE_LOCAL_BIN,
      [&](uint16_t p) {
        std::vector<std::string> v = {"-s", "127.0.0.1",
                                      "-p", std::to_string(serverPort),
                                      "-b", "127.0.0.1",
                                      "-l", std::to_string(p),
                                      "-k", password,
                                      "-m", method,
                                      "-t", std::to_string(timeout)};
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
      },
      localReady, port, dir, "", fileLimit);
}

// murkwire-local with a configuration file that lists servers with their own passwords and
// methods: entries of address, password, method.
inline std::unique_ptr<Process> startLocalWithServerList(
    const std::vector<std::vector<std::string>>& servers, int timeout, const TempDir& dir,
    uint16_t* port) {
  return startOnFreePort(
      MURKWIRE_LOCAL_BIN,
      [&](uint16_t p) {
        std::string json =
            "{\n  \"local_address\": \"127.0.0.1\",\n  \"local_port\": " + std::to_string(p) +
            ",\n  \"server_password\": [";
        for (size_t i = 0; i < servers.size(); i++) {
          json += i ? ",\n    [" : "\n    [";
          for (size_t j = 0; j < servers[i].size(); j++)
            json += (j ? ", \"" : "\"") + servers[i][j] + "\"";
          json += "]";
        }
        json += "\n  ]\n}\n";
        std::string path = dir.write("servers.json", json);
        return std::vector<std::string>{"-c", path, "-t", std::to_string(timeout)};
      },
      localReady, port, dir.path());
}

// A server and a local end joined by one password and method, the server allowed to reach the
// loopback origins of the test.
struct Tunnel {
  TempDir dir;
  ServerArgs serverArgs;
  std::unique_ptr<Process> server, local;
  uint16_t serverPort = 0, localPort = 0;

  // Empty on success, else what went wrong with the programs' output.
  std::string start(const std::string& method, int serverTimeout = 300, int localTimeout = 300,
                    bool serverDebug = false) {
    serverArgs.method = method;
    serverArgs.password = randomPassword();
    serverArgs.timeout = serverTimeout;
    serverArgs.debug = serverDebug;
    server = startServer(serverArgs, &serverPort);
    if (!server->running())
      return "murkwire-server did not start:\n" + server->out() + server->err();
    local =
        startLocal(serverPort, serverArgs.password, method, localTimeout, dir.path(), &localPort);
    if (!local->running()) return "murkwire-local did not start:\n" + local->out() + local->err();
    return "";
  }

  // Both programs' output, for failure messages.
  std::string logs() {
    std::string s;
    if (server) s += "--- murkwire-server:\n" + server->out() + server->err();
    if (local) s += "--- murkwire-local:\n" + local->out() + local->err();
    return s;
  }
};

struct CurlResult {
  int status = -1;
  std::string out, err;
};

// Starts curl with args (after -q, so that no .curlrc changes it), bounded by limit.
inline std::unique_ptr<Process> startCurl(std::vector<std::string> args, Ms limit = 120s) {
  // A no_proxy naming loopback would let curl bypass the proxy under test.
  for (const char* v : {"no_proxy", "NO_PROXY"}) unsetenv(v);
  static const std::string bin = findProgram("curl");
  args.insert(args.begin(),
              {"-q", "-sS", "--fail", "--max-time", std::to_string(limit.count() / 1000)});
  return std::make_unique<Process>(bin.empty() ? "/usr/bin/curl" : bin, args);
}

inline CurlResult finish(Process& p, Ms limit = 120s) {
  CurlResult r;
  r.status = p.wait(limit + 10s);
  r.out = p.out();
  r.err = p.err();
  return r;
}

inline CurlResult curl(std::vector<std::string> args, Ms limit = 120s) {
  auto p = startCurl(std::move(args), limit);
  return finish(*p, limit);
}

// A server of the test's own on 127.0.0.1: each accepted connection is handed to handler, one
// after the other, on a thread of its own.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(Socket&)> handler) : handler_(std::move(handler)) {
    fd_ = listenLoopback(&port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_++;
      Socket s(c);
      handler_(s);
    }
  }

  std::function<void(Socket&)> handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace murkwire::testing
