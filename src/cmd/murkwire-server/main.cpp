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
#include <thread>
#include <vector>

#include "murkwire-server/handout.hpp"
#include "murkwire-server/server.hpp"
#include "murkwire/base/log.hpp"
#include "murkwire/base/quote.hpp"
#include "murkwire/base/util.hpp"
#include "murkwire/config/config.hpp"
#include "murkwire/config/flags.hpp"
#include "murkwire/config/jsonreader.hpp"
#include "murkwire/net/hostport.hpp"
#include "murkwire/net/listener.hpp"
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
  writeStderr(line + "\n");
  std::exit(1);
}

// One port to listen on and the password of its clients.
struct PortUser {
  int64_t port = 0;
  std::string password;
};

// The port of a port_password key: decimal digits only, 1 to 65535. The key is not shown: in
// a file whose entries have port and password swapped it is a password.
int64_t portOfKey(const std::string& key, size_t entry) {
  const auto [port, fault] = parseDecimal(key);
  if (key.starts_with('+') || key.starts_with('-') || fault != Decimal::Fault::none || port < 1 ||
      port > 65535)
    fail("invalid port in entry " + std::to_string(entry) +
         " of port_password: a port is a number from 1 to 65535");
  return port;
}

// The users as configured: every port of port_password, or the one server_port and password.
std::vector<PortUser> portUsers(const Config& config) {
  std::vector<PortUser> users;
  if (config.PortPassword.empty()) {
    if (config.ServerPort == 0 || config.Password.empty())
      fail("must specify server port and password");
    if (config.ServerPort < 0 || config.ServerPort > 65535)
      fail("invalid server port " + std::to_string(config.ServerPort));
    users.push_back({config.ServerPort, config.Password});
    return users;
  }
  // Only names what is ignored: the values, a password among them, are never shown.
  if (config.ServerPort != 0 || !config.Password.empty())
    writeStderr(
        "port_password gives each port its password: server_port and password (-p and -k) are "
        "ignored\n");
  // In the file's order, repeats included: the reader keeps only the last of a name given twice,
  // which would lock the first user out without a word.
  for (size_t i = 0; i < config.portPasswordNames.size(); i++) {
    const std::string& key = config.portPasswordNames[i];
    int64_t port = portOfKey(key, i + 1);
    for (const PortUser& u : users)
      if (u.port == port) fail("port " + std::to_string(port) + " given twice in port_password");
    const std::string& password = config.PortPassword.at(key);
    if (password.empty()) fail("empty password for port " + std::to_string(port));
    users.push_back({port, password});
  }
  std::sort(users.begin(), users.end(),
            [](const PortUser& a, const PortUser& b) { return a.port < b.port; });
  return users;
}

