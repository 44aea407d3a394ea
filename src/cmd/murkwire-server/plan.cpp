// The plan from the file and the command line: the users and their ports, the layered settings
// in seconds and counts, and the keys of the server alone, each checked with the line it fails
// with.
#include "murkwire-server/plan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "murkwire-server/scrape.hpp"
#include "murkwire/base/log.hpp"
#include "murkwire/base/quote.hpp"
#include "murkwire/base/util.hpp"
#include "murkwire/config/jsonreader.hpp"

namespace murkwire::server {

namespace {

// Where the password comes from when neither -k nor the file gives one: the environment,
// which other users of the machine cannot read, unlike the command line.
constexpr const char* passwordEnv = "MURKWIRE_PASSWORD";

constexpr int64_t maxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;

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

// Names the keys of the file that no setting takes, such as a misspelt one, which would
// otherwise pass unseen or surface as a missing setting.
void warnUnknownKeys(const std::string& path, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  std::string names;
  for (const std::string& k : keys) names += (names.empty() ? "" : ", ") + quote(k);
  writeStderr(Priority::warning, "warning: " + path + ": unknown key" +
                                     (keys.size() > 1 ? "s " : " ") + names + " ignored\n");
}

// A server key of the wrong kind, worded as the file reader words the others.
Error wrongKind(const std::string& file, const char* key, const nlohmann::json& v,
                const char* expected) {
  return Error("error reading " + file + ": wrong kind of value for key \"" + key + "\": found " +
               v.type_name() + ", expected " + expected);
}

// A setting in seconds or a count: the command line's when given, else the file's, else def.
int64_t layer(bool given, int64_t cmdValue, const std::optional<int64_t>& file, int64_t def) {
  return given ? cmdValue : file ? *file : def;
}

// The "replay_state" key as the project's event reader meets it: a handler of a dozen lines
// keeps the matching of the record's keys (any letter case, the last one winning, the top
// level only), which a document model would lose by folding keys into a map.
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

}  // namespace

bool isServerKey(std::string_view k) {
  constexpr std::string_view name = "replay_state";
  return k.size() == name.size() &&
         std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

Result<std::string> fileReplayState(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {"", Error()};
  std::string text;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  ReplayStateKey k;
  readJson(text, k, maxConfigDepth);  // the file was read and checked once already
  if (k.wrongKind)
    return {"", Error("error reading " + path + ": replay_state must be a text: a file name")};
  return {std::move(k.value), Error()};
}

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
  if (config.Timeout < 0 || config.Timeout > maxSeconds)
    return R{{}, Error("invalid timeout " + std::to_string(config.Timeout))};
  plan.timeout = config.Timeout;
  auto [host, hostErr] = listenHost(config);
  if (hostErr) return R{{}, hostErr};
  plan.host = std::move(host);
  plan.method = config.Method;
  plan.connectSeconds =
      layer(cmd.connectTimeoutGiven, cmd.connectTimeout, config.ConnectTimeout, 10);
  if (plan.connectSeconds < 0 || plan.connectSeconds > maxSeconds)
    return R{{}, Error("invalid connect timeout " + std::to_string(plan.connectSeconds))};
  plan.handshakeCap =
      layer(cmd.handshakesGiven, cmd.perSourceHandshakes, config.PerSourceHandshakes, 256);
  plan.dialCap = layer(cmd.dialsGiven, cmd.perSourceDials, config.PerSourceDials, 0);
  if (plan.handshakeCap < 0)
    return R{{}, Error("invalid per-source handshakes " + std::to_string(plan.handshakeCap))};
  if (plan.dialCap < 0)
    return R{{}, Error("invalid per-source dials " + std::to_string(plan.dialCap))};
  plan.shutdownSeconds =
      layer(cmd.shutdownTimeoutGiven, cmd.shutdownTimeout, config.ShutdownTimeout, 5);
  if (plan.shutdownSeconds < 0 || plan.shutdownSeconds > maxSeconds)
    return R{{}, Error("invalid shutdown timeout " + std::to_string(plan.shutdownSeconds))};
  plan.handshakeSeconds =
      layer(cmd.handshakeTimeoutGiven, cmd.handshakeTimeout, config.HandshakeTimeout, 15);
  if (plan.handshakeSeconds < 0 || plan.handshakeSeconds > maxSeconds)
    return R{{}, Error("invalid handshake timeout " + std::to_string(plan.handshakeSeconds))};
  plan.maxHandshakes = layer(cmd.maxHandshakesGiven, cmd.maxHandshakes, config.MaxHandshakes, 0);
  if (plan.maxHandshakes < 0)
    return R{{}, Error("invalid max handshakes " + std::to_string(plan.maxHandshakes))};
  plan.portDialCap = layer(cmd.perPortDialsGiven, cmd.perPortDials, config.PerPortDials, 4096);
  if (plan.portDialCap < 0)
    return R{{}, Error("invalid per-port dials " + std::to_string(plan.portDialCap))};
  plan.maxDials = layer(cmd.maxDialsGiven, cmd.maxDials, config.MaxDials, 0);
  if (plan.maxDials < 0) return R{{}, Error("invalid max dials " + std::to_string(plan.maxDials))};
  plan.allowPrivate = cmd.allowPrivate;

  std::string metricsText = cmd.metrics;
  if (metricsText.empty() && !config.Metrics.is_null()) {
    if (!config.Metrics.is_string())
      return R{{}, wrongKind(cmd.configFile, "metrics", config.Metrics, "string")};
    metricsText = config.Metrics.get<std::string>();
  }
  if (!metricsText.empty()) {
    auto [addr, err] = metricsListenAddr(metricsText);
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

}  // namespace murkwire::server
