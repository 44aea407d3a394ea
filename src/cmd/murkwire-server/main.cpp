// murkwire-server: start-up of the bundled tunnel server, from the command line and the
// configuration file to the accept loops. Every faulty setting ends the process here.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "murkwire-server/handout.hpp"
#include "murkwire-server/metrics.hpp"
#include "murkwire-server/ports.hpp"
#include "murkwire-server/scrape.hpp"
#include "murkwire-server/server.hpp"
#include "murkwire/base/error.hpp"
#include "murkwire/base/log.hpp"
#include "murkwire/base/notify.hpp"
#include "murkwire/base/quote.hpp"
#include "murkwire/base/util.hpp"
#include "murkwire/config/config.hpp"
#include "murkwire/config/flags.hpp"
#include "murkwire/config/jsonreader.hpp"
#include "murkwire/net/hostport.hpp"
#include "murkwire/net/listener.hpp"
#include "murkwire/net/resolver.hpp"
#include "murkwire/net/stream.hpp"
#include "murkwire/tunnel/pipe.hpp"

using namespace murkwire;

namespace {

// Where the password comes from when neither -k nor the file gives one: the environment,
// which other users of the machine cannot read, unlike the command line.
constexpr const char* passwordEnv = "MURKWIRE_PASSWORD";
constexpr const char* defaultMethod = "aes-256-cfb";
// Name servers to ask in place of resolv.conf's, "ip:port" comma-separated.
constexpr const char* nameServersEnv = "MURKWIRE_NAMESERVERS";

[[noreturn]] void fail(const std::string& line) {
  writeStderr(Priority::err, line + "\n");
  std::exit(1);
}

// One port to listen on and the password of its clients.
struct PortUser {
  int64_t port = 0;
  std::string password;
};

// The port of a port_password key: decimal digits only, 1 to 65535. The key is not shown: in
// a file whose entries have port and password swapped it is a password.
Result<int64_t> portOfKey(const std::string& key, size_t entry) {
  const auto [port, fault] = parseDecimal(key);
  if (key.starts_with('+') || key.starts_with('-') || fault != Decimal::Fault::none || port < 1 ||
      port > 65535)
    return {0, Error("invalid port in entry " + std::to_string(entry) +
                     " of port_password: a port is a number from 1 to 65535")};
  return {port, Error()};
}

// The users as configured: every port of port_password, or the one server_port and password.
Result<std::vector<PortUser>> portUsers(const Config& config) {
  using R = Result<std::vector<PortUser>>;
  std::vector<PortUser> users;
  if (config.PortPassword.empty()) {
    if (config.ServerPort == 0 || config.Password.empty())
      return R{{}, Error("must specify server port and password")};
    if (config.ServerPort < 0 || config.ServerPort > 65535)
      return R{{}, Error("invalid server port " + std::to_string(config.ServerPort))};
    users.push_back({config.ServerPort, config.Password});
    return R{std::move(users), Error()};
  }
  // Only names what is ignored: the values, a password among them, are never shown.
  if (config.ServerPort != 0 || !config.Password.empty())
    writeStderr(Priority::warning, "given port_password, ignore server_port and password option\n");
  // In the file's order, repeats included: the reader keeps only the last of a name given twice,
  // which would lock the first user out without a word.
  for (size_t i = 0; i < config.portPasswordNames.size(); i++) {
    const std::string& key = config.portPasswordNames[i];
    auto [port, err] = portOfKey(key, i + 1);
    if (err) return R{{}, err};
    for (const PortUser& u : users)
      if (u.port == port)
        return R{{}, Error("port " + std::to_string(port) + " given twice in port_password")};
    const std::string& password = config.PortPassword.at(key);
    if (password.empty()) return R{{}, Error("empty password for port " + std::to_string(port))};
    users.push_back({port, password});
  }
  std::sort(users.begin(), users.end(),
            [](const PortUser& a, const PortUser& b) { return a.port < b.port; });
  return R{std::move(users), Error()};
}

// The address to listen on: the file's "server" text, or -b laid over it.
Result<std::string> listenHost(const Config& config) {
  if (config.Server.is_null()) return {"", Error()};
  if (!config.Server.is_string())
    return {"", Error("server must be a text: the address to listen on")};
  return {config.Server.get<std::string>(), Error()};
}

// Warns, as ssh does about key files, when users other than its owner can read the
// configuration file (it holds passwords) or write it (and so put passwords of their own in).
void warnIfOthersCanUse(const std::string& path, bool holdsPasswords) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const bool readable = holdsPasswords && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!readable && !writable) return;
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const char* can = readable && writable ? "can be read and written"
                    : readable           ? "can be read"
                                         : "can be written";
  writeStderr(Priority::warning,
              "warning: " + path + " holds passwords and " + can + " by other users (mode " + mode +
                  "); make it readable by its owner only: chmod 600 " + path + "\n");
}