// The address to listen on: the file's "server" text, or -b laid over it.
std::string listenHost(const Config& config) {
  if (config.Server.is_null()) return "";
  if (!config.Server.is_string()) fail("server must be a text: the address to listen on");
  return config.Server.get<std::string>();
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
  writeStderr("warning: " + path + " holds passwords and " + can + " by other users (mode " + mode +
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
  writeStderr("warning: " + path + ": unknown key" + (keys.size() > 1 ? "s " : " ") + names +
              " ignored\n");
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
      if (!path.empty()) saveState(*replay, path);
      LogPrintln(std::string("stopping murkwire server on ") +
                 (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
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

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask and the stopping thread
  // alone takes these signals.
  blockStopSignals();
  // No core dump and no other user's ptrace: the process holds every user's key.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  SetLogOutput(1);

  std::string configFile, bindAddr, password, method, uriHost, clientHost, clientDir, replayState;
  int64_t port = 0, timeout = 0, connectTimeout = 0, perSourceHandshakes = 0, perSourceDials = 0;
  bool debug = false, allowPrivate = false, printVer = false, check = false;
  FlagSet flags(argc > 0 ? argv[0] : "murkwire-server");
  flags.Bool(&printVer, "version", false, "print version");
  flags.String(&configFile, "c", "", "config file (JSON), the command line laid over it");
  flags.String(&bindAddr, "b", "", "bind address, listen only to this address if specified");
  flags.Int(&port, "p", 0, "server port");
  flags.String(&password, "k", "",
               "password (default: the environment variable MURKWIRE_PASSWORD)");
  flags.String(&method, "m", defaultMethod, "encryption method");
  flags.Int(&timeout, "t", 300, "timeout in seconds");
  flags.Int(&connectTimeout, "connect-timeout", 10,
            "seconds a destination's lookup and connect may take (0 = none)");
  flags.Int(&perSourceHandshakes, "per-source-handshakes", 256,
            "connections one source address may have before their dial (0 = no cap)");
  flags.Int(&perSourceDials, "per-source-dials", 256,
            "dials one source address may have pending (0 = no cap)");
  flags.Bool(&debug, "d", false, "print debug message");
  flags.Bool(&allowPrivate, "allow-private", false,
             "allow destinations in loopback, private and link-local networks");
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

  Config cmd;
  cmd.Server = bindAddr;
  cmd.ServerPort = port;
  cmd.Password = password;
  // The defaults of -m and -t do not replace what the file says.
  cmd.Method = flags.wasSet("m") ? method : "";
  cmd.Timeout = timeout;
  cmd.timeoutGiven = flags.wasSet("t");

  Config config = cmd;
  if (!configFile.empty()) {
    ParseConfigResult parsed = ParseConfig(configFile, ConfigKeys::server);
    if (!parsed.config) fail("error reading " + configFile + ": " + parsed.err.message());
    std::erase_if(parsed.config->unknownKeys, isServerKey);
    warnUnknownKeys(configFile, parsed.config->unknownKeys);
    warnIfOthersCanUse(configFile,
                       !parsed.config->Password.empty() || !parsed.config->PortPassword.empty());
    config = std::move(*parsed.config);
    UpdateConfig(config, cmd);
    if (!flags.wasSet("replay-state")) replayState = fileReplayState(configFile);
  }
  if (const char* env = std::getenv(passwordEnv);
      config.Password.empty() && config.PortPassword.empty() && env)
    config.Password = env;
  if (config.Method.empty()) config.Method = defaultMethod;

  const std::vector<PortUser> users = portUsers(config);
  if (config.Timeout < 0 || config.Timeout > std::numeric_limits<int64_t>::max() / 1000000000)
    fail("invalid timeout " + std::to_string(config.Timeout));
  const std::string host = listenHost(config);
  const int64_t connectSeconds =
      layered(flags, "connect-timeout", connectTimeout, config.ConnectTimeout, 10);
  if (connectSeconds < 0 || connectSeconds > std::numeric_limits<int64_t>::max() / 1000000000)
    fail("invalid connect timeout " + std::to_string(connectSeconds));
  const int64_t handshakeCap =
      layered(flags, "per-source-handshakes", perSourceHandshakes, config.PerSourceHandshakes, 256);
  const int64_t dialCap =
      layered(flags, "per-source-dials", perSourceDials, config.PerSourceDials, 256);
  if (handshakeCap < 0) fail("invalid per-source handshakes " + std::to_string(handshakeCap));
  if (dialCap < 0) fail("invalid per-source dials " + std::to_string(dialCap));
  ResolverConfig resolver;
  if (const char* servers = std::getenv(nameServersEnv)) resolver.servers = servers;

  // One memory of IVs for every port: a connection recorded on one is refused on all.
  static server::ReplayMemory* replay = new server::ReplayMemory();
  static DestinationRule* destinations = new DestinationRule(allowPrivate);
  static server::SourceLimits* limits =
      new server::SourceLimits(static_cast<size_t>(handshakeCap), static_cast<size_t>(dialCap));
  std::vector<server::Service> services;
  for (const PortUser& u : users) {
    auto cipher = NewCipher(config.Method, u.password);
    if (cipher.err) fail("Failed generating ciphers:" + cipher.err.message());
    server::Settings settings;
    settings.cipher = std::move(cipher.value);
    settings.destinations = destinations;
    settings.replay = replay;
    settings.limits = limits;
    settings.connectTimeout = connectSeconds * 1000000000;
    settings.resolver = resolver;
    services.push_back({JoinHostPort(host, std::to_string(u.port)), std::move(settings)});
  }

  if (check) {
    std::fputs("configuration ok\n", stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  auto handedOut = [&](const std::string& host) {
    std::vector<server::UserPort> ports;
    for (const PortUser& u : users) ports.push_back({host, u.port, u.password, config.Method});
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

  DebugLog dbg{debug};
  SetDebug(dbg);
  for (auto& s : services) s.settings.debug = dbg;
  setReadTimeoutSeconds(config.Timeout);

  if (!replayState.empty()) {
    std::string why = replay->load(replayState);
    if (!why.empty())
      writeStderr("warning: replay state " + replayState + " " + why +
                  ": starting with an empty replay filter\n");
  }
  std::thread(keepUntilStopped, replay, replayState).detach();

  raiseOpenFileLimit();
  static const std::vector<server::Service> running = std::move(services);
  server::run(running);
}