// A setting in seconds or a count: the command line's when given, else the file's, else def.
int64_t layered(const FlagSet& flags, const char* name, int64_t cmd,
                const std::optional<int64_t>& file, int64_t def) {
  if (flags.wasSet(name)) return cmd;
  return file ? *file : def;
}

// Names the keys of the file that no setting takes, such as a misspelt one, which would
// otherwise pass unseen or surface as a missing setting.
void warnUnknownKeys(const std::string& path, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  std::string names;
  for (const std::string& k : keys) names += (names.empty() ? "" : ", ") + quote(k);
  writeStderr(Priority::warning, "warning: " + path + ": unknown key" +
                                     (keys.size() > 1 ? "s " : " ") + names + " ignored\n");
}

// -client-config: the murkwire-local file of each port, to standard output for one port or one
// file per port into dir.
int writeClientConfigs(const std::vector<server::UserPort>& ports, const std::string& dir) {
  if (dir.empty() && ports.size() > 1)
    fail(std::to_string(ports.size()) +
         " ports: give -o DIR, where -client-config writes one file per port");
  if (dir.empty()) {
    auto text = server::clientConfigText(ports[0]);
    if (text.err) fail(text.err.message());
    std::fputs(text.value.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    fail("mkdir " + dir + ": " + sysErrorText(errno));
  std::string written;
  for (const server::UserPort& u : ports) {
    auto text = server::clientConfigText(u);
    if (text.err) fail(text.err.message());
    const std::string path = dir + "/client-" + std::to_string(u.port) + ".json";
    if (Error err = server::writePrivateFile(path, text.value)) fail(err.message());
    written += path + "\n";
  }
  std::fputs(written.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// The file keys of murkwire-server alone, which the shared record has no field for: matched as
// the record's keys are, exactly or regardless of letter case.
bool isServerKey(std::string_view k) {
  constexpr std::string_view name = "replay_state";
  return k.size() == name.size() &&
         std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// The text of the configuration file's "replay_state" key, a key of the server alone (no field
// of the shared record): matched as the record's keys are, exactly or regardless of letter case,
// the last one written winning. Anything but a text or null there is fatal.
class ReplayStateKey : public JsonHandler {
 public:
  std::string value;
  bool wrongKind = false;

  void null() override { take(nullptr, true); }
  void boolean(bool) override { take(nullptr, false); }
  void number(std::string_view) override { take(nullptr, false); }
  void string(std::string&& v) override { take(&v, false); }
  void key(std::string&& k) override {
    if (depth_ == 1) mine_ = isServerKey(k);
  }
  void startObject() override { open(); }
  void endObject() override { depth_--; }
  void startArray() override { open(); }
  void endArray() override { depth_--; }

 private:
  static bool isReplayState(std::string_view k) {
    constexpr std::string_view name = "replay_state";
    return k.size() == name.size() &&
           std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  }
  void open() {
    if (depth_ == 1 && mine_) wrongKind = true;
    mine_ = false;
    depth_++;
  }
  // A scalar: the key's value when it stands in the top-level object under the key.
  void take(std::string* text, bool isNull) {
    if (depth_ != 1 || !mine_) return;
    mine_ = false;
    if (isNull) return;
    wrongKind = text == nullptr;
    if (text) value = std::move(*text);
  }

  int depth_ = 0;
  bool mine_ = false;
};

std::string fileReplayState(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string text;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  ReplayStateKey k;
  readJson(text, k, maxConfigDepth);  // the file was read and checked once already
  if (k.wrongKind) fail("error reading " + path + ": replay_state must be a text: a file name");
  return k.value;
}

// SIGTERM and SIGINT (systemd's stop, ^C) end the server through keepUntilStopped.
sigset_t stopSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  return s;
}

void blockStopSignals() {
  sigset_t s = stopSignals();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

// One memory of IVs for every port, and for the whole life of the process: a connection
// recorded on one port is refused on all, before and after a reload.
server::ReplayMemory& replayMemory() {
  static server::ReplayMemory* replay = [] {
    auto* memory = new server::ReplayMemory();
    server::metrics().addGauge("murkwire_replay_filter_fill",
                               "Share of the replay memory's current generation in use (0 to 1); "
                               "at 1 the older generation is forgotten.",
                               [memory] { return memory->served.fullness(); });
    return memory;
  }();
  return *replay;
}

void saveState(const server::ReplayMemory& replay, const std::string& path) {
  if (Error e = replay.save(path)) LogPrintln("error saving replay state:", e);
}

// The server's own thread beside the workers: writes the replay state once a minute when it
// changed, and on SIGTERM or SIGINT writes it a last time and ends the process with status 0.
// Connections in flight end with the process.
[[noreturn]] void keepUntilStopped(server::ReplayMemory* replay, std::string path) {
  const sigset_t s = stopSignals();
  uint64_t saved = replay->changes();
  for (;;) {
    timespec minute{60, 0};
    int sig = sigtimedwait(&s, nullptr, &minute);
    if (sig == SIGTERM || sig == SIGINT) {
      notifyServiceManager("STOPPING=1");
      if (!path.empty()) saveState(*replay, path);
      LogPrintln(std::string("stopping murkwire server on ") +
                 (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
      flushLog();
      std::fflush(stdout);
      _exit(0);
    }
    if (path.empty()) continue;
    uint64_t now = replay->changes();
    if (now == saved) continue;
    saveState(*replay, path);
    saved = now;
  }
}

// What the command line says, kept to be laid over the file again at every reload.
struct CommandLine {
  std::string configFile;
  Config config;
  std::string metrics;
  bool accessLog = false;
  bool allowPrivate = false;
  DebugLog debug;
  // Settings in seconds or counts, with whether the command line gave them.
  int64_t connectTimeout = 10, perSourceHandshakes = 256, perSourceDials = 256;
  bool connectTimeoutGiven = false, handshakesGiven = false, dialsGiven = false;
};

// Everything the server runs with, read from the file and the command line.
struct Plan {
  std::vector<PortUser> users;
  bool perPort = false;  // the users came from port_password
  std::string host, method;
  int64_t timeout = 0;
  std::string metrics;  // the endpoint's listening address, empty for none
  bool accessLog = false;
  int64_t connectSeconds = 10;
  int64_t handshakeCap = 256, dialCap = 256;
};

// A server key of the wrong kind, worded as the file reader words the others.
Error wrongKind(const std::string& file, const char* key, const nlohmann::json& v,
                const char* expected) {
  return Error("error reading " + file + ": wrong kind of value for key \"" + key + "\": found " +
               v.type_name() + ", expected " + expected);
}

// Reads the file (when one is named) and lays the command line over it; the error of the first
// fault. The password warnings go to standard error each time.
Result<Plan> loadPlan(const CommandLine& cmd) {
  using R = Result<Plan>;
  Config config = cmd.config;
  if (!cmd.configFile.empty()) {
    auto [loaded, err] = loadConfig(cmd.configFile, ConfigKeys::server);
    if (err) return R{{}, Error("error reading " + cmd.configFile + ": " + err.message())};
    std::erase_if(loaded.unknownKeys, isServerKey);
    warnUnknownKeys(cmd.configFile, loaded.unknownKeys);
    warnIfOthersCanUse(cmd.configFile, !loaded.Password.empty() || !loaded.PortPassword.empty());
    config = std::move(loaded);
    UpdateConfig(config, cmd.config);
  }
  if (const char* env = std::getenv(passwordEnv);
      config.Password.empty() && config.PortPassword.empty() && env)
    config.Password = env;
  if (config.Method.empty()) config.Method = defaultMethod;

  Plan plan;
  plan.perPort = !config.PortPassword.empty();
  auto [users, usersErr] = portUsers(config);
  if (usersErr) return R{{}, usersErr};
  plan.users = std::move(users);
  if (config.Timeout < 0 || config.Timeout > std::numeric_limits<int64_t>::max() / 1000000000)
    return R{{}, Error("invalid timeout " + std::to_string(config.Timeout))};
  plan.timeout = config.Timeout;
  auto [host, hostErr] = listenHost(config);
  if (hostErr) return R{{}, hostErr};
  plan.host = std::move(host);
  plan.method = config.Method;
  auto layer = [](bool given, int64_t cmdValue, const std::optional<int64_t>& file, int64_t def) {
    return given ? cmdValue : file ? *file : def;
  };
  plan.connectSeconds =
      layer(cmd.connectTimeoutGiven, cmd.connectTimeout, config.ConnectTimeout, 10);
  if (plan.connectSeconds < 0 ||
      plan.connectSeconds > std::numeric_limits<int64_t>::max() / 1000000000)
    return R{{}, Error("invalid connect timeout " + std::to_string(plan.connectSeconds))};
  plan.handshakeCap =
      layer(cmd.handshakesGiven, cmd.perSourceHandshakes, config.PerSourceHandshakes, 256);
  plan.dialCap = layer(cmd.dialsGiven, cmd.perSourceDials, config.PerSourceDials, 256);
  if (plan.handshakeCap < 0)
    return R{{}, Error("invalid per-source handshakes " + std::to_string(plan.handshakeCap))};
  if (plan.dialCap < 0)
    return R{{}, Error("invalid per-source dials " + std::to_string(plan.dialCap))};

  std::string metricsText = cmd.metrics;
  if (metricsText.empty() && !config.Metrics.is_null()) {
    if (!config.Metrics.is_string())
      return R{{}, wrongKind(cmd.configFile, "metrics", config.Metrics, "string")};
    metricsText = config.Metrics.get<std::string>();
  }
  if (!metricsText.empty()) {
    auto [addr, err] = server::metricsListenAddr(metricsText);
    if (err) return R{{}, err};
    plan.metrics = std::move(addr);
  }
  plan.accessLog = cmd.accessLog;
  if (!cmd.accessLog && !config.AccessLog.is_null()) {
    if (!config.AccessLog.is_boolean())
      return R{{}, wrongKind(cmd.configFile, "access_log", config.AccessLog, "boolean")};
    plan.accessLog = config.AccessLog.get<bool>();
  }
  return R{std::move(plan), Error()};
}

// What every relay is told; a reload stores a new time-out in it. Never destroyed.
RelaySettings& relaySettings() {
  static RelaySettings* settings = new RelaySettings;
  return *settings;
}

// The services of a plan: one per port, each with its own cipher.
Result<std::vector<server::Service>> services(const Plan& plan, const CommandLine& cmd) {
  using R = Result<std::vector<server::Service>>;
  server::ReplayMemory* replay = &replayMemory();
  static DestinationRule* destinations = new DestinationRule(cmd.allowPrivate);
  // The caps are those of the start: a reload keeps them.
  static server::SourceLimits* limits = new server::SourceLimits(
      static_cast<size_t>(plan.handshakeCap), static_cast<size_t>(plan.dialCap));
  ResolverConfig resolver;
  if (const char* servers = std::getenv(nameServersEnv)) resolver.servers = servers;
  std::vector<server::Service> out;
  for (const PortUser& u : plan.users) {
    auto cipher = NewCipher(plan.method, u.password);
    if (cipher.err) return R{{}, Error("Failed generating ciphers:" + cipher.err.message())};
    auto settings = std::make_shared<server::Settings>();
    settings->cipher = std::move(cipher.value);
    settings->relay = &relaySettings();
    settings->destinations = destinations;
    settings->limits = limits;
    settings->connectTimeout = plan.connectSeconds * 1000000000;
    settings->resolver = resolver;
    settings->debug = cmd.debug;
    settings->replay = replay;
    settings->port = u.port;
    settings->accessLog = plan.accessLog;
    if (plan.perPort) settings->portCounters = server::metrics().port(u.port);
    out.push_back({JoinHostPort(plan.host, std::to_string(u.port)), std::move(settings)});
  }
  return R{std::move(out), Error()};
}

// The main thread's part once the ports serve: reloads on SIGHUP, the metrics endpoint.
class MainLoop {
 public:
  MainLoop(CommandLine cmd, Plan plan, server::Ports& ports)
      : cmd_(std::move(cmd)), plan_(std::move(plan)), ports_(ports), signals_(ctx_, SIGHUP) {}

  asio::io_context& context() { return ctx_; }

  [[noreturn]] void run() {
    waitForSignal();
    for (;;) {
      ctx_.run();
      ctx_.restart();
    }
  }

 private:
  void waitForSignal() {
    signals_.async_wait([this](const asio::error_code& ec, int) {
      if (ec) return;
      reload();
      waitForSignal();
    });
  }

  // Reads the file again; a fault keeps every setting as it was.
  void reload() {
    notifyServiceManager("RELOADING=1");
    LogPrintf("reloading " + (cmd_.configFile.empty() ? "the settings" : cmd_.configFile) + "\n");
    Error err = apply();
    if (err) LogPrintlnAt(Priority::err, "reload failed, keeping the previous settings:", err);
    notifyServiceManager("READY=1");
  }

  Error apply() {
    auto [plan, err] = loadPlan(cmd_);
    if (err) return err;
    auto [svcs, svcErr] = services(plan, cmd_);
    if (svcErr) return svcErr;
    auto [changes, applyErr] = ports_.apply(svcs);
    if (applyErr) return applyErr;
    std::vector<int64_t> kept;
    for (const PortUser& u : plan.users) kept.push_back(u.port);
    server::metrics().keepPorts(plan.perPort ? kept : std::vector<int64_t>{});
    relaySettings().readTimeout = readTimeoutNanos(plan.timeout);
    if (plan.metrics != plan_.metrics)
      LogPrintlnAt(Priority::warning,
                   "reload: the new metrics address takes effect at the next start");
    const std::string metricsAddr = plan_.metrics;
    plan_ = std::move(plan);
    plan_.metrics = metricsAddr;
    LogPrintf("reloaded: " + std::to_string(changes.added.size()) + " added, " +
              std::to_string(changes.kept.size()) + " kept, " +
              std::to_string(changes.removed.size()) + " removed\n");
    return {};
  }

  CommandLine cmd_;
  Plan plan_;
  server::Ports& ports_;
  asio::io_context ctx_{1};
  asio::signal_set signals_;
};

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask and the stopping thread
  // alone takes these signals.
  blockStopSignals();
  // No core dump and no other user's ptrace: the process holds every user's key.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  SetLogOutput(1);
  markPrioritiesForJournal();

  CommandLine cmd;
  std::string bindAddr, password, method, uriHost, clientHost, clientDir, replayState;
  int64_t port = 0, timeout = 0;
  bool debug = false, printVer = false, check = false;
  FlagSet flags(argc > 0 ? argv[0] : "murkwire-server");
  flags.Bool(&printVer, "version", false, "print version");
  flags.String(&cmd.configFile, "c", "", "config file (JSON), the command line laid over it");
  flags.String(&bindAddr, "b", "", "bind address, listen only to this address if specified");
  flags.Int(&port, "p", 0, "server port");
  flags.String(&password, "k", "",
               "password (default: the environment variable MURKWIRE_PASSWORD)");
  flags.String(&method, "m", defaultMethod, "encryption method");
  flags.Int(&timeout, "t", 300, "timeout in seconds");
  flags.Int(&cmd.connectTimeout, "connect-timeout", 10,
            "seconds a destination's lookup and connect may take (0 = none)");
  flags.Int(&cmd.perSourceHandshakes, "per-source-handshakes", 256,
            "connections one source address may have before their dial (0 = no cap)");
  flags.Int(&cmd.perSourceDials, "per-source-dials", 256,
            "dials one source address may have pending (0 = no cap)");
  flags.Bool(&debug, "d", false, "print debug message");
  flags.Bool(&cmd.allowPrivate, "allow-private", false,
             "allow destinations in loopback, private and link-local networks");
  flags.String(&cmd.metrics, "metrics", "",
               "serve metrics at http://ADDR:PORT/metrics (ADDR: 127.0.0.1 when left out)");
  flags.Bool(&cmd.accessLog, "access-log", false, "log a line for every connection when it ends");
  flags.String(&uriHost, "uri", "",
               "print the mw:// URI of each port for users who reach this server at this host, "
               "then exit (chacha20-ietf recommended for new servers: -m chacha20-ietf)");
  flags.String(&clientHost, "client-config", "",
               "write a murkwire-local configuration file for each port, for users who reach "
               "this server at this host, then exit");
  flags.String(&clientDir, "o", "",
               "directory for the files of -client-config (default: standard output, one port)");
  flags.Bool(&check, "check", false,
             "read and check the configuration, print \"configuration ok\" or the first fault, "
             "then exit");
  flags.String(&replayState, "replay-state", "",
               "file that keeps the replay filter across restarts (written every minute and at "
               "exit)");
  flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  flags.hideValues(argc, argv, {"k"});

  if (printVer) {
    PrintVersion();
    return 0;
  }

  cmd.config.Server = bindAddr;
  cmd.config.ServerPort = port;
  cmd.config.Password = password;
  // The defaults of -m and -t do not replace what the file says.
  cmd.config.Method = flags.wasSet("m") ? method : "";
  cmd.config.Timeout = timeout;
  cmd.config.timeoutGiven = flags.wasSet("t");
  cmd.debug = DebugLog{debug};
  cmd.connectTimeoutGiven = flags.wasSet("connect-timeout");
  cmd.handshakesGiven = flags.wasSet("per-source-handshakes");
  cmd.dialsGiven = flags.wasSet("per-source-dials");

  auto [plan, err] = loadPlan(cmd);
  if (err) fail(err.message());
  auto [svcs, svcErr] = services(plan, cmd);
  if (svcErr) fail(svcErr.message());
  if (!flags.wasSet("replay-state") && !cmd.configFile.empty())
    replayState = fileReplayState(cmd.configFile);

  // The replay state a start loads; a damaged one never stops it, only warns, and -check
  // reads it and warns alike.
  auto loadReplayState = [&] {
    if (replayState.empty()) return;
    std::string why = replayMemory().load(replayState);
    if (!why.empty())
      writeStderr("warning: replay state " + replayState + " " + why +
                  ": starting with an empty replay filter\n");
  };
  if (check) {
    loadReplayState();
    std::fputs("configuration ok\n", stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  auto handedOut = [&](const std::string& host) {
    std::vector<server::UserPort> ports;
    for (const PortUser& u : plan.users) ports.push_back({host, u.port, u.password, plan.method});
    return ports;
  };
  if (flags.wasSet("uri")) {
    if (std::string fault = server::hostFault("uri", uriHost); !fault.empty()) fail(fault);
    std::string out;
    for (const server::UserPort& u : handedOut(uriHost)) out += server::uriOf(u) + "\n";
    std::fputs(out.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (flags.wasSet("client-config")) {
    if (std::string fault = server::hostFault("client-config", clientHost); !fault.empty())
      fail(fault);
    return writeClientConfigs(handedOut(clientHost), clientDir);
  }
  if (flags.wasSet("o")) fail("-o names the directory of -client-config's files");

  SetDebug(cmd.debug);
  relaySettings().readTimeout = readTimeoutNanos(plan.timeout);
  if (plan.perPort) {
    std::vector<int64_t> ports;
    for (const PortUser& u : plan.users) ports.push_back(u.port);
    server::metrics().keepPorts(ports);
  }

  loadReplayState();
  std::thread(keepUntilStopped, &replayMemory(), replayState).detach();
  server::metrics().addGauge("murkwire_resolver_pending_lookups",
                             "Name lookups of destinations under way now, on every worker.",
                             [] { return static_cast<double>(pendingLookups()); });
  raiseOpenFileLimit();

  // None of these is ever destroyed: a fatal line on a worker ends the process from that
  // worker, which must not wait for its own thread to be joined.
  auto started = WorkerPool::start();
  if (started.err) LogFatal("starting workers: " + started.err.message());
  WorkerPool* workers = started.value.release();
  // The first worker accepts, as in murkwire-local.
  auto* accepting = new AcceptLoop(workers->at(0));
  server::Ports* ports = nullptr;
  MainLoop* loop = nullptr;
  try {
    ports = new server::Ports(*workers, *accepting);
    loop = new MainLoop(cmd, plan, *ports);
  } catch (const std::system_error& e) {
    LogFatal("starting: " + std::string(e.what()).substr(0, std::string(e.what()).find(':')) +
             ": " + sysErrorText(e.code()));
  }
  if (!plan.metrics.empty())
    if (Error e = server::serveMetrics(loop->context(), plan.metrics)) LogFatal(e.message());
  if (auto [changes, e] = ports->apply(svcs); e) LogFatal(e.message());
  if (!plan.metrics.empty()) LogPrintf("serving metrics at http://" + plan.metrics + "/metrics\n");
  accepting->start();
  notifyServiceManager("READY=1");
  loop->run();
}
